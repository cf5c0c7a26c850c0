#!/usr/bin/env bash
# The main screens in WebKitGTK, the management window's engine (MiniBrowser through
# WebKitWebDriver, scripted bridge), both themes: docs/ui-webkit-<scene>-<theme>.png, or into $1.
# Needs a display: bash scripts/test-env bash tests/ui/screenshots_webkit.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=${1:-$root/docs}
work=$(mktemp -d /tmp/tarnwick-ui-wkshots.XXXXXX)
source "$root/tests/ui/webkit_driver.sh"
# the page as the build stages it (vendor files included)
cmake -DSRC="$root/ui" -DDEST="$work/ui" -P "$root/cmake/stage_ui.cmake" >/dev/null
python3 -c 'import json,sys; print("window.katexSource = " + json.dumps(open(sys.argv[1]).read()).replace("</", "<\\/") + ";")' \
  /usr/share/javascript/katex/katex.min.js >"$work/katex.js"
cmake -DUI="$work/ui" -DOUT="$work/scenes.html" \
  "-DBEFORE=$root/tests/ui/fixtures.js;$root/tests/ui/fake_host.js;$root/tests/ui/drive_fake.js" -DAFTER="$work/katex.js;$root/tests/ui/scenes.js;$root/tests/ui/drive_scenes.js" \
  -P "$root/tests/ui/assemble.cmake" >/dev/null
webkit_start "$work"
for scene in library popups; do
  for theme in light dark; do
    wk_post "/session/$wk_sid/url" "{\"url\":\"file://$work/scenes.html?scene=$scene&theme=$theme\"}" >/dev/null
    sleep 2
    curl -s "127.0.0.1:$wk_port/session/$wk_sid/screenshot" | sed -n 's/^{"value":"\(.*\)"}$/\1/p' | base64 -d >"$out/ui-webkit-$scene-$theme.png"
  done
done
for scene in docs thread; do
  wk_post "/session/$wk_sid/url" "{\"url\":\"file://$work/scenes.html?scene=drive-$scene&theme=light\"}" >/dev/null
  sleep 2
  curl -s "127.0.0.1:$wk_port/session/$wk_sid/screenshot" | sed -n 's/^{"value":"\(.*\)"}$/\1/p' | base64 -d >"$out/ui-webkit-drive-$scene-light.png"
done
webkit_stop
rm -rf "$work"
ls "$out"/ui-webkit-*.png
