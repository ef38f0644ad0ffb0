* Main menu
USE Clients INDEX Names && open files
x = a*b
x=1&&set flag
? &a, &b + Trim(c)
