#!/usr/bin/env bash
# Builds the benchmark programs and times, in one run, on one corpus:
# the read floor (read() 1 MiB + memchr), cat >/dev/null, the naive C++
# counter, and wendrel on 1, 2, 4 and 8 CPUs and on all it may use (the
# scaling table: wall time, CPU time, ratio to the floor, peak memory).
# Then the real 1993 Path headers repeated to the same size, when
# ../shared/data has them, and the large-dump round trip.
#
#   bench/run.sh [LINES [RUNS]]      (default 5000000 lines, 5 runs)
#
# The corpus is generated once into bench/data/ (not committed) and reused.
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-5000000}
runs=${2:-5}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
b=build/bench
mkdir -p bench/data
corpus=bench/data/corpus-$lines.txt
[ -s "$corpus" ] || "$b/gencorpus" "$lines" 1993 > "$corpus"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wendrel=$PWD/build/wendrel
# One core for every single-threaded program: on a shared machine an
# unpinned run wanders between cores and its times spread by half. wendrel
# gets the CPUs of each row of the scaling table.
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$(( $(nproc) / 2 ))")
cpus=$(nproc)

echo "machine: $(nproc) CPUs${pin:+, single-threaded programs pinned to CPU ${pin[2]}}, $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"

# row NAME FILE COMMAND...: one line of figures, and the median kept in
# $med; the command runs under "${how[@]}" (the single-core pin unless a
# row sets it).
row() {
  local name=$1 file=$2
  shift 2
  local bytes r
  bytes=$(stat -c %s "$file")
  r=$(cd "$work" && "$OLDPWD/$b/measure" "$runs" "$OLDPWD/$file" "${how[@]}" "$@")
  read -r min med max rss cpu <<< "$r"
  awk -v n="$name" -v b="$bytes" -v lo="$min" -v md="$med" -v hi="$max" -v rss="$rss" -v cpu="$cpu" -v fl="${floor:-0}" 'BEGIN {
    printf "%-22s %7.3f s median (%.3f-%.3f)  cpu %6.3f s  %6.0f MB/s  peak %6.1f MiB", n, md, lo, hi, cpu, b / 1e6 / md, rss / 1024
    if (fl > 0) printf "  %5.2fx floor", md / fl
    printf "\n" }'
}

bench() {
  local file=$1 host=$2
  echo "input: $file, $(wc -l < "$file") lines, $(( $(stat -c %s "$file") / 1000000 )) MB, median of $runs runs"
  floor=
  how=("${pin[@]}")
  row "read floor" "$file" "$PWD/$b/readfloor"
  floor=$med
  row "cat >/dev/null" "$file" cat
  row "naive C++ (getline)" "$file" "$PWD/$b/naive"
  naive=$med
  if [ ${#pin[@]} -gt 0 ]; then
    for n in 1 2 4 8; do
      [ "$n" -lt "$cpus" ] || continue
      how=(taskset -c "0-$((n - 1))")
      row "wendrel, $n CPU" "$file" "$wendrel" -host "$host"
    done
  fi
  how=()
  row "wendrel, all $cpus CPUs" "$file" "$wendrel" -host "$host"
  awk -v n="$naive" -v w="$med" 'BEGIN { printf "wendrel is %.1fx faster than the naive counter\n", n / w }'
  how=("${pin[@]}")
  row "read floor, again" "$file" "$PWD/$b/readfloor"
}

bench "$corpus" news.local.example.net

bench/countcheck.sh build "$corpus"

real=../shared/data/real-paths-1993.txt
if [ -f "$real" ]; then
  # Repeated to the size of the generated corpus.
  times=$(( $(stat -c %s "$corpus") / $(stat -c %s "$real") ))
  big=bench/data/real-1993-x$times.txt
  [ -s "$big" ] || for i in $(seq "$times"); do cat "$real"; done > "$big"
  echo "real 1993 Path headers, the 20,007 lines repeated $times times:"
  bench "$big" cantaloupe.srv.cs.cmu.edu
fi

echo "dump round trip:"
"$b/dumpbench" 1000000 2 "$work"
