nx=64 ny=32 dx=12.5 dy=12.5
nws=8 nth=2 oper=fwd
# comment
title="migration test" label1='depth'
