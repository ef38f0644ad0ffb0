* LEDGER.PRG - monthly ledger report
* Prints the postings of one month, with running totals.
SET TALK OFF
SET ECHO OFF
Set Bell Off
CLEAR
PUBLIC mMonth, mYear
STORE Month(Date()) TO mMonth
STORE Year(date()) TO mYear

&& Open the files
USE Ledger INDEX Ledgdate ALIAS lg
IF .NOT. File('ACCOUNTS.DBF')
	? "The accounts file is missing."
	RETURN
ENDIF
SELECT 2
USE Accounts INDEX Accnum
SELECT 1

@ 2,10 SAY "Ledger for month:" GET mMonth PICTURE "99"
@ 3,10 SAY "Year:" GET mYear PICTURE "9999"
READ

mFrom = Ctod(Str(mMonth,2) + "/01/" + Substr(Str(mYear,4),3,2))
SEEK Dtos(mFrom)
STORE 0 TO nDebit, nCredit
mTitle = "Postings from "+Dtoc(mFrom)+" on,
  one line per posting"
DO WHILE .NOT. Eof() .AND. Month(Date) = mMonth
	IF Amount > 0
		nDebit = nDebit + Amount
	ELSE
		nCredit = nCredit - Amount   && credits are stored negative
	ENDIF
	? Dtoc(Date), Str(Amount,10,2), Trim(Memo)
	SKIP
ENDDO

mProg = 'TOTALS'
DO &mProg WITH nDebit, nCredit
? 'Net: ', Str(nDebit-nCredit,12,2)
? "Tax at 8%: ", nDebit*0.08
CLOSE DATABASES
SET TALK ON
RETURN
