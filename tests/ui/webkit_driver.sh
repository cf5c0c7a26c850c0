# WebKitGTK's MiniBrowser through WebKitWebDriver on loopback, for the page scripts (sourced).
#   webkit_start <work folder>    starts the driver and one browser session ($wk_port, $wk_sid)
#   wk_post <path> <json>         POST to the session's driver
#   webkit_stop                   ends the session and the driver (also on exit)
wk_driver=$(command -v WebKitWebDriver || true)
wk_browser=$(ls /usr/lib/*/webkit2gtk-4.1/MiniBrowser 2>/dev/null | head -n1 || true)
wk_port=""
wk_sid=""
wk_pid=""

wk_post() { curl -s -X POST "127.0.0.1:$wk_port$1" -H 'Content-Type: application/json' -d "$2"; }

webkit_start() {
  if [ -z "$wk_driver" ] || [ -z "$wk_browser" ]; then
    echo "WebKitWebDriver or MiniBrowser missing (webkit2gtk-driver, libwebkit2gtk-4.1-0: bash scripts/setup)" >&2
    return 1
  fi
  trap webkit_stop EXIT
  # A port nobody listens on; the driver is waited for while it lives (a busy machine starts it
  # late), and one that ended (its port was taken meanwhile) is started again on another.
  local _try
  for _try in 1 2 3 4 5; do
    wk_port=$((40000 + RANDOM % 20000))
    curl -s "127.0.0.1:$wk_port/" >/dev/null 2>&1 && continue
    "$wk_driver" --host=127.0.0.1 --port="$wk_port" >"$1/driver.log" 2>&1 &
    wk_pid=$!
    while kill -0 "$wk_pid" 2>/dev/null && ! curl -s "127.0.0.1:$wk_port/status" >/dev/null 2>&1; do sleep 0.1; done
    kill -0 "$wk_pid" 2>/dev/null && break
    wait "$wk_pid" 2>/dev/null || true
    wk_pid=""
  done
  if [ -z "$wk_pid" ]; then echo "WebKitWebDriver did not start: $(tail -n 3 "$1/driver.log")" >&2; return 1; fi
  local reply
  reply=$(wk_post /session "{\"capabilities\":{\"alwaysMatch\":{\"webkitgtk:browserOptions\":{\"binary\":\"$wk_browser\",\"args\":[\"--automation\"]}}}}" || true)
  wk_sid=$(printf '%s' "$reply" | grep -o '"sessionId":"[^"]*"' | head -n1 | cut -d'"' -f4)
  if [ -z "$wk_sid" ]; then echo "no WebDriver session: $reply" >&2; return 1; fi
  wk_post "/session/$wk_sid/window/rect" '{"width":1100,"height":760}' >/dev/null
}

webkit_stop() {
  if [ -n "$wk_sid" ]; then curl -s -X DELETE "127.0.0.1:$wk_port/session/$wk_sid" >/dev/null || true; fi
  wk_sid=""
  if [ -n "$wk_pid" ]; then kill "$wk_pid" 2>/dev/null || true; wait "$wk_pid" 2>/dev/null || true; fi
  wk_pid=""
}
