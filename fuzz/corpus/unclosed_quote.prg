x = 'abc
USE y
'
return
