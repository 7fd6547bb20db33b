		n1=3
		d1=25
		o1=0
		n2=2
		d2=25
		o2=0
		n3=2
		d3=10
		o3=0
		in="/data/run/grad0.H@"
		data_format="xdr_float"


/opt/wemva/bin/stepdir:   root@vm   Mon Dec 14 18:22:18 2026
		sets next: in="/data/run/grad0.H@"
		data_format="xdr_float"
