set talk off
RETURN