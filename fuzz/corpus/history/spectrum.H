		n1=8
		d1=1
		o1=5
		esize=8
		in="/data/run/spectrum.H@"
		data_format="xdr_float"
