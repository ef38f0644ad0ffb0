1
2
3
IF xENDIF
USE
