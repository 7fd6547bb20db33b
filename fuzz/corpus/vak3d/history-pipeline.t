		n1=1
		X="echo n1=1 |"
		hff="$X"
		in="./h.bin"
