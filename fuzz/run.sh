#!/usr/bin/env bash
# Runs every fuzz target for a while from its committed seeds. New inputs go
# to a scratch corpus (the committed seeds stay as they are); an input that
# breaks a target is kept as <out>/<target>-crash-* and the run fails.
#
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET] [OUT_DIR]
#
# BUILD_DIR was configured with -DCMAKE_CXX_COMPILER=clang++ -DYV_FUZZ=ON and
# its *_fuzz targets are built. SECONDS_PER_TARGET defaults to 30; OUT_DIR
# (default: a fresh temporary directory) keeps the grown corpora, so a later
# run can go on from them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET] [OUT_DIR]}
seconds=${2:-30}
out=${3:-$(mktemp -d /tmp/yv-fuzz.XXXXXX)}
mkdir -p "$out"

failed=()
for seeds in "$here"/corpus/*/; do
  name=$(basename "$seeds")
  bin=$build/fuzz/${name}_fuzz
  [[ -x $bin ]] || { echo "fuzz: $bin not built" >&2; failed+=("$name"); continue; }
  mkdir -p "$out/$name"
  echo "fuzz: $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/$name-" "$out/$name" "$seeds" >"$out/$name.log" 2>&1; then
    tail -n 30 "$out/$name.log" >&2
    failed+=("$name")
  else
    grep -E '^stat::number_of_executed_units|^Done' "$out/$name.log" | tail -n 1 | sed "s/^/fuzz: $name: /"
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: FAILED: ${failed[*]} (inputs and logs in $out)" >&2
  exit 1
fi
echo "fuzz: all targets passed (logs in $out)"
