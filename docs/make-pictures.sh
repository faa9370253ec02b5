#!/usr/bin/env bash
# Makes the README's pictures from the shipped example data:
#   docs/feedmap.svg     the feed map (wendrel-dump map, rendered by dot)
#   docs/statspage.png   the statistics page (wendrel-dump html) as
#                        headless Chromium shows it
#   docs/surveypage.png  the survey's page (wendrel-survey page) of four
#                        servers reporting for six months, each month a
#                        different part of the example to each
# Needs a build in build/ (./check makes one), Graphviz's dot and Chromium.
#
#   docs/make-pictures.sh
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/wendrel ] && [ -x build/wendrel-dump ] && [ -x build/src/wendrel-survey/wendrel-survey ] || { echo "build first: ./check" >&2; exit 1; }
command -v dot >/dev/null || { echo "needs Graphviz's dot (apt-get install graphviz)" >&2; exit 1; }
command -v chromium >/dev/null || { echo "needs Chromium (apt-get install chromium)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
host=news.local.example.net
(cd "$work" && "$OLDPWD/build/wendrel" -host "$host" < "$OLDPWD/examples/paths.txt" > /dev/null)
build/wendrel-dump map -host "$host" -top 20 "$work/wendrel.dump" | dot -Tsvg > docs/feedmap.svg
echo "docs/feedmap.svg: $(grep -c 'class="node"' docs/feedmap.svg) sites"
build/wendrel-dump html -host "$host" -top 10 "$work/wendrel.dump" > "$work/stats.html"
sandbox=()
[ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)  # Chromium will not start its sandbox as root
chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --hide-scrollbars --user-data-dir="$work/profile" "${sandbox[@]}" \
  --window-size=1100,2300 --screenshot="$PWD/docs/statspage.png" "file://$work/stats.html" > /dev/null 2>&1
echo "docs/statspage.png: $(stat -c %s docs/statspage.png) bytes"

survey=build/src/wendrel-survey/wendrel-survey
for month in 1 2 3 4 5 6; do
  for server in 1 2 3 4; do
    awk -v m="$month" -v s="$server" 'NR % (3 + s) != 0 && NR % 6 != m % 6' examples/paths.txt |
      (cd "$work" && "$OLDPWD/build/wendrel" -host "news$server.example.net" > "report")
    "$survey" -d "$work/survey.db" add -date "2026-0$month-1$server" "$work/report" > /dev/null
  done
done
"$survey" -d "$work/survey.db" page -top 12 > "$work/survey.html"
chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --hide-scrollbars --user-data-dir="$work/profile" "${sandbox[@]}" \
  --window-size=1100,2500 --screenshot="$PWD/docs/surveypage.png" "file://$work/survey.html" > /dev/null 2>&1
echo "docs/surveypage.png: $(stat -c %s docs/surveypage.png) bytes"
