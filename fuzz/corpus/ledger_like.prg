* Ledger: monthly totals
SET TALK OFF
USE ledger INDEX ledger
STORE 0 TO nTotal
DO WHILE .NOT. EOF()
   IF month(date) = nMonth
      nTotal = nTotal + amount
   ENDIF
   SKIP
ENDDO
@ 10,5 SAY "Total: " + LTRIM(STR(nTotal,10,2))
RETURN
