SUBSTR(UPPER(x),1,2)
a+upper(b) x() (x) f((x)) (.NOT.x) (.not.eof()) zap() .AND. .t. K ZOOM
