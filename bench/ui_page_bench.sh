#!/usr/bin/env bash
# Page-side benchmark of the management page in headless Chromium against the scripted bridge:
# the 2,500-source / 10,000-word library's first screen and search per keystroke.
#   bash bench/ui_page_bench.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-30}
work=$(mktemp -d /tmp/tarnwick-ui-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
"${TARNWICK_PAGE_ASSEMBLE:-$root/build/release/test-helpers/page_assemble}" "${TARNWICK_UI_DIR:-$root/build/release/resources/ui}" --out "$work/bench.html" \
  --before "$root/tests/ui/fixtures.js" --before "$root/tests/ui/fake_host.js" --after "$root/bench/ui/page_bench.js" >/dev/null
chromium --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update \
  --disable-sync --no-first-run --user-data-dir="$work/profile" --window-size=1100,760 \
  --dump-dom "file://$work/bench.html?runs=$runs" 2>/dev/null |
  sed -n '/<pre id="tw-bench">/,/<\/pre>/p' | sed -e 's/<[^>]*>//g'
