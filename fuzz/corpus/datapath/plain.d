node1
datapath=/data/run/
