CLEAR
more text
