#!/usr/bin/env bash
# The installer for real: the archive the packaged build made is installed for a test user into a
# temporary home, its self-check runs, a newer build upgrades it (its leftover goes), an older one
# is refused, and the uninstaller leaves nothing behind in the installation folder, the user-local
# folder or the keyring. Arguments: the packaged build folder and the release build folder (for the
# credential helper). Runs under scripts/test-env (a D-Bus session with an unlocked keyring).
set -euo pipefail
packaged=$1
release=$2
archive=$(ls "$packaged"/dist/tarnwick-*.tar.gz | head -1)
tool="$release/test-helpers/credential_tool"
make_inventory="$packaged/packaging/tarnwick_make_inventory"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
unset LOCALAPPDATA QZ_LOG_DIR
mkdir -p "$HOME"
fail() { echo "installer test: $*" >&2; exit 1; }

tar -C "$work" -xzf "$archive"
base=$(ls -d "$work"/tarnwick-*/ | head -1)
base=${base%/}
version=$(grep -o '"app_version":"[^"]*"' "$base/payload/tarnwick-inventory.json" | cut -d'"' -f4)

# Two builds derived from the archive: an older one with a file the newer one no longer has.
old="$work/old"; new="$work/new"
cp -a "$base" "$old"; cp -a "$base" "$new"
echo "notes of the older build" > "$old/payload/share/legacy-notes.txt"
"$make_inventory" "$old/payload" "$version.3"
"$make_inventory" "$new/payload" "$version.7"

target="$HOME/.local/lib/tarnwick"
userlocal="$XDG_DATA_HOME/TARNWICK"

"$old/install" || fail "first install failed"
[ -x "$target/tarnwick" ] || fail "program not installed"
[ -f "$target/share/legacy-notes.txt" ] || fail "older build's file missing"
[ -f "$XDG_DATA_HOME/applications/tarnwick.desktop" ] || fail "desktop entry missing"
grep -q "Exec=\"$target/tarnwick\"" "$XDG_DATA_HOME/applications/tarnwick.desktop" || fail "desktop entry Exec"
"$target/tarnwick" --b10-native-probe installation || fail "installed self-check failed"

"$new/install" || fail "upgrade failed"
[ ! -e "$target/share/legacy-notes.txt" ] || fail "upgrade left the older build's file"
grep -q "\"app_version\":\"$version.7\"" "$target/tarnwick-inventory.json" || fail "inventory not the new one"
"$target/tarnwick" --b10-native-probe installation || fail "self-check after upgrade failed"

if out=$("$old/install" 2>&1); then fail "downgrade was accepted"; fi
echo "$out" | grep -q "DOWNGRADE_REFUSED" || fail "downgrade refusal not shown: $out"
grep -q "\"app_version\":\"$version.7\"" "$target/tarnwick-inventory.json" || fail "downgrade touched the installation"

# A step that dies is a failure the user is told about, also when an earlier step passed: a build
# whose finalize step crashes (its program is a wrapper that ends itself with SIGSEGV there), into
# a folder of its own.
crash="$work/crash"
cp -a "$base" "$crash"
mv "$crash/payload/tarnwick" "$crash/payload/tarnwick.real"
cat > "$crash/payload/tarnwick" <<'WRAPPER'
#!/usr/bin/env bash
case " $* " in *" finalize-install "*) kill -SEGV $$ ;; esac
exec "$(dirname "$0")/tarnwick.real" "$@"
WRAPPER
chmod +x "$crash/payload/tarnwick"
"$make_inventory" "$crash/payload" "$version.9"
if out=$("$crash/install" --target "$work/crash-target" 2>&1); then fail "a crashed step was reported as installed: $out"; fi
echo "$out" | grep -q "설치 단계가 결과를 남기지 못하고 끝났습니다" || fail "crashed step not told: $out"
if echo "$out" | grep -q "설치했습니다"; then fail "a crashed step was reported as installed: $out"; fi

# Local state and stored logins as a used installation has them.
mkdir -p "$userlocal/webview/cache" "$userlocal/runtime" "$userlocal/state"
echo x > "$userlocal/webview/cache/blob"
echo '{}' > "$userlocal/runtime/capture-0123456789abcdef0123456789abcdef.json"
"$tool" store session_refresh_token_ui token-ui
"$tool" store optional_custom_ai_key key
[ "$("$tool" count)" = 2 ] || fail "keyring seeding failed"

"$target/uninstall" --delete-logs || fail "uninstall failed"
[ ! -e "$target" ] || { find "$target"; fail "installation folder not empty"; }
[ ! -e "$userlocal/webview" ] || fail "webview folder left"
[ ! -e "$userlocal/runtime/capture-0123456789abcdef0123456789abcdef.json" ] || fail "health file left"
[ "$("$tool" count)" = 0 ] || fail "credentials left in the keyring"
[ ! -e "$XDG_DATA_HOME/applications/tarnwick.desktop" ] || fail "desktop entry left"
echo "installer test passed ($version.3 -> $version.7, downgrade refused, crashed step told, uninstalled)"
