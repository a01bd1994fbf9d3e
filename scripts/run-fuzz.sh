#!/usr/bin/env bash
# Runs every fuzz target in DIR for SECONDS each, with a corpus directory per
# target under DIR/corpus/. Exits non-zero on the first target that finds a
# crash, a leak or a sanitizer report.
set -euo pipefail
dir=${1:?usage: run-fuzz.sh DIR SECONDS}
seconds=${2:?usage: run-fuzz.sh DIR SECONDS}

shopt -s nullglob
targets=("$dir"/fuzz_*)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "run-fuzz: no fuzz targets in $dir" >&2
  exit 1
fi
for target in "${targets[@]}"; do
  [ -x "$target" ] && [ -f "$target" ] || continue
  name=$(basename "$target")
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  echo "run-fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus"
done
echo "run-fuzz: all targets ran clean"
