#!/usr/bin/env bash
# scripts/setup run by a user who is not root and has no sudo, with a package missing, and with every
# package present but the Korean locale not generated: each time it must say why it cannot go on and
# what to run, and exit non-zero, changing nothing.
set -euo pipefail
root=$1
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
for tool in dirname grep awk; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
printf '#!%s\necho 1000\n' "$BASH" > "$bin/id"
printf '#!%s\necho C.utf8\necho POSIX\n' "$BASH" > "$bin/locale"  # no ko_KR.UTF-8
chmod +x "$bin/id" "$bin/locale"
# case: what dpkg-query answers | what the message must name
cases=(
  "exit 1|apt-get install"                                   # nothing is installed
  "printf 'install ok installed'|locale-gen"                 # every package is, the locale is not
)
for case in "${cases[@]}"; do
  answer=${case%%|*}
  expected=${case#*|}
  printf '#!%s\n%s\n' "$BASH" "$answer" > "$bin/dpkg-query"
  chmod +x "$bin/dpkg-query"
  set +e
  err=$(PATH="$bin" "$BASH" "$root/scripts/setup" 2>&1 >/dev/null)
  rc=$?
  set -e
  if [ "$rc" -eq 0 ]; then echo "setup succeeded without root or sudo ($expected)" >&2; exit 1; fi
  if ! grep -q "sudo is not available" <<<"$err"; then echo "setup did not say why: $err" >&2; exit 1; fi
  if ! grep -q "$expected" <<<"$err"; then echo "setup did not say what to run ($expected): $err" >&2; exit 1; fi
done
