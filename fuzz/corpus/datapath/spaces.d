h
  datapath=/a/b/   h   datapath=/c/

