node2
datapath=/scratch/default/ node1 datapath=/scratch/n1/ node2 datapath=/scratch/n2/
