ws=1,2,3*4.5,2x7 flags=y,n,1,yes hz=1e3,-2.5e-2
empty= next='quoted ''twice'''
novalue
