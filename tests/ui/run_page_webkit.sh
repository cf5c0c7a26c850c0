#!/usr/bin/env bash
# The page-logic cases in WebKitGTK (the engine of the management window): MiniBrowser driven by
# WebKitWebDriver on loopback, against the same scripted bridge. Needs a display (scripts/test-env).
# Time-outs are shortened (?scale=) since this engine runs on the real clock.
#   bash tests/ui/run_page_webkit.sh <checkout> <work folder> [<ui folder> [<page_assemble>]]
set -euo pipefail
root=$1
work=$2
source "$root/tests/ui/webkit_driver.sh"
mkdir -p "$work"
"${4:-$root/build/release/test-helpers/page_assemble}" "${3:-$root/build/release/resources/ui}" --out "$work/cases.html" \
  --before "$root/tests/ui/fixtures.js" --before "$root/tests/ui/fake_host.js" --after "$root/tests/ui/cases.js" >/dev/null

webkit_start "$work"
wk_post "/session/$wk_sid/url" "{\"url\":\"file://$work/cases.html?scale=0.05\"}" >/dev/null

read_report='{"script":"var n = document.getElementById(\"tw-report\"); return n ? n.getAttribute(\"data-result\") + \"\\n\" + n.textContent : \"\";","args":[]}'
value=""
for _ in $(seq 1 120); do
  value=$( (wk_post "/session/$wk_sid/execute/sync" "$read_report" || true) | sed -n 's/^{"value":"\(.*\)"}$/\1/p')
  [ -n "$value" ] && break
  sleep 1
done
if [ -z "$value" ]; then echo "no test report from the page" >&2; exit 1; fi
printf '%b\n' "${value//\\\"/\"}"
case "$value" in
  pass*) exit 0 ;;
  *) exit 1 ;;
esac
