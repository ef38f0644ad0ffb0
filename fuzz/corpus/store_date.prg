store date() to d
STORE DATE() TO D
