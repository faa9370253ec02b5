#!/usr/bin/env bash
# Scale checks far beyond one night's log: time and peak memory of wendrel
# on inputs that stress each structure, to see that time grows linearly
# with the input and memory only with the sites and links.
#
#   bench/scale.sh
#
# Inputs are generated into bench/data/ (not committed; about 2 GB).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
b=build/bench
d=bench/data
mkdir -p "$d"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

gen() {  # gen FILE COMMAND...: make FILE once
  local f=$1
  shift
  [ -s "$f" ] || "$@" > "$f"
}
gen "$d/corpus-1000000.txt" "$b/gencorpus" 1000000 1993
gen "$d/corpus-10000000.txt" "$b/gencorpus" 10000000 1993
gen "$d/distinct-1m.txt" awk 'BEGIN { for (i = 0; i < 1000000; i++) printf "Path: local.example.net!up%d.example.org!s%d.news.example.net!user\n", i % 1000, i }'
gen "$d/hub-100k.txt" awk 'BEGIN { for (r = 0; r < 10; r++) for (i = 0; i < 100000; i++) printf "local!hub.example.net!t%d.example.org!user\n", i }'
gen "$d/longline-10m.txt" awk 'BEGIN { s = "abcdefgh!"; while (length(s) < 10485760) s = s s; printf "%s", substr(s, 1, 10485760) }'

row() {  # row NAME FILE
  local r
  r=$(cd "$work" && "$OLDPWD/$b/measure" 3 "$OLDPWD/$2" "$OLDPWD/build/wendrel" -host local.example.net 2>/dev/null)
  read -r min med max rss <<< "$r"
  local bytes lines
  bytes=$(stat -c %s "$2")
  lines=$(wc -l < "$2")
  local sites links
  sites=$( (head -1 "$work/wendrel.dump" 2>/dev/null || true) | awk '{print $5}')
  links=$( (tail -1 "$work/wendrel.dump" 2>/dev/null || true) | awk '{print $2}')
  rm -f "$work/wendrel.dump"
  awk -v n="$1" -v b="$bytes" -v l="$lines" -v md="$med" -v lo="$min" -v hi="$max" -v rss="$rss" -v s="${sites:--}" -v k="${links:--}" 'BEGIN {
    printf "%-28s %9d lines %6.0f MB  %7.3f s (%.3f-%.3f)  %6.0f MB/s  %7.0f ns/line  peak %7.1f MiB  %s sites %s links\n",
      n, l, b / 1e6, md, lo, hi, b / 1e6 / md, (l > 0 ? md * 1e9 / l : 0), rss / 1024, s, k }'
}

echo "machine: $(nproc) cores; median of 3 runs"
row "1M lines, generated" "$d/corpus-1000000.txt"
row "10M lines, generated" "$d/corpus-10000000.txt"
row "1M distinct site names" "$d/distinct-1m.txt"
row "one hub, 100k links x10" "$d/hub-100k.txt"
row "one 10 MB line, no newline" "$d/longline-10m.txt"
echo "dump of 1M sites and 2M links, written and read back:"
"$b/dumpbench" 1000000 2 "$work"
