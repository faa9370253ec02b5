#!/bin/sh
# The survey's speed and size: 1,000 reports of the real data's size in
# one mbox, stored by wendrel-survey add on one core; the database's size
# beside the reports' text; peak memory for 100 and for 1,000 messages
# (flat in the number of messages).
#   bench/survey.sh [BUILD-DIR]
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
data="$here/../../shared/data/real-paths-1993.txt"
[ -f "$data" ] || data="$here/../examples/paths.txt"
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
