#!/usr/bin/env bash
# Makes the README's pictures from the shipped example data:
#   docs/feedmap.svg   the feed map (wendrel-dump map, rendered by dot)
# Needs a build in build/ (./check makes one) and Graphviz's dot.
#
#   docs/make-pictures.sh
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/wendrel ] && [ -x build/wendrel-dump ] || { echo "build first: ./check" >&2; exit 1; }
command -v dot >/dev/null || { echo "needs Graphviz's dot (apt-get install graphviz)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && "$OLDPWD/build/wendrel" -host news.local.example.net < "$OLDPWD/examples/paths.txt" > /dev/null)
build/wendrel-dump map -host news.local.example.net -top 20 "$work/wendrel.dump" | dot -Tsvg > docs/feedmap.svg
echo "docs/feedmap.svg: $(grep -c 'class="node"' docs/feedmap.svg) sites"
