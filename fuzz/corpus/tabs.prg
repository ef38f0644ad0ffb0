	IF x=1
		do while .not. eof()	&& loop
"a	b"
