#!/usr/bin/env bash
# scripts/setup run by a user who is not root and has no sudo, with a package missing: it must say
# why it cannot install and exit non-zero, installing nothing.
set -euo pipefail
root=$1
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
for tool in dirname grep awk; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
printf '#!%s\necho 1000\n' "$BASH" > "$bin/id"
printf '#!%s\nexit 1\n' "$BASH" > "$bin/dpkg-query"  # nothing is installed
chmod +x "$bin/id" "$bin/dpkg-query"
set +e
err=$(PATH="$bin" "$BASH" "$root/scripts/setup" 2>&1 >/dev/null)
rc=$?
set -e
if [ "$rc" -eq 0 ]; then echo "setup succeeded without root or sudo" >&2; exit 1; fi
if ! grep -q "sudo is not available" <<<"$err"; then echo "setup did not say why: $err" >&2; exit 1; fi
if ! grep -q "apt-get install" <<<"$err"; then echo "setup did not say what to run: $err" >&2; exit 1; fi
