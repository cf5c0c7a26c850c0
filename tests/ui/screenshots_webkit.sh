#!/usr/bin/env bash
# The main screens in WebKitGTK, the management window's engine (MiniBrowser through
# WebKitWebDriver, scripted bridge), both themes: docs/ui-webkit-<scene>-<theme>.png, or into $1.
# Needs a display: bash scripts/test-env bash tests/ui/screenshots_webkit.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=${1:-$root/docs}
work=$(mktemp -d /tmp/tarnwick-ui-wkshots.XXXXXX)
source "$root/tests/ui/webkit_driver.sh"
"${TARNWICK_PAGE_ASSEMBLE:-$root/build/release/test-helpers/page_assemble}" "${TARNWICK_UI_DIR:-$root/build/release/resources/ui}" --out "$work/scenes.html" \
  --before "$root/tests/ui/fixtures.js" --before "$root/tests/ui/fake_host.js" --after "$root/tests/ui/scenes.js" >/dev/null
webkit_start "$work"
for scene in library popups; do
  for theme in light dark; do
    wk_post "/session/$wk_sid/url" "{\"url\":\"file://$work/scenes.html?scene=$scene&theme=$theme\"}" >/dev/null
    sleep 2
    curl -s "127.0.0.1:$wk_port/session/$wk_sid/screenshot" | sed -n 's/^{"value":"\(.*\)"}$/\1/p' | base64 -d >"$out/ui-webkit-$scene-$theme.png"
  done
done
# the drive's documents in this engine
wk_post "/session/$wk_sid/url" "{\"url\":\"file://$work/scenes.html?scene=drive-docs&theme=light\"}" >/dev/null
sleep 2
curl -s "127.0.0.1:$wk_port/session/$wk_sid/screenshot" | sed -n 's/^{"value":"\(.*\)"}$/\1/p' | base64 -d >"$out/ui-webkit-drive-docs-light.png"
webkit_stop
rm -rf "$work"
ls "$out"/ui-webkit-*.png
