#!/usr/bin/env bash
# Page-side benchmark of the management page in headless Chromium against the scripted bridge:
# the 2,500-source / 10,000-word library's first screen and search per keystroke.
#   bash bench/ui_page_bench.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-30}
work=$(mktemp -d /tmp/tarnwick-ui-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake -DUI="$root/ui" -DOUT="$work/bench.html" \
  "-DBEFORE=$root/tests/ui/fixtures.js;$root/tests/ui/fake_host.js" -DAFTER="$root/bench/ui/page_bench.js" \
  -P "$root/tests/ui/assemble.cmake" >/dev/null
chromium --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update \
  --disable-sync --no-first-run --user-data-dir="$work/profile" --window-size=1100,760 \
  --dump-dom "file://$work/bench.html?runs=$runs" 2>/dev/null |
  sed -n '/<pre id="tw-bench">/,/<\/pre>/p' | sed -e 's/<[^>]*>//g'
