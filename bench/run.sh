#!/usr/bin/env bash
# Builds the benchmark programs and times, in one run, on one corpus:
# the read floor (read() 1 MiB + memchr), cat >/dev/null, the naive C++
# counter, and wendrel on 1, 2, 4 and 8 CPUs and on all it may use (the
# scaling table: wall time, CPU time, ratio to the floor, peak memory),
# from a regular file and, on all CPUs, from a pipe. Then the real 1993
# Path headers repeated to the same size, when ../shared/data has them,
# and a large dump (1,000,000 sites, 2,000,000 links): read back, merged
# ten times by wendrel-dump, and merged by wendrel -readdump, on two CPUs.
#
#   bench/run.sh [-base BUILDDIR] [LINES [RUNS]]
#                                    (default 5000000 lines, 5 runs)
#
# With -base, a Release build of another commit (its build directory,
# holding wendrel, wendrel-dump and bench/) is timed beside this one in
# the same run: each of its rows comes right before this build's, their
# runs alternate so that both see the same load, and this build's row
# says how many times faster it is than the baseline (median wall time,
# median CPU time). On a shared machine only figures of one run compare.
#
# The corpus is generated once into bench/data/ (not committed) and reused.
set -euo pipefail
cd "$(dirname "$0")/.."
base=
if [ "${1:-}" = -base ]; then
  base=$(cd "$2" && pwd)
  shift 2
  [ -x "$base/wendrel" ] || { echo "run.sh: no wendrel in $base" >&2; exit 2; }
fi
lines=${1:-5000000}
runs=${2:-5}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
top=$PWD
new=$top/build
b=$new/bench
mkdir -p bench/data
corpus=bench/data/corpus-$lines.txt
[ -s "$corpus" ] || "$b/gencorpus" "$lines" 1993 > "$corpus"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One core for every single-threaded program: on a shared machine an
# unpinned run wanders between cores and its times spread by half. wendrel
# gets the CPUs of each row of the scaling table.
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$(( $(nproc) / 2 ))")
cpus=$(nproc)

echo "machine: $(nproc) CPUs${pin:+, single-threaded programs pinned to CPU ${pin[2]}}, $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
[ -z "$base" ] || echo "baseline: $base (rows \"base ...\"; \"faster\" compares with the row above)"

# once FILE COMMAND...: one run under "${how[@]}" in $work with FILE on
# standard input (or piped into it when $piped is set); prints "wall
# peak-KiB cpu".
once() {
  local file=$1
  shift
  [ "${file#/}" != "$file" ] || file=$top/$file
  if [ -n "${piped:-}" ]; then
    (cd "$work" && "$b/measure" 1 /dev/null sh -c 'cat "$0" | "$@"' "$file" "${how[@]}" "$@")
  else
    (cd "$work" && "$b/measure" 1 "$file" "${how[@]}" "$@")
  fi | awk '{ print $2, $4, $5 }'
}

# show NAME BYTES WALLS CPUS PEAK [BASEWALL BASECPU]: the line of figures
# of a row's runs; leaves their medians in $med and $cpumed.
show() {
  local out
  out=$(awk -v n="$1" -v b="$2" -v ws="$3" -v cs="$4" -v rss="$5" -v fl="${floor:-0}" -v bw="${6:-0}" -v bc="${7:-0}" '
    function sorted(s, a,   k, i, j, t) {
      k = split(s, a, " ")
      for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
      return k }
    BEGIN {
      k = sorted(ws, w); sorted(cs, c)
      md = w[int((k + 1) / 2)]; cm = c[int((k + 1) / 2)]
      printf "%-26s %7.3f s (%.3f-%.3f)  cpu %6.3f s", n, md, w[1], w[k], cm
      if (b > 0) printf "  %5.0f MB/s", b / 1e6 / md
      printf "  peak %6.1f MiB", rss / 1024
      if (fl > 0) printf "  %5.2fx floor", md / fl
      if (bw > 0) printf "  %5.2fx faster, cpu %5.2fx", bw / md, (cm > 0 ? bc / cm : 0)
      printf "\n%s %s\n", md, cm }')
  echo "${out%$'\n'*}"
  read -r med cpumed <<< "${out##*$'\n'}"
}

# row NAME FILE COMMAND...: a row of this build alone.
row() {
  local name=$1 file=$2 ws= cs= peak=0 w r c i
  shift 2
  for i in $(seq "$runs"); do
    read -r w r c <<< "$(once "$file" "$@")"
    ws+=" $w"; cs+=" $c"; [ "$r" -le "$peak" ] || peak=$r
  done
  show "$name" "$(stat -L -c %s "$file")" "$ws" "$cs" "$peak"
}

# twice DIR: -twice when that build's wendrel-dump needs it to merge one
# dump several times (builds from before it was refused know no -twice).
twice() { grep -qa 'twice merges it all the same' "$1/wendrel-dump" && echo -twice || true; }

# pair NAME FILE PROGRAM ARGS...: the baseline's row (when there is one)
# and this build's, PROGRAM taken from each build directory in turn, the
# runs alternating. An argument @TWICE@ stands for "$(twice DIR)".
pair() {
  local name=$1 file=$2 prog=$3 bws= bcs= bpeak=0 ws= cs= peak=0 w r c i bytes
  shift 3
  bytes=$( [ "$file" = - ] && echo 0 || stat -L -c %s "$file")
  [ "$file" != - ] || file=/dev/null
  local -a bargs=() nargs=()
  local a
  for a in "$@"; do
    if [ "$a" = @TWICE@ ]; then
      [ -z "$base" ] || bargs+=($(twice "$base"))
      nargs+=($(twice "$new"))
    else
      bargs+=("$a")
      nargs+=("$a")
    fi
  done
  for i in $(seq "$runs"); do
    if [ -n "$base" ]; then
      read -r w r c <<< "$(once "$file" "$base/$prog" "${bargs[@]}")"
      bws+=" $w"; bcs+=" $c"; [ "$r" -le "$bpeak" ] || bpeak=$r
    fi
    read -r w r c <<< "$(once "$file" "$new/$prog" "${nargs[@]}")"
    ws+=" $w"; cs+=" $c"; [ "$r" -le "$peak" ] || peak=$r
  done
  if [ -n "$base" ]; then
    show "base $name" "$bytes" "$bws" "$bcs" "$bpeak"
    local bmed=$med bcpu=$cpumed
    show "$name" "$bytes" "$ws" "$cs" "$peak" "$bmed" "$bcpu"
  else
    show "$name" "$bytes" "$ws" "$cs" "$peak"
  fi
}

bench() {
  local file=$1 host=$2
  echo "input: $file, $(wc -l < "$file") lines, $(( $(stat -L -c %s "$file") / 1000000 )) MB, median of $runs runs"
  floor=
  how=("${pin[@]}")
  row "read floor" "$file" "$b/readfloor"
  floor=$med
  row "cat >/dev/null" "$file" cat
  row "naive C++ (getline)" "$file" "$b/naive"
  naive=$med
  if [ ${#pin[@]} -gt 0 ]; then
    for n in 1 2 4 8; do
      [ "$n" -lt "$cpus" ] || continue
      how=(taskset -c "0-$((n - 1))")
      pair "wendrel, $n CPU" "$file" wendrel -host "$host"
    done
  fi
  how=()
  pair "wendrel, all $cpus CPUs" "$file" wendrel -host "$host"
  awk -v n="$naive" -v w="$med" 'BEGIN { printf "wendrel is %.1fx faster than the naive counter\n", n / w }'
  piped=1
  pair "wendrel, all, from a pipe" "$file" wendrel -host "$host"
  piped=
  how=("${pin[@]}")
  row "read floor, again" "$file" "$b/readfloor"
}

bench "$corpus" news.local.example.net

bench/countcheck.sh build "$corpus"

real=../shared/data/real-paths-1993.txt
if [ -f "$real" ]; then
  # Repeated to the size of the generated corpus.
  times=$(( $(stat -L -c %s "$corpus") / $(stat -L -c %s "$real") ))
  big=bench/data/real-1993-x$times.txt
  [ -s "$big" ] || for i in $(seq "$times"); do cat "$real"; done > "$big"
  echo "real 1993 Path headers, the 20,007 lines repeated $times times:"
  bench "$big" cantaloupe.srv.cs.cmu.edu
fi

echo "dump round trip (this build):"
"$b/dumpbench" 1000000 2 "$work" keep
dump=$work/dumpbench.dump
mv "$dump" bench/data/big.dump
dump=bench/data/big.dump
copies=()
for i in $(seq 10); do copies+=("$top/$dump"); done
echo "large dump, $(( $(stat -L -c %s "$dump") / 1000000 )) MB, median of $runs runs:"
how=("${pin[@]}")
floor=
row "read its bytes" "$dump" cat
floor=$med
# The dump reader parses a batch ahead on a second thread when it may use
# a second CPU: the dump rows get two (the baseline's reader uses one).
[ ${#pin[@]} -eq 0 ] || [ "$cpus" -lt 2 ] || how=(taskset -c "$(( cpus / 2 - 1 )),$(( cpus / 2 ))")
pair "wendrel-dump sites" - wendrel-dump sites "$top/$dump"
pair "wendrel -readdump" - wendrel -host site0.news.example.net -readdump "$top/$dump"
floor=
pair "wendrel-dump merge x10" - wendrel-dump merge @TWICE@ -o "$work/merged.dump" "${copies[@]}"
rm -f "$work/merged.dump" "$work/wendrel.dump" "$dump"
