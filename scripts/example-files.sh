# The example's own files in its directory (scripts/run-example.sh sources
# this): the histories and data files it makes and the logs of its wavetomo
# runs. Nothing else there is the example's.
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
