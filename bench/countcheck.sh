#!/usr/bin/env bash
# The whole-program check against an independent counter: wendrel's dump
# of a generated corpus must hold, site by site and link by link, the
# counts of the naive getline/unordered_map counter (the generated corpus
# has no line the two read differently).
#
#   bench/countcheck.sh BUILDDIR CORPUS
set -euo pipefail
build=$1
corpus=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus=$(cd "$(dirname "$corpus")" && pwd)/$(basename "$corpus")
wendrel=$(cd "$build" && pwd)/wendrel
naive=$(cd "$build" && pwd)/bench/naive
(cd "$work" && "$wendrel" -host news.local.example.net < "$corpus" > /dev/null)
python3 - "$work/wendrel.dump" > "$work/w.txt" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
i = data.index(b'\n!!NLREC\n')
toks = data[data.index(b'\n') + 1:i].split()
names = toks[0::2]
out = [n + b' ' + c for n, c in zip(names, toks[1::2])]
for run in data[i + 9:data.index(b'\n!!NLEND')].replace(b'\n', b'').split(b':')[1:]:
    parts = run.split(b'!')
    for p in parts[1:]:
        t, _, c = p.partition(b',')
        out.append(names[int(parts[0])] + b'>' + names[int(t)] + b' ' + (c or b'1'))
sys.stdout.buffer.write(b''.join(sorted(l + b'\n' for l in out)))
PY
"$naive" sorted < "$corpus" | LC_ALL=C sort > "$work/n.txt"
LC_ALL=C sort "$work/w.txt" -o "$work/w.txt"
if cmp -s "$work/w.txt" "$work/n.txt"; then
  echo "dump counts equal the naive counter's ($(wc -l < "$work/n.txt") sites and links)"
else
  echo "DUMP COUNTS DIFFER from the naive counter"
  diff "$work/w.txt" "$work/n.txt" | head -20
  exit 1
fi
