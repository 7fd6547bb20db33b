

/opt/wemva/bin/shotrand:   user@host   Mon Dec 14 10:00:00 2026
		sets next: in="/data/run/a.H@"
		data_format="xdr_float"
		n1=4 d1=25 o1=0 label1="offset x"
		n2=3 d2=25.5 o2=-12.5 label2='it''s y'

/opt/wemva/bin/stepdir:   user@host   Mon Dec 14 10:01:00 2026
		esize=4
		nfiles=2 filesize=1,2*3
# a comment line
		in="/data/run/a.H@;/data/run/a.H@1"
