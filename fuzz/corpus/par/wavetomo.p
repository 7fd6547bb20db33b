		oper=adj wnthes=y nvrf=3
		dip=80 trick=0.1 bndp=5 bullet=1 errflt=n
		datapath=/data/run/
