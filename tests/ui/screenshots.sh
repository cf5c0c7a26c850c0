#!/usr/bin/env bash
# Screenshots of the management page's main screens in both themes, from headless Chromium with
# the scripted bridge (tests/ui/scenes.js). Writes docs/ui-<scene>-<theme>.png, or into $1.
#   bash tests/ui/screenshots.sh [out-folder]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=${1:-$root/docs}
work=$(mktemp -d /tmp/tarnwick-ui-shots.XXXXXX)
trap 'rm -rf "$work"' EXIT
"${TARNWICK_PAGE_ASSEMBLE:-$root/build/release/test-helpers/page_assemble}" "${TARNWICK_UI_DIR:-$root/build/release/resources/ui}" --out "$work/scenes.html" \
  --before "$root/tests/ui/fixtures.js" --before "$root/tests/ui/fake_host.js" --after "$root/tests/ui/scenes.js" >/dev/null
shot() { # scene theme size file
  chromium --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update \
    --disable-sync --no-first-run --hide-scrollbars --user-data-dir="$work/profile-$4" --window-size="$3" \
    --virtual-time-budget=3000 --screenshot="$out/$4" "file://$work/scenes.html?scene=$1&theme=$2" >/dev/null 2>&1
}
for scene in signin library study trash builder settings; do
  for theme in light dark; do
    shot "$scene" "$theme" 1100,760 "ui-$scene-$theme.png"
  done
done
shot library light 720,480 ui-library-720x480.png
shot search dark 720,480 ui-search-720x480-dark.png
# the drive's screens
for scene in list docs upload map; do
  shot "drive-$scene" light 1100,760 "ui-drive-$scene-light.png"
done
shot drive-docs dark 1100,760 ui-drive-docs-dark.png
ls "$out"/ui-*.png
