#!/usr/bin/env bash
# Times wendrel-dump on large dumps: merging ten copies of a dump of
# 1,000,000 sites and 2,000,000 links, and the report, the map and the
# tables of one, against reading the bytes.
#
#   bench/mergebench.sh [COPIES]      (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
copies=${1:-10}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/bench/dumpbench 1000000 2 "$work" keep > /dev/null
dumps=()
for i in $(seq "$copies"); do ln "$work/dumpbench.dump" "$work/copy$i.dump"; dumps+=("$work/copy$i.dump"); done
t() {
  local name=$1
  shift
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null
  t1=$(date +%s.%N)
  awk -v n="$name" -v a="$t0" -v b="$t1" 'BEGIN { printf "%-40s %7.3f s\n", n, b - a }'
}
echo "dump of 1,000,000 sites and 2,000,000 links: $(( $(stat -c %s "$work/dumpbench.dump") / 1000000 )) MB"
t "read its bytes ($copies times)" cat "${dumps[@]}"
# The same dump under ten names is refused unless asked for.
t "merge $copies copies" build/wendrel-dump merge -twice -o "$work/merged.dump" "${dumps[@]}"
t "merge 1 copy" build/wendrel-dump merge -o "$work/one.dump" "$work/copy1.dump"
t "report of 1" build/wendrel-dump report -host site0.news.example.net "$work/copy1.dump"
t "map of 1" build/wendrel-dump map "$work/copy1.dump"
t "sites of 1" build/wendrel-dump sites "$work/copy1.dump"
t "links of 1" build/wendrel-dump links "$work/copy1.dump"
t "html of 1 (default 50 rows)" build/wendrel-dump html -host site0.news.example.net "$work/copy1.dump"
