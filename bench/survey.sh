#!/bin/sh
# The survey's speed and size: 1,000 reports of the real data's size in
# one mbox, stored by wendrel-survey add on one core; the database's size
# beside the reports' text; peak memory for 100 and for 1,000 messages
# (flat in the number of messages). With "year": a survey of 1,000
# servers for 12 months (12,000 such reports), and the time of rank,
# rank -links, trend of the top 10 sites and page on it, on one core.
# It needs the real 1993 headers beside the project, in
# ../shared/data/real-paths-1993.txt.
#   bench/survey.sh [BUILD-DIR] [year]
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
# Reports of the real headers' size, or the figures say nothing: the
# shipped sample's reports are a quarter as large and would make them
# look four times better.
data="$(cd "$here/../.." && pwd)/shared/data/real-paths-1993.txt"
if [ ! -f "$data" ]; then
  echo "bench/survey.sh: the real 1993 headers are not there ($data); nothing measured" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/wendrel" -host base.example < "$data" > "$work/base.report"
(cd "$work" && rm -f wendrel.dump)
echo "base report: $(wc -l < "$work/base.report") lines, $(wc -c < "$work/base.report") bytes"
for n in 100 1000; do
  python3 "$here/surveygen.py" "$work/base.report" "$n" 1 "$work/r$n.mbox"
  rm -f "$work/s$n.db"*
  /usr/bin/time -f "%e s wall, %U s user, %S s system, %M KB peak" -o "$work/time" \
    taskset -c 0 "$build/src/wendrel-survey/wendrel-survey" -d "$work/s$n.db" add "$work/r$n.mbox"
  text=$(python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT sum(length(CAST(text AS BLOB))) FROM report").fetchone()[0])' "$work/s$n.db")
  db=$(wc -c < "$work/s$n.db")
  echo "$n reports: $(cat "$work/time"); database $db bytes, report text $text bytes, ratio $(python3 -c "print(round($db / $text, 2))")"
done
# Side by side: add of the 1,000 (the best of three, each into a new
# database) and SQLite alone inserting the rows add left, of every table,
# in one transaction (bench/surveyfloor.cc, the best of three), on the
# same core.
addbest=$(for i in 1 2 3; do
  rm -f "$work/b.db"*
  /usr/bin/time -f "%e" -o "$work/t" taskset -c 0 "$build/src/wendrel-survey/wendrel-survey" -d "$work/b.db" \
    add "$work/r1000.mbox" > /dev/null
  cat "$work/t"
done | sort -n | head -n 1)
floor=$(for i in 1 2 3; do
  rm -f "$work/f.db"*
  taskset -c 0 "$build/bench/surveyfloor" "$work/s1000.db" "$work/f.db"
done | sort -n | head -n 1)
echo "add of 1000 reports: $addbest s; the same rows into SQLite alone: $floor s; ratio $(python3 -c "print(round($addbest / $floor, 2))")"

[ "${2:-}" = year ] || exit 0
survey="$build/src/wendrel-survey/wendrel-survey"
python3 "$here/surveygen.py" "$work/base.report" 1000 12 "$work/year.mbox" 2026-01
/usr/bin/time -f "%e s wall, %U s user, %M KB peak" -o "$work/time" \
  taskset -c 0 "$survey" -d "$work/year.db" add "$work/year.mbox" > /dev/null
echo "12,000 reports added: $(cat "$work/time"); database $(wc -c < "$work/year.db") bytes"
top=$("$survey" -d "$work/year.db" rank -tsv -top 10 | awk -F'\t' 'NR > 1 { print $5 }')
best() {  # the best of three runs, in seconds of wall time
  for i in 1 2 3; do
    /usr/bin/time -f "%e" -o "$work/t$i" taskset -c 0 "$@" > /dev/null
  done
  sort -n "$work/t1" "$work/t2" "$work/t3" | head -n 1
}
echo "rank: $(best "$survey" -d "$work/year.db" rank) s"
echo "rank -links: $(best "$survey" -d "$work/year.db" rank -links) s"
# shellcheck disable=SC2086
echo "trend of 10 sites over 12 months: $(best "$survey" -d "$work/year.db" trend $top) s"
echo "page: $(best "$survey" -d "$work/year.db" page) s"
