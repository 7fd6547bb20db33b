	label="x y" n1=3
ws=1,2*3
=novalue
flag=
list=1x2,3