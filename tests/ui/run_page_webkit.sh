#!/usr/bin/env bash
# The page-logic cases in WebKitGTK (the engine of the management window): MiniBrowser driven by
# WebKitWebDriver on loopback, against the same scripted bridge. Needs a display (scripts/test-env).
# Time-outs are shortened (?scale=) since this engine runs on the real clock.
#   bash tests/ui/run_page_webkit.sh <checkout> <work folder>
set -euo pipefail
root=$1
work=$2
driver=$(command -v WebKitWebDriver || true)
browser=$(ls /usr/lib/*/webkit2gtk-4.1/MiniBrowser 2>/dev/null | head -n1 || true)
if [ -z "$driver" ] || [ -z "$browser" ]; then
  echo "WebKitWebDriver or MiniBrowser missing (webkit2gtk-driver, libwebkit2gtk-4.1-0: bash scripts/setup)" >&2
  exit 1
fi
mkdir -p "$work"
cmake -DUI="$root/ui" -DOUT="$work/cases.html" \
  "-DBEFORE=$root/tests/ui/fixtures.js;$root/tests/ui/fake_host.js" -DAFTER="$root/tests/ui/cases.js" \
  -P "$root/tests/ui/assemble.cmake" >/dev/null

port=$((40000 + RANDOM % 20000))
"$driver" --host=127.0.0.1 --port="$port" >"$work/driver.log" 2>&1 &
driver_pid=$!
sid=""
cleanup() {
  if [ -n "$sid" ]; then curl -s -X DELETE "127.0.0.1:$port/session/$sid" >/dev/null || true; fi
  kill "$driver_pid" 2>/dev/null || true
  wait "$driver_pid" 2>/dev/null || true
}
trap cleanup EXIT
post() { curl -s -X POST "127.0.0.1:$port$1" -H 'Content-Type: application/json' -d "$2"; }

for _ in $(seq 1 50); do
  curl -s "127.0.0.1:$port/status" >/dev/null 2>&1 && break
  sleep 0.1
done
reply=$(post /session "{\"capabilities\":{\"alwaysMatch\":{\"webkitgtk:browserOptions\":{\"binary\":\"$browser\",\"args\":[\"--automation\"]}}}}")
sid=$(printf '%s' "$reply" | grep -o '"sessionId":"[^"]*"' | head -n1 | cut -d'"' -f4)
if [ -z "$sid" ]; then echo "no WebDriver session: $reply" >&2; exit 1; fi
post "/session/$sid/window/rect" '{"width":1100,"height":760}' >/dev/null
post "/session/$sid/url" "{\"url\":\"file://$work/cases.html?scale=0.05\"}" >/dev/null

read_report='{"script":"var n = document.getElementById(\"tw-report\"); return n ? n.getAttribute(\"data-result\") + \"\\n\" + n.textContent : \"\";","args":[]}'
value=""
for _ in $(seq 1 120); do
  value=$(post "/session/$sid/execute/sync" "$read_report" | sed -n 's/^{"value":"\(.*\)"}$/\1/p')
  [ -n "$value" ] && break
  sleep 1
done
if [ -z "$value" ]; then echo "no test report from the page" >&2; exit 1; fi
printf '%b\n' "${value//\\\"/\"}"
case "$value" in
  pass*) exit 0 ;;
  *) exit 1 ;;
esac
