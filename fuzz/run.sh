#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS, all at once,
# from the seed corpora in fuzz/corpus (which stay unchanged; what the
# fuzzer finds goes to a scratch copy). Fails on any finding.
#
#   fuzz/run.sh [SECONDS]     (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWENDREL_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
declare -A seeds=([pathinput_fuzz]=paths [dumpread_fuzz]=dump [roundtrip_fuzz]=paths [surveyreport_fuzz]=report
  [signedmessage_fuzz]=report)
pids=()
for t in pathinput_fuzz dumpread_fuzz roundtrip_fuzz surveyreport_fuzz signedmessage_fuzz; do
  mkdir -p "$work/$t"
  cp fuzz/corpus/"${seeds[$t]}"/* "$work/$t/"
  (cd "$work" && exec "$OLDPWD/build-fuzz/fuzz/$t" -max_total_time="$secs" -max_len=65536 -timeout=20 \
     -rss_limit_mb=2048 -print_final_stats=1 -dict="$OLDPWD/fuzz/wendrel.dict" "$work/$t" > "$work/$t.log" 2>&1) &
  pids+=($!)
done
status=0
i=0
for t in pathinput_fuzz dumpread_fuzz roundtrip_fuzz surveyreport_fuzz signedmessage_fuzz; do
  if wait "${pids[$i]}"; then
    runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | grep -o '[0-9]*$' || echo '?')
    echo "$t: no finding in ${secs} s, $runs executions"
  else
    echo "$t: FINDING"
    tail -n 60 "$work/$t.log"
    status=1
  fi
  i=$((i + 1))
done
exit $status
