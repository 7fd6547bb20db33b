# The example's own files in its directory (scripts/run-example.sh sources
# this): the histories and data files it makes and the logs of its wavetomo
# runs. Nothing else there is the example's. Below them, the settings of
# its wavetomo runs.
example_files=(
  spectrum.H spectrum.H@
  encoded.H encoded.H@
  grad0.H grad0.H@ grad1.H grad1.H@
  direction.H direction.H@
  bvel.H bvel.H@ dimg.H dimg.H@ crec.H crec.H@
  dvel.H dvel.H@ srIl.H srIl.H@
  dimg-fwd.H dimg-fwd.H@
  tomadj.log tomfwd.log
)

# Makes the directory when it is missing and removes the example's own files
# from it, so that the example makes them anew; every other file stays.
renew_example_dir() {  # directory
  local dir=$1 f
  mkdir -p -- "$dir"
  for f in "${example_files[@]}"; do
    rm -f -- "$dir/$f"
  done
}

# The settings its wavetomo runs share: encoded sources at the receivers,
# the frequency axis in hertz as shotrand and example_survey write it
# (radian=n), the propagation grid one sample wider than the receivers on
# each side (0..320 x 0..160 m), four reference velocities per depth slice
# (interpolated, "ssfpi"), frequency blocks of four.
example_wavetomo_words=(memchk=n radian=n comsou=y nvrf=4 nws=4 ntpx=3 ntpy=3
                        nxpad_beg=1 nxpad_end=1 nypad_beg=1 nypad_end=1)
