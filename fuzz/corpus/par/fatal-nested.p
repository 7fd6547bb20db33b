x=1 y=2
par=a
z=3
par=l
par=h
w=
%%
a=c
b2=2
%%
1
par=b
q="x y"
%%
b=1
par=c
b2=2
%%
c=1
q=3
