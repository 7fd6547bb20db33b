	method=cgstep
grdo=grad0.H
grdp=grad1.H
srch=direction.H
vak.jobid=12
title='a b'