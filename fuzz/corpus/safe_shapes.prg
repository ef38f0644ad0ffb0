   #include "a.ch"
#define Name 1
NOTE don't forget
IF VALTYPE(x) == 'L' .AND. Aa = DO
	? [Hello	World], a[NIDX] // it's a Comment
/* over
lines */ USE Clients INDEX Names, Other
TEXT
Printed	AS IS
endt
#command SAY <x> => QOut(<x>) ;
	; QQOut()
RUN DEL A:\BASES.RA0
SAVE TO PATH.MEM
