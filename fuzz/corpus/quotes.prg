?"Hello"
ACCEPT 'File name: ' TO cFile
STORE'abc'TO x
? "one
two" + Str(n)
? 'say "hi"' + Upper(x)
