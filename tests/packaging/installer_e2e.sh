#!/usr/bin/env bash
# The installer for real, as a user without root: the archive the packaged build made is installed,
# upgraded, refused (a downgrade, a modified leftover, a full disk, a tampered inventory) and removed
# by a test user made for the purpose, while another user runs a process named `tarnwick`. Every
# failed step must leave the previous installation as it was; removal touches only the
# installation's own files and folders, never a link's target, and the desktop entry starts the
# installed program from a folder name with the characters a desktop entry reserves.
# Arguments: the packaged build folder and the release build folder (for the credential helper).
# Needs root (it adds the two users, removed again at the end, and mounts two small file systems);
# it runs itself in a PID and mount namespace of its own, so processes of other runs on the machine
# are not in its view.
set -euo pipefail
user=tarnwick-e2e
other=tarnwick-e2e-other

if [ "${1:-}" != --as-user ]; then
  [ "$(id -u)" = 0 ] || { echo "installer test: needs root (it adds its test users)" >&2; exit 1; }
  if [ "${TARNWICK_E2E_ISOLATED:-}" != 1 ]; then
    exec unshare --pid --fork --mount-proc env TARNWICK_E2E_ISOLATED=1 bash "$0" "$@"
  fi
  packaged=$(cd "$1" && pwd)
  release=$(cd "$2" && pwd)
  archive=$(ls "$packaged"/dist/tarnwick-*.tar.gz | head -1)
  mount --make-rprivate / 2>/dev/null || true
  for name in "$user" "$other"; do
    id -u "$name" >/dev/null 2>&1 ||
      useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --user-group "$name"
  done
  work=$(mktemp -d /tmp/tarnwick-installer-e2e.XXXXXX)
  fake=""
  cleanup() {
    [ -z "$fake" ] || kill "$fake" 2>/dev/null || true
    # This namespace's processes of the test users (a keyring daemon that outlived its bus).
    for dir in /proc/[0-9]*; do
      owner=$(stat -c %U "$dir" 2>/dev/null) || continue
      [ "$owner" = "$user" ] || [ "$owner" = "$other" ] || continue
      kill "${dir#/proc/}" 2>/dev/null || true
    done
    for mp in "$work/small-first" "$work/small-upgrade"; do umount "$mp" 2>/dev/null || true; done
    rm -rf "$work"
    for name in "$user" "$other"; do userdel "$name" 2>/dev/null || true; done
  }
  trap cleanup EXIT
  chmod 0755 "$work"
  mkdir -p "$work/tools" "$work/home" "$work/runtime" "$work/other"
  cp "$archive" "$work/tools/archive.tar.gz"
  cp "$packaged/packaging/tarnwick_make_inventory" "$release/test-helpers/credential_tool" "$0" "$work/tools/"
  chmod -R a+rX "$work/tools"
  chown "$user:$user" "$work/home" "$work/runtime"
  chmod 0700 "$work/home" "$work/runtime"

  # Two small file systems: one too small for the program at all, one that holds one installation
  # but not a second copy beside it (the staged upgrade).
  payload_kb=$(tar -xzOf "$archive" --wildcards '*/payload/*' | wc -c | awk '{print int($1 / 1024) + 1}')
  mkdir -p "$work/small-first" "$work/small-upgrade"
  mount -t tmpfs -o "size=$((payload_kb / 2))k,mode=0755" tmpfs "$work/small-first"
  mount -t tmpfs -o "size=$((payload_kb * 3 / 2 + 256))k,mode=0755" tmpfs "$work/small-upgrade"
  chown "$user:$user" "$work/small-first" "$work/small-upgrade"

  # Another user's process named like the program (a renamed sleep): its executable cannot be read
  # by the test user, and it must not count as a running installation of theirs.
  cp /bin/sleep "$work/other/tarnwick"
  chmod 0755 "$work/other/tarnwick"
  setpriv --reuid="$(id -u "$other")" --regid="$(id -g "$other")" --clear-groups "$work/other/tarnwick" 3600 &
  fake=$!

  runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
    LANG=C.UTF-8 dbus-run-session -- bash -c \
    'echo "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
     exec bash "$1/tools/installer_e2e.sh" --as-user "$1"' installer-e2e "$work"
  exit
fi

# ---- as the test user ----
work=$2
tools="$work/tools"
tool="$tools/credential_tool"
make_inventory="$tools/tarnwick_make_inventory"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
unset LOCALAPPDATA QZ_LOG_DIR
scratch="$HOME/scratch"
mkdir -p "$scratch"
fail() { echo "installer test: $*" >&2; exit 1; }
[ "$(id -u)" != 0 ] || fail "the user part runs as root"

# Every entry of a folder with its type, mode, link target and content digest.
snapshot() {
  (cd "$1" && find . -printf '%y %m %p -> %l\n' | LC_ALL=C sort &&
    find . -type f -exec sha256sum {} + | LC_ALL=C sort)
}
# No lease keeper of ours is left (it is released at the end of a removal).
no_keeper_left() {
  for _ in $(seq 1 100); do
    local left=no
    for f in /proc/[0-9]*/cmdline; do
      tr '\0' ' ' < "$f" 2>/dev/null | grep -q -- "--maintenance-lease-keeper" && left=yes
    done
    [ "$left" = no ] && return 0
    sleep 0.1
  done
  fail "a lease keeper outlived the removal"
}

# Installs and expects a refusal whose output holds each further argument.
refused_install() {
  local installer=$1 where=$2 out; shift 2
  if out=$("$installer" --target "$where" 2>&1); then fail "install into $where was accepted: $out"; fi
  for text in "$@"; do echo "$out" | grep -qF -- "$text" || fail "refusal without \"$text\": $out"; done
  if echo "$out" | grep -q "설치했습니다"; then fail "a refused install told it installed: $out"; fi
  no_keeper_left  # the refused installer's lease ends with it
}
no_stage_left() {
  if ls -a "$1" | grep -q '^\.tarnwick-install\.'; then fail "a staging folder was left in $1"; fi
}
tar -C "$scratch" -xzf "$tools/archive.tar.gz"
base=$(ls -d "$scratch"/tarnwick-*/ | head -1)
base=${base%/}
version=$(grep -o '"app_version":"[^"]*"' "$base/payload/tarnwick-inventory.json" | cut -d'"' -f4)

# Builds derived from the archive: an older one with a file the newer one no longer has, a newer
# one with a file the newest no longer has.
old="$scratch/old"; new="$scratch/new"; newest="$scratch/newest"
cp -a "$base" "$old"; cp -a "$base" "$new"; cp -a "$base" "$newest"
echo "notes of the older build" > "$old/payload/share/legacy-notes.txt"
echo "notes of the newer build" > "$new/payload/share/extra-notes.txt"
# The newest build's policy differs from the others' (one more version it installs over), so a
# copy that replaced the installed policy before a refusal would no longer match the installed
# inventory.
policy=$(cat "$newest/payload/compatibility.json")
printf '%s' "${policy/\"supported_app_versions\":\[/\"supported_app_versions\":[\"0.0.1\",}" > "$newest/payload/compatibility.json"
cmp -s "$newest/payload/compatibility.json" "$base/payload/compatibility.json" && fail "newest policy unchanged"
# A newer build with a file larger than the space left beside an installation on the small file
# system: its copy stops part-way however it is done.
big="$scratch/big"
cp -a "$base" "$big"
head -c "$(( $(du -sb "$base/payload" | cut -f1) * 6 / 10 ))" /dev/zero > "$big/payload/share/big.bin"
"$make_inventory" "$old/payload" "$version.3"
"$make_inventory" "$new/payload" "$version.7"
"$make_inventory" "$newest/payload" "$version.8"
"$make_inventory" "$big/payload" "$version.7"

target="$HOME/.local/lib/tarnwick"
apps="$XDG_DATA_HOME/applications"
userlocal="$XDG_DATA_HOME/TARNWICK"

# -- install, upgrade, downgrade, while another user's `tarnwick` runs
"$old/install" || fail "first install failed (another user's process counted?)"
[ -x "$target/tarnwick" ] || fail "program not installed"
[ -f "$target/share/legacy-notes.txt" ] || fail "older build's file missing"
grep -qxF "Exec=\"$target/tarnwick\"" "$apps/tarnwick.desktop" || fail "desktop entry Exec: $(grep Exec "$apps/tarnwick.desktop")"
"$target/tarnwick" --b10-native-probe installation || fail "installed self-check failed"
no_stage_left "$(dirname "$target")"

"$new/install" || fail "upgrade failed"
[ ! -e "$target/share/legacy-notes.txt" ] || fail "upgrade left the older build's file"
grep -q "\"app_version\":\"$version.7\"" "$target/tarnwick-inventory.json" || fail "inventory not the new one"
"$target/tarnwick" --b10-native-probe installation || fail "self-check after upgrade failed"
no_stage_left "$(dirname "$target")"

before=$(snapshot "$target")
refused_install "$old/install" "$target" "DOWNGRADE_REFUSED" "이전 설치는 그대로 남아 있습니다"
[ "$(snapshot "$target")" = "$before" ] || fail "the refused downgrade changed the installation"

# -- a failed upgrade (a leftover the user changed) leaves the installation whole and removable
echo "my own notes" >> "$target/share/extra-notes.txt"
before=$(snapshot "$target")
refused_install "$newest/install" "$target" "STALE_FILE_MODIFIED" "이전 설치는 그대로 남아 있습니다" \
  "그 파일을 설치 폴더 밖으로 옮기거나"
[ "$(snapshot "$target")" = "$before" ] || fail "the failed upgrade changed the installation"
no_stage_left "$(dirname "$target")"
"$target/uninstall" --keep-state || fail "uninstall after the failed upgrade failed"
[ ! -e "$target" ] || { find "$target"; fail "installation folder left after the failed upgrade's uninstall"; }
[ ! -e "$apps/tarnwick.desktop" ] || fail "desktop entry left"
no_keeper_left

# -- a full disk: part-way through the staging of an upgrade, and at a first install
small="$work/small-upgrade/tarnwick"
"$old/install" --target "$small" || fail "install into the small file system failed"
before=$(snapshot "$small")
refused_install "$big/install" "$small" "새 파일을 준비하지 못했습니다" "이전 설치는 그대로 남아 있습니다"
[ "$(snapshot "$small")" = "$before" ] || fail "the upgrade that ran out of space changed the installation"
no_stage_left "$work/small-upgrade"
"$small/uninstall" --keep-state || fail "uninstall after the full disk failed"
[ -z "$(ls -A "$work/small-upgrade")" ] || fail "the small file system is not empty: $(ls -A "$work/small-upgrade")"

refused_install "$old/install" "$work/small-first/deep/tarnwick" "새 파일을 준비하지 못했습니다" "아무것도 설치하지 않았습니다"
[ -z "$(ls -A "$work/small-first")" ] || fail "a failed first install left: $(ls -A "$work/small-first")"

# -- a target holding the user's own things, and a tampered inventory
mine="$HOME/apps"
mkdir -p "$mine/other-app/cache" "$mine/mnt-point"
echo "mine" > "$mine/profile_sha256"
echo "victim" > "$HOME/victim.txt"
"$old/install" --target "$mine" || fail "install beside the user's folders failed"
inventory="$mine/tarnwick-inventory.json"
original=$(cat "$inventory")
hash=$(sha256sum "$HOME/victim.txt" | cut -d' ' -f1)
with_entry() { printf '%s' "${original/\"files\":\{/\"files\":\{$1:\"$hash\",}" > "$inventory"; }
# Refused outright, nothing removed: a name leaving the folder, and a listed file that is a link.
before=$(snapshot "$mine")
with_entry '"../victim.txt"'
if out=$("$mine/uninstall" --keep-state 2>&1); then fail "an inventory naming ../victim.txt was accepted"; fi
echo "$out" | grep -q "INVENTORY_ENTRY_REFUSED" || fail "refusal not shown: $out"
printf '%s' "$original" > "$inventory"
[ "$(snapshot "$mine")" = "$before" ] || fail "a refused removal changed the installation"
mv "$mine/share/tarnwick.svg" "$scratch/svg"
ln -s "$HOME/victim.txt" "$mine/share/tarnwick.svg"
if out=$("$mine/uninstall" --keep-state 2>&1); then fail "a listed link was accepted"; fi
echo "$out" | grep -q "REPARSE_REFUSED" || fail "link refusal not shown: $out"
rm "$mine/share/tarnwick.svg"; mv "$scratch/svg" "$mine/share/tarnwick.svg"
[ -f "$apps/tarnwick.desktop" ] || fail "a refused removal took the desktop entry"
# Accepted names that a reader of the raw text would have taken for others.
with_entry '"x\"../victim.txt":"'"$hash"'","keep\n../victim.txt"'
"$mine/uninstall" --keep-state || fail "uninstall beside the user's folders failed"
[ "$(cat "$HOME/victim.txt")" = victim ] || fail "the file beside the installation was deleted"
[ "$(cat "$mine/profile_sha256")" = mine ] || fail "the user's file named profile_sha256 was deleted"
[ -d "$mine/other-app/cache" ] && [ -d "$mine/mnt-point" ] || fail "the user's empty folders were deleted"
left=$(cd "$mine" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
[ "$left" = "./mnt-point ./other-app ./other-app/cache ./profile_sha256 " ] || fail "left in the target: $left"

# -- folder names with the characters a desktop entry reserves
odd="$HOME/odd & | \"q\" \$HOME \\b \`t\` 'a';#/tarnwick"
"$old/install" --target "$odd" || fail "install into an odd folder failed"
[ -x "$odd/tarnwick" ] || fail "program not installed into the odd folder"
# Inside the quotes " ` $ \ get a backslash, and each backslash is doubled once more.
quoted_part='/odd & | \\"q\\" \\$HOME \\\\b \\`t\\` '
grep -qxF "Exec=\"$HOME$quoted_part'a';#/tarnwick/tarnwick\"" "$apps/tarnwick.desktop" ||
  fail "odd Exec: $(grep Exec "$apps/tarnwick.desktop")"
# The entry starts the installed program (its start ends at once on a relative user-local folder,
# with a message of its own that only the program writes).
out=$(LOCALAPPDATA=relative gio launch "$apps/tarnwick.desktop" 2>&1) || fail "gio could not start the entry: $out"
echo "$out" | grep -q "user-local log path unavailable" || fail "the entry did not start the program: $out"
"$odd/uninstall" --keep-state || fail "uninstall from the odd folder failed"
[ ! -e "$odd" ] || fail "odd installation folder left"
[ -d "$(dirname "$odd")" ] || fail "the folder above the installation folder went"
# A "%" is written "%%" (GLib's launcher looks the program up before it reads that code, so there
# only the text is checked).
percent="$HOME/100% sure/tarnwick"
"$old/install" --target "$percent" || fail "install into a folder with % failed"
grep -qxF "Exec=\"$HOME/100%% sure/tarnwick/tarnwick\"" "$apps/tarnwick.desktop" ||
  fail "Exec with %: $(grep Exec "$apps/tarnwick.desktop")"
"$percent/uninstall" --keep-state || fail "uninstall from the folder with % failed"

# -- a removal that stops part-way: the entry is gone first, and it can be run again
"$old/install" || fail "install before the part-way removal failed"
chmod a-w "$target/_internal/ui"
if out=$("$target/uninstall" --keep-state 2>&1); then fail "a removal that could not delete was reported as done"; fi
echo "$out" | grep -q "파일을 지우지 못했습니다" || fail "part-way removal not told: $out"
[ ! -e "$apps/tarnwick.desktop" ] || fail "desktop entry still there while files go"
[ -x "$target/tarnwick" ] && [ -f "$target/compatibility.json" ] && [ -x "$target/uninstall" ] ||
  fail "the files a second removal needs went first"
chmod u+w "$target/_internal/ui"
"$target/uninstall" --keep-state || fail "the second removal failed"
[ ! -e "$target" ] || fail "installation folder left after the second removal"
no_keeper_left

# A step that dies is a failure the user is told about, also when an earlier step passed: a build
# whose finalize step crashes (its program is a wrapper that ends itself with SIGSEGV there), into
# a folder of its own, which is left without an installation.
crash="$scratch/crash"
cp -a "$base" "$crash"
mv "$crash/payload/tarnwick" "$crash/payload/tarnwick.real"
cat > "$crash/payload/tarnwick" <<'WRAPPER'
#!/usr/bin/env bash
case " $* " in *" finalize-install "*) kill -SEGV $$ ;; esac
exec "$(dirname "$0")/tarnwick.real" "$@"
WRAPPER
chmod +x "$crash/payload/tarnwick"
"$make_inventory" "$crash/payload" "$version.9"
refused_install "$crash/install" "$scratch/crash-target" "설치 단계가 결과를 남기지 못하고 끝났습니다"
[ ! -e "$scratch/crash-target" ] || fail "a crashed first install left $(ls -A "$scratch/crash-target")"

# Local state and stored logins as a used installation has them, removed with the installation.
"$new/install" || fail "install before the full removal failed"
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
[ ! -e "$apps/tarnwick.desktop" ] || fail "desktop entry left"
no_keeper_left
echo "installer test passed as $(id -un) ($version.3 -> $version.7, refusals leave the installation whole, removal keeps what is not its own)"
