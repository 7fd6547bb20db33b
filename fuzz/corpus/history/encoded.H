

/opt/wemva/bin/shotrand:   root@vm   Mon Dec 14 18:22:18 2026
		sets next: in="/data/run/encoded.H@"
		data_format="xdr_float"
		n1=4
		d1=25
		o1=0
		n2=3
		d2=25
		o2=0
		n3=8
		d3=1
		o3=5
		n4=2
		d4=100
		o4=0
		n5=2
		d5=100
		o5=0
		esize=8
