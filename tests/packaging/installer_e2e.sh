#!/usr/bin/env bash
# The installer for real, as a user without root: the archive the packaged build made is installed,
# upgraded, refused (a downgrade, a modified leftover, a full disk, a tampered inventory) and removed
# by a test user made for the purpose, while another user runs a process named `tarnwick`. Every
# failed step must leave the previous installation as it was; removal touches only the
# installation's own files and folders, never a link's target, and the desktop entry starts the
# installed program from a folder name with the characters a desktop entry reserves. An upgrade
# interrupted by a signal during its last step, or killed at each step of its file switch, leaves
# the previous installation or the new one whole (a later run settles a killed one), and the
# installer says which; archives and targets reached through links, a target in a folder the user
# cannot write, a FIFO in the payload and a removal without a secret service are handled. Homes,
# data folders and the temporary folder reached through links work for the installer and the
# program (window and capture, on a display of the test's own), and a link planted in TARNWICK's
# own folder is refused plainly; a killed run is settled only under the installation's lease (never
# under a running program, which does not start from a half-switched tree either); a full disk, a
# second installer, a refused transition and a start during maintenance are told in Korean; a
# garbled journal, a read-only installation, folders a finished upgrade emptied, stages of the
# earlier layout or of a folder that is gone, a settling run killed at each of its steps, stages
# planted with a FIFO, a journal without its folders or a bare marker, and the work folders of
# killed runs leave nothing that blocks, stays or is misnamed.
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
    for mp in "$work/small-first" "$work/small-upgrade" "$work/roomy" "$work/few-inodes"; do umount "$mp" 2>/dev/null || true; done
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
  # An installation folder an administrator made for the user, in a folder only root can write.
  mkdir -p "$work/opt/tarnwick"
  chown "$user:$user" "$work/opt/tarnwick"

  # Two small file systems: one too small for the program at all, one that holds one installation
  # but not a second copy beside it (the staged upgrade).
  payload_kb=$(tar -xzOf "$archive" --wildcards '*/payload/*' | wc -c | awk '{print int($1 / 1024) + 1}')
  mkdir -p "$work/small-first" "$work/small-upgrade"
  mount -t tmpfs -o "size=$((payload_kb / 2))k,mode=0755" tmpfs "$work/small-first"
  mount -t tmpfs -o "size=$((payload_kb * 3 / 2 + 256))k,mode=0755" tmpfs "$work/small-upgrade"
  # One that holds an installation and a staged upgrade (a test fills it while the upgrade runs),
  # and one with a few inodes (a test uses them up, as a full disk does).
  mkdir -p "$work/roomy" "$work/few-inodes"
  mount -t tmpfs -o "size=$((payload_kb * 3 + 1024))k,mode=0755" tmpfs "$work/roomy"
  mount -t tmpfs -o "size=1024k,nr_inodes=16,mode=0755" tmpfs "$work/few-inodes"
  chown "$user:$user" "$work/small-first" "$work/small-upgrade" "$work/roomy" "$work/few-inodes"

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
unset LOCALAPPDATA QZ_LOG_DIR DISPLAY
scratch="$HOME/scratch"
mkdir -p "$scratch"
fail() { echo "installer test: $*" >&2; exit 1; }
[ "$(id -u)" != 0 ] || fail "the user part runs as root"
# The temporary folder is a link to a folder of its own, for every run: the work folders go through
# it, and the folder must be empty when the test ends.
tmp_real="$HOME/tmp-real"
mkdir -p "$tmp_real"
ln -s "$tmp_real" "$HOME/tmp-link"
export TMPDIR="$HOME/tmp-link"

# Waits (at most $1 seconds) until the command in the remaining arguments succeeds.
wait_until() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 20; i++)); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}
# A display of the test's own (Xvfb), for the program's window, its capture and its AI helper.
Xvfb -displayfd 9 -nolisten tcp -screen 0 1280x800x24 9>"$scratch/display-number" >/dev/null 2>&1 &
wait_until 30 grep -q '^[0-9][0-9]*$' "$scratch/display-number" || fail "the test display did not start"
display=":$(cat "$scratch/display-number")"

# Every entry of a folder with its type, mode, link target and content digest.
snapshot() {
  (cd "$1" && find . -printf '%y %m %p -> %l\n' | LC_ALL=C sort &&
    find . -type f -exec sha256sum {} + | LC_ALL=C sort)
}
# Starts the window and the capture of the installation in $1 (no display is needed to be
# refused): both end with a failure status and say the text $2.
starts_refused() {
  local role status out
  for role in "" --capture; do
    status=0
    out=$("$1/tarnwick" $role 2>&1) || status=$?
    [ "$status" != 0 ] && echo "$out" | grep -qF -- "$2" ||
      fail "a start (${role:-window}) from $1 was not refused with \"$2\" (status $status): $out"
  done
}
# No process of ours whose command line holds the text is left (within 30 s), else the failure.
none_running() {
  for _ in $(seq 1 300); do
    local left=no
    for f in /proc/[0-9]*/cmdline; do
      tr '\0' ' ' 2>/dev/null < "$f" | grep -q -- "$1" && left=yes
    done
    [ "$left" = no ] && return 0
    sleep 0.1
  done
  fail "$2"
}
# No lease keeper of ours is left (it is released at the end of a removal).
no_keeper_left() { none_running "--maintenance-lease-keeper" "a lease keeper outlived the removal"; }
# No maintenance step or lease keeper of ours is running (a step outlives an installer killed
# while it ran).
no_step_left() { none_running "--maintenance" "a maintenance step did not end"; }

# Installs and expects a refusal whose output (kept in refused_out) holds each further argument.
refused_install() {
  local installer=$1 where=$2; shift 2
  if refused_out=$("$installer" --target "$where" 2>&1); then fail "install into $where was accepted: $refused_out"; fi
  for text in "$@"; do echo "$refused_out" | grep -qF -- "$text" || fail "refusal without \"$text\": $refused_out"; done
  if echo "$refused_out" | grep -q "설치했습니다"; then fail "a refused install told it installed: $refused_out"; fi
  no_keeper_left  # the refused installer's lease ends with it
}
no_stage_left() {
  local dir
  for dir in "$@"; do
    [ -d "$dir" ] || continue
    if ls -a "$dir" | grep -q '^\.tarnwick-install\.'; then fail "a staging folder was left in $dir"; fi
  done
}
tar -C "$scratch" -xzf "$tools/archive.tar.gz"
base=$(ls -d "$scratch"/tarnwick-*/ | head -1)
base=${base%/}
version=$(grep -o '"app_version":"[^"]*"' "$base/payload/tarnwick-inventory.json" | cut -d'"' -f4)

# Builds derived from the archive: an older one with files the newer one no longer has (one in a
# folder of its own), a newer one with a file the newest no longer has.
old="$scratch/old"; new="$scratch/new"; newest="$scratch/newest"
cp -a "$base" "$old"; cp -a "$base" "$new"; cp -a "$base" "$newest"
echo "notes of the older build" > "$old/payload/share/legacy-notes.txt"
mkdir -p "$old/payload/legacy"
echo "more notes of the older build" > "$old/payload/legacy/notes.txt"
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

# (Through the mv that counts the moves of the switch, for the kills below.)
hooks="$scratch/hooks"
mkdir -p "$hooks"
cat > "$hooks/mv" <<'HOOK'
#!/usr/bin/env bash
# mv as the installer's switch runs it: the moves into and out of its stage are counted in
# E2E_COUNT, and at move E2E_KILL_AT the installer (the parent) is killed with SIGKILL, before the
# move or after it (E2E_KILL_WHEN). (The stage itself renamed for its deletion is no such move.)
case "$*" in
  *.tarnwick-install-gone.*) exec /usr/bin/mv "$@" ;;
  *.tarnwick-install.*) ;;
  *) exec /usr/bin/mv "$@" ;;
esac
n=$(( $(cat "$E2E_COUNT" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$E2E_COUNT"
if [ "$n" = "${E2E_KILL_AT:-}" ]; then
  [ "$E2E_KILL_WHEN" = after ] && /usr/bin/mv "$@"
  kill -KILL "$PPID"
  exit 1
fi
exec /usr/bin/mv "$@"
HOOK
chmod +x "$hooks/mv"
PATH="$hooks:$PATH" E2E_COUNT="$scratch/moves" "$new/install" || fail "upgrade failed"
moves=$(cat "$scratch/moves")
[ "$moves" -gt 4 ] || fail "the upgrade's switch made $moves moves"
[ ! -e "$target/share/legacy-notes.txt" ] || fail "upgrade left the older build's file"
[ ! -e "$target/legacy" ] || fail "upgrade left the folder of the older build's file"
grep -q "\"app_version\":\"$version.7\"" "$target/tarnwick-inventory.json" || fail "inventory not the new one"
"$target/tarnwick" --b10-native-probe installation || fail "self-check after upgrade failed"
no_stage_left "$(dirname "$target")"

before=$(snapshot "$target")
refused_install "$old/install" "$target" "DOWNGRADE_REFUSED" "이전 설치는 그대로 남아 있습니다" \
  "\"$target/uninstall\"로 제거한 뒤"
[ "$(snapshot "$target")" = "$before" ] || fail "the refused downgrade changed the installation"
# A build that does not install over this version: refused, with what to do.
far="$scratch/far"
cp -a "$base" "$far"
printf '{"auth_guard_aware":true,"rpc_only":true,"schema_version":1,"supported_app_versions":["9.9.9"]}' \
  > "$far/payload/compatibility.json"
"$make_inventory" "$far/payload" 9.9.9
refused_install "$far/install" "$target" "TRANSITION_UNKNOWN" "이 버전으로 바로 올릴 수 없거나" \
  "\"$target/uninstall\"로 제거한 뒤" "이전 설치는 그대로 남아 있습니다"
[ "$(snapshot "$target")" = "$before" ] || fail "the refused transition changed the installation"
rm -rf "$far"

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
refused_install "$big/install" "$small" "새 파일을 준비하지 못했습니다" "디스크 공간이 부족합니다" \
  "이전 설치는 그대로 남아 있습니다"
echo "$refused_out" | grep -q '^tar: ' && fail "the full disk was told in tar's own lines: $refused_out"
[ "$(snapshot "$small")" = "$before" ] || fail "the upgrade that ran out of space changed the installation"
no_stage_left "$work/small-upgrade"
"$small/uninstall" --keep-state || fail "uninstall after the full disk failed"
[ -z "$(ls -A "$work/small-upgrade")" ] || fail "the small file system is not empty: $(ls -A "$work/small-upgrade")"

refused_install "$old/install" "$work/small-first/deep/tarnwick" "새 파일을 준비하지 못했습니다" "아무것도 설치하지 않았습니다"
[ -z "$(ls -A "$work/small-first")" ] || fail "a failed first install left: $(ls -A "$work/small-first")"
# A file system with no inode left: the folders cannot be made, and the user is told why.
few="$work/few-inodes"
for i in $(seq 1 64); do { : > "$few/used-$i"; } 2>/dev/null || break; done
refused_install "$old/install" "$few/deep/tarnwick" "설치 폴더를 만들 수 없습니다" "디스크 공간이 부족합니다" \
  "아무것도 설치하지 않았습니다"
echo "$refused_out" | grep -q "권한" && fail "a full disk was told as a missing right: $refused_out"
rm -f "$few"/used-*
[ -z "$(ls -A "$few")" ] || fail "the install into a full file system left: $(ls -A "$few")"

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

# -- an upgrade interrupted while its last step (finalize-install) runs, by a TERM or HUP to the
# installer, or an INT to its process group as a terminal's Ctrl+C sends, at several moments. The
# program is a wrapper that starts the signal and then runs the real one. Each ends with the new
# installation whole and the installer saying it installed, or with the previous one exactly as it
# was and the installer saying so; never with a previous installation it calls whole but is not.
template="$scratch/template/tarnwick"
"$old/install" --target "$template" || fail "install of the template failed"
template_before=$(snapshot "$template")
sig="$scratch/sig"
cp -a "$new" "$sig"
mv "$sig/payload/tarnwick" "$sig/payload/tarnwick.real"
cat > "$sig/payload/tarnwick" <<'WRAPPER'
#!/usr/bin/env bash
# At finalize-install: with E2E_FILL, that file first fills the disk; with E2E_SIGNAL, after E2E_AT
# seconds that signal to the installer (INT to its whole process group), or with KILL_AFTER the
# installer stopped now and killed once finalize has ended, so it takes no step after the commit;
# then the real program in this process, the installer's child.
case " $* " in *" finalize-install "*)
  [ -z "${E2E_FILL:-}" ] || head -c 4G /dev/zero > "$E2E_FILL" 2>/dev/null
  installer=$PPID
  case "${E2E_SIGNAL:-}" in
    '') ;;
    KILL_AFTER)
      kill -STOP "$installer"
      me=$$
      ( while [ -e "/proc/$me" ] && [ "$(cut -d' ' -f3 "/proc/$me/stat" 2>/dev/null)" != Z ]; do sleep 0.02; done
        kill -KILL "$installer" ) & ;;
    *)
      ( sleep "$E2E_AT"
        if [ "$E2E_SIGNAL" = INT ]; then kill -INT 0; else kill -"$E2E_SIGNAL" "$installer"; fi ) & ;;
  esac ;;
esac
exec "$(dirname "$0")/tarnwick.real" "$@"
WRAPPER
chmod +x "$sig/payload/tarnwick"
"$make_inventory" "$sig/payload" "$version.7"
# What an interrupted upgrade from the template's build to the new one left, against what the
# installer said.
upgraded_or_intact() {
  local where=$1 out=$2
  no_stage_left "$(dirname "$where")" "$where"
  if echo "$out" | grep -q "TARNWICK를 설치했"; then
    echo "$out" | grep -q "이전 설치는 그대로" && fail "told both outcomes: $out"
    grep -q "\"app_version\":\"$version.7\"" "$where/tarnwick-inventory.json" || fail "told installed, not the new inventory: $out"
    [ ! -e "$where/share/legacy-notes.txt" ] && [ ! -e "$where/legacy" ] || fail "told installed with the older build's leftover: $out"
  elif echo "$out" | grep -q "이전 설치는 그대로 남아 있습니다"; then
    [ "$(snapshot "$where")" = "$template_before" ] || fail "told the previous installation is whole, but it changed: $out"
  else
    fail "the interrupted upgrade told neither outcome: $out"
  fi
  "$where/tarnwick" --b10-native-probe installation || fail "the installation left is not whole: $out"
}
n=0
for signal_case in "TERM 0" "TERM 0.3" "HUP 0.2" "INT 0" "INT 0.15" "INT 0.4"; do
  read -r signal at <<< "$signal_case"
  n=$((n + 1))
  where="$scratch/signal-$n/tarnwick"
  mkdir -p "$(dirname "$where")"
  cp -a "$template" "$where"
  out=$(E2E_SIGNAL=$signal E2E_AT=$at setsid -w "$sig/install" --target "$where" 2>&1) || true
  no_step_left
  upgraded_or_intact "$where" "$out"
done

# -- an upgrade killed (SIGKILL) at each kind of step of its switch, and at its finalize, then run
# again: the next install or uninstall finds the stage, undoes the switch (or finishes it, once
# the new inventory is in) and removes it.
killed_upgrade() {  # the target, then E2E_KILL_AT and E2E_KILL_WHEN (or "finalize" and a delay or "after")
  local where=$1
  rm -f "$scratch/kill-count"
  # (Each in a shell of its own, whose note of the kill goes with the output.)
  if [ "$2" = finalize ] && [ "$3" = after ]; then
    (E2E_SIGNAL=KILL_AFTER setsid -w "$sig/install" --target "$where"; exit $?) >/dev/null 2>&1 &&
      fail "the installer killed after its finalize ended well"
  elif [ "$2" = finalize ]; then
    (E2E_SIGNAL=KILL E2E_AT=$3 setsid -w "$sig/install" --target "$where"; exit $?) >/dev/null 2>&1 || true
  else
    (PATH="$hooks:$PATH" E2E_COUNT="$scratch/kill-count" E2E_KILL_AT=$2 E2E_KILL_WHEN=$3 \
      "$new/install" --target "$where"; exit $?) >/dev/null 2>&1 && fail "the installer killed at move $2 ($3) ended well"
  fi
  no_step_left
  # A finalize quicker than the delay ends the run before the kill comes (or the kill finds its
  # stage already removed): then no stage is left and the upgrade is whole.
  if [ "$2" = finalize ] && [ "$3" != after ] && ! ls -a "$where" "$(dirname "$where")" | grep -q '^\.tarnwick-install\.'; then
    grep -q "\"app_version\":\"$version.7\"" "$where/tarnwick-inventory.json" || fail "no stage after a kill in finalize, and not upgraded"
    [ ! -e "$where/share/legacy-notes.txt" ] || fail "no stage after a kill in finalize, and the older build's leftover stayed"
    "$where/tarnwick" --b10-native-probe installation || fail "no stage after a kill in finalize, and the self-check failed"
    return 0
  fi
  ls -a "$where" "$(dirname "$where")" | grep -q '^\.tarnwick-install\.' || fail "no stage after a kill at $2 $3"
}
n=0
# (Move moves - 2 is the last file's: the program and the uninstaller are new, the leftovers not
# yet moved. "finalize after" is the installer's end right after the commit.)
for kill_case in "1 before install" "1 after uninstall" "2 after install" "$((moves / 2)) after uninstall" \
    "$moves before install" "$moves after install" "finalize 0 upgrade" "finalize 0.3 upgrade" \
    "finalize after upgrade" "finalize after uninstall" "$((moves - 2)) after running"; do
  read -r at when rerun <<< "$kill_case"
  n=$((n + 1))
  where="$scratch/killed-$n/tarnwick"
  mkdir -p "$(dirname "$where")"
  cp -a "$template" "$where"
  killed_upgrade "$where" "$at" "$when"
  case "$rerun" in
    install)  # the previous build again: the switch undone exactly, then the same files
      out=$("$old/install" --target "$where" 2>&1) || fail "install after a kill at move $at ($when) failed: $out"
      echo "$out" | grep -q "중단되었던 설치를 되돌렸습니다" || fail "the settled kill was not told: $out"
      [ "$(snapshot "$where")" = "$template_before" ] || fail "the kill at move $at ($when) was not undone exactly" ;;
    uninstall)
      out=$("$where/uninstall" --keep-state 2>&1) || fail "uninstall after a kill at move $at ($when) failed: $out"
      [ ! -e "$where" ] || { find "$where"; fail "uninstall after a kill at move $at ($when) left files"; } ;;
    upgrade)  # the new build: whether the killed finalize committed or not, it ends upgraded
      out=$("$new/install" --target "$where" 2>&1) || fail "upgrade after a kill in finalize ($when s) failed: $out"
      grep -q "\"app_version\":\"$version.7\"" "$where/tarnwick-inventory.json" || fail "not upgraded: $out"
      [ ! -e "$where/share/legacy-notes.txt" ] || fail "the older build's leftover stayed"
      [ ! -e "$where/legacy" ] || fail "the folder the older build's leftover left empty stayed ($when): $out"
      "$where/tarnwick" --b10-native-probe installation || fail "self-check after the settled kill failed" ;;
    running)  # nothing of TARNWICK starts from the half-switched tree, and a TARNWICK that runs from
      # it all the same (its AI helper, which takes no lease) keeps the next install from settling
      # the stage under it; once it ended, with a journal record garbled that proves nothing, the
      # install undoes what the others prove, keeps the previous file no record puts back aside,
      # names it, and installs
      tree_before=$(snapshot "$(dirname "$where")")
      starts_refused "$where" "./install을 다시 실행"
      [ "$(snapshot "$(dirname "$where")")" = "$tree_before" ] || fail "a refused start changed the tree"
      rm -f "$scratch/helper-in"
      mkfifo "$scratch/helper-in"
      DISPLAY=$display "$where/tarnwick" --drive-ai-helper < "$scratch/helper-in" > "$scratch/helper.out" 2>&1 &
      helper=$!
      exec {helper_in}> "$scratch/helper-in"
      runs_from_tree() { [ "$(readlink "/proc/$helper/exe")" = "$where/tarnwick" ]; }
      wait_until 30 runs_from_tree || fail "the AI helper did not run from the tree: $(cat "$scratch/helper.out")"
      out=$("$old/install" --target "$where" 2>&1) && fail "an install settled a stage under a running TARNWICK: $out"
      echo "$out" | grep -q "TARNWICK가 실행 중" || fail "the running TARNWICK was not told: $out"
      echo "$out" | grep -q "중단되었던 설치를" && fail "the stage was settled under a running TARNWICK: $out"
      runs_from_tree || fail "the AI helper ended while the install ran: $(cat "$scratch/helper.out")"
      [ "$(snapshot "$(dirname "$where")")" = "$tree_before" ] || fail "the refused install changed the tree"
      exec {helper_in}>&-
      wait "$helper" || true
      stage=$(ls -d "$(dirname "$where")"/.tarnwick-install.* | head -1)
      [ "$(head -c 5 "$stage/journal")" = file: ] || fail "the journal does not begin with a file step"
      printf 'fiXe:' | dd of="$stage/journal" bs=1 conv=notrunc status=none
      out=$("$old/install" --target "$where" 2>&1) || fail "install after a garbled journal failed: $out"
      echo "$out" | grep -q "중단되었던 설치를 되돌렸습니다" || fail "the settled kill was not told: $out"
      kept=$(ls -d "$(dirname "$where")"/.tarnwick-install-kept.* 2>/dev/null | head -1)
      [ -n "$kept" ] && echo "$out" | grep -qF "rm -rf -- '$kept'" || fail "the garbled journal's remainder was not named: $out"
      [ -n "$(find "$kept/old" -type f)" ] || fail "the previous file was not kept aside"
      [ "$(snapshot "$where")" = "$template_before" ] || fail "the install after a garbled journal did not restore the installation"
      rm -rf "$kept" ;;
  esac
  no_stage_left "$(dirname "$where")" "$where"
done

# -- an upgrade of a read-only installation stops at its first move and puts nothing back that it
# did not move (the previous inventory stays where it is): the installation stays as it was, with
# no stage left to block its removal
ro="$scratch/read-only/tarnwick"
mkdir -p "$(dirname "$ro")"
cp -a "$template" "$ro"
chmod -R a-w "$ro"
before=$(snapshot "$ro")
refused_install "$new/install" "$ro" "권한이 없어 쓸 수 없습니다" "이전 설치는 그대로 남아 있습니다"
echo "$refused_out" | grep -q "되돌리지 못했습니다" && fail "the read-only installation's roll-back failed: $refused_out"
[ "$(snapshot "$ro")" = "$before" ] || fail "the refused upgrade changed the read-only installation"
no_stage_left "$(dirname "$ro")" "$ro"
chmod -R u+w "$ro"
"$ro/uninstall" --keep-state || fail "uninstall of the installation that was read-only failed"

# -- a run that settles a killed upgrade's stage, killed itself (SIGKILL to its whole process group,
# as a power loss ends every process of the run) at each of its steps on that stage: before each
# rm, rmdir or mv that names it (under its own name or the one it is deleted under), and part-way
# through its deletion (its lock and half of its other files gone); once back (the upgrade killed
# at its second move), once forward (killed once its finalize committed). The next run settles or
# removes what is left, quietly: nothing of a stage stays, nothing is told of one but the settling
# itself, and the installation is the one the settling was heading for.
settle_hooks="$scratch/settle-hooks"
mkdir -p "$settle_hooks"
cat > "$settle_hooks/step" <<'HOOK'
#!/usr/bin/env bash
# rm, rmdir and mv as the installer runs them (each a link to this file): every one that names the
# stage whose name ends in ".$E2E_STAGE" is a step, its command line added to E2E_STEPS; at step
# E2E_KILL_AT the installer's whole process group is killed with SIGKILL, before the step, or with
# E2E_KILL_WHEN "part" (an rm -r) once the folder's lock and the first half of its other files
# (in name order) are gone.
tool=/usr/bin/${0##*/}
case "$*" in *.tarnwick-install*".$E2E_STAGE"*) ;; *) exec "$tool" "$@" ;; esac
echo "${0##*/} $*" >> "$E2E_STEPS"
if [ "$(wc -l < "$E2E_STEPS")" = "${E2E_KILL_AT:-}" ]; then
  if [ "${E2E_KILL_WHEN:-}" = part ]; then
    dir=${!#}
    /usr/bin/rm -f -- "$dir/lock"
    find "$dir" -type f | LC_ALL=C sort > "$E2E_STEPS.files"
    head -n "$(( $(wc -l < "$E2E_STEPS.files") / 2 ))" "$E2E_STEPS.files" |
      while IFS= read -r f; do /usr/bin/rm -f -- "$f"; done
  fi
  kill -KILL -- -"$(ps -o pgid= -p $$ | tr -d ' ')"
fi
exec "$tool" "$@"
HOOK
chmod +x "$settle_hooks/step"
for name in rm rmdir mv; do ln -s step "$settle_hooks/$name"; done
# Nothing of a stage is left beside or inside the installation in $1, and the output $2 of the run
# told of none.
nothing_of_a_stage() {
  local dir
  echo "$2" | grep -qE "준비 폴더|rm -rf" && fail "a run told of a stage: $2"
  for dir in "$(dirname "$1")" "$1"; do
    [ -d "$dir" ] || continue
    if ls -A "$dir" | grep -q '^\.tarnwick-install'; then
      fail "left in $dir: $(ls -A "$dir" | grep '^\.tarnwick-install')"
    fi
  done
}
n=0
for settle_case in "2 after old" "finalize after new"; do
  read -r at when build <<< "$settle_case"
  installer="$old/install"
  [ "$build" = new ] && installer="$new/install"
  kills=(counted)  # the settling run counted to its end first, then one killed at each of its steps
  for ((k = 0; k < ${#kills[@]}; k++)); do
    read -r kill_at kill_when <<< "${kills[k]}"
    n=$((n + 1))
    where="$scratch/settle-killed-$n/tarnwick"
    mkdir -p "$(dirname "$where")"
    cp -a "$template" "$where"
    killed_upgrade "$where" "$at" "$when"
    stage=$(find "$(dirname "$where")" -maxdepth 2 -name '.tarnwick-install.*' -print -quit)
    rm -f "$scratch/settle-steps"
    if [ "$kill_at" = counted ]; then
      out=$(PATH="$settle_hooks:$PATH" E2E_STAGE=${stage##*.} E2E_STEPS="$scratch/settle-steps" \
        "$installer" --target "$where" 2>&1) || fail "the settling run ($settle_case) failed: $out"
      echo "$out" | grep -qE "중단되었던 설치를 (되돌렸습니다|마무리했습니다)" || fail "the settling ($settle_case) was not told: $out"
      steps=$(wc -l < "$scratch/settle-steps")
      [ "$steps" -ge 2 ] || fail "the settling ($settle_case) took $steps steps: $(cat "$scratch/settle-steps")"
      for ((i = 1; i <= steps; i++)); do
        kills+=("$i before")
        sed -n "${i}p" "$scratch/settle-steps" | grep -qE '^rm -[a-z]*r' && kills+=("$i part")
      done
    else
      (PATH="$settle_hooks:$PATH" E2E_STAGE=${stage##*.} E2E_STEPS="$scratch/settle-steps" E2E_KILL_AT=$kill_at \
        E2E_KILL_WHEN=$kill_when setsid -w "$installer" --target "$where"; exit $?) >/dev/null 2>&1 &&
        fail "the settling run ($settle_case) killed at step $kill_at ($kill_when) ended well"
      no_step_left
      out=$("$installer" --target "$where" 2>&1) ||
        fail "the run after the settling ($settle_case) killed at step $kill_at ($kill_when) failed: $out"
    fi
    nothing_of_a_stage "$where" "$out"
    if [ "$build" = old ]; then
      [ "$(snapshot "$where")" = "$template_before" ] || fail "not the previous installation after the settling ($settle_case, step $kill_at $kill_when)"
    else
      grep -q "\"app_version\":\"$version.7\"" "$where/tarnwick-inventory.json" && [ ! -e "$where/share/legacy-notes.txt" ] ||
        fail "not upgraded after the settling ($settle_case, step $kill_at $kill_when)"
    fi
    "$where/tarnwick" --b10-native-probe installation || fail "the installation left by the settling is not whole ($settle_case, step $kill_at $kill_when)"
    rm -rf "$(dirname "$where")"
  done
done

# -- stages planted by the same user (a damaged disk or a half-copied folder leaves the same): a
# had_install that is a FIFO, a journal whose file step has no new/ to go back to, and a bare
# switching marker without its lock inside the installation folder. None holds up the install
# (the time limit only ends one that blocks) or the program's start after it; the first two are
# set aside under a name no run settles and told once, naming the stage, where it went and what to
# do, never as a matter of rights; the bare marker is settled at once, quietly.
# The window of the installation in $1, started without a display, goes past the installation's
# checks (it is not refused as half-installed) and ends where its window would be made.
starts_past_the_checks() {
  local out
  out=$(timeout 120 "$1/tarnwick" 2>&1) || true
  echo "$out" | grep -q "EDGECHROMIUM_REQUIRED" || fail "a start from $1 did not get past the installation's checks: $out"
}
for plant_case in fifo no-new bare; do
  where="$scratch/planted-$plant_case/tarnwick"
  mkdir -p "$(dirname "$where")"
  cp -a "$template" "$where"
  if [ "$plant_case" = bare ]; then
    planted="$where/.tarnwick-install.$plant_case"
    mkdir "$planted"
    : > "$planted/switching"
  else
    planted="$(dirname "$where")/.tarnwick-install.$plant_case"
    mkdir -p "$planted/old"
    : > "$planted/lock"
    : > "$planted/switching"
    printf '%s' "$where" > "$planted/target"
    if [ "$plant_case" = fifo ]; then  # (as a switch killed before its first step leaves it)
      mkdir "$planted/new"
      mkfifo "$planted/had_install"
    else
      printf 'file:share/tarnwick.svg\0' > "$planted/journal"
      printf yes > "$planted/had_install"
    fi
  fi
  status=0
  out=$(timeout -k 10 120 "$old/install" --target "$where" 2>&1) || status=$?
  [ "$status" != 124 ] && [ "$status" != 137 ] || fail "the install blocked on the planted stage ($plant_case): $out"
  [ "$status" = 0 ] || fail "the install beside the planted stage failed ($plant_case): $out"
  echo "$out" | grep -q "권한" && fail "the planted stage was told as a matter of rights ($plant_case): $out"
  kept="$(dirname "$planted")/.tarnwick-install-kept.$plant_case"
  if [ "$plant_case" = bare ]; then
    [ ! -e "$planted" ] && [ ! -e "$kept" ] || fail "the bare marker was not settled: $(ls -A "$where")"
    echo "$out" | grep -q "준비 폴더" && fail "the bare marker was told: $out"
  else
    [ -d "$kept" ] && [ ! -e "$planted" ] || fail "the planted stage was not set aside ($plant_case): $out"
    echo "$out" | grep -qF "$planted" && echo "$out" | grep -qF "rm -rf -- '$kept'" ||
      fail "the planted stage was not named with where it went ($plant_case): $out"
  fi
  [ "$(snapshot "$where")" = "$template_before" ] || fail "the install beside the planted stage did not leave the installation whole ($plant_case)"
  starts_past_the_checks "$where"
  out=$("$old/install" --target "$where" 2>&1) || fail "the install after the planted stage failed ($plant_case): $out"
  echo "$out" | grep -q "준비 폴더" && fail "the planted stage was told again ($plant_case): $out"
  no_stage_left "$(dirname "$where")" "$where"
  rm -rf "$(dirname "$where")"
done

# -- what earlier runs left beside an installation folder: a stage of the earlier installer (no
# journal, no lock, nothing moved out of the installation) and one naming a folder that is gone are
# removed; one of the earlier installer that holds previous files is set aside and told once, by
# what it holds; a stage of another installation that still exists stays
left="$scratch/leftovers"
mkdir -p "$left/sibling" "$left/.tarnwick-install.earlier/new/share" "$left/.tarnwick-install.earlier/old" \
  "$left/.tarnwick-install.gone/new" "$left/.tarnwick-install.other/new" "$left/.tarnwick-install.held/old/share"
echo staged > "$left/.tarnwick-install.earlier/new/share/tarnwick.svg"
echo previous > "$left/.tarnwick-install.held/old/share/tarnwick.svg"
touch -d '-2 minutes' "$left/.tarnwick-install.earlier" "$left/.tarnwick-install.held"
for stage_case in "gone $left/gone-folder" "other $left/sibling"; do
  read -r name named <<< "$stage_case"
  : > "$left/.tarnwick-install.$name/lock"
  : > "$left/.tarnwick-install.$name/switching"
  printf '%s' "$named" > "$left/.tarnwick-install.$name/target"
done
out=$("$old/install" --target "$left/tarnwick" 2>&1) || fail "install beside earlier runs' stages failed: $out"
[ ! -e "$left/.tarnwick-install.earlier" ] || fail "the earlier installer's stage was not removed"
[ -f "$left/.tarnwick-install-kept.held/old/share/tarnwick.svg" ] && [ ! -e "$left/.tarnwick-install.held" ] ||
  fail "the earlier installer's stage with a previous file was not set aside: $out"
echo "$out" | grep -qF "이전 파일 1개가 남은 설치 준비 폴더가 있습니다: $left/.tarnwick-install.held" &&
  echo "$out" | grep -qF "rm -rf -- '$left/.tarnwick-install-kept.held'" || fail "the set-aside stage was not told by what it holds: $out"
out=$("$old/install" --target "$left/tarnwick" 2>&1) || fail "the second install beside earlier runs' stages failed: $out"
echo "$out" | grep -q "준비 폴더" && fail "the set-aside stage was told again: $out"
[ ! -e "$left/.tarnwick-install.gone" ] || fail "the stage of a folder that is gone was not removed"
[ -d "$left/.tarnwick-install.other" ] || fail "the stage of another installation was removed"
"$left/tarnwick/uninstall" --keep-state || fail "uninstall beside earlier runs' stages failed"
rm -rf "$left"

# -- a disk that fills while the upgrade's finalize runs: told as a full disk, and the previous
# installation stays as it was
roomy="$work/roomy/tarnwick"
"$old/install" --target "$roomy" || fail "install into the roomy file system failed"
before=$(snapshot "$roomy")
if out=$(E2E_FILL="$work/roomy/filler" "$sig/install" --target "$roomy" 2>&1); then
  fail "an upgrade on a full disk was reported as done: $out"
fi
echo "$out" | grep -q "디스크 공간이 부족합니다" || fail "the full disk was not told as such: $out"
echo "$out" | grep -q "권한" && fail "the full disk was told as a missing right: $out"
echo "$out" | grep -q "이전 설치는 그대로 남아 있습니다" || fail "the full disk's refusal did not say what stayed: $out"
rm -f "$work/roomy/filler"
[ "$(snapshot "$roomy")" = "$before" ] || fail "the upgrade on a full disk changed the installation"
no_stage_left "$work/roomy"
"$roomy/uninstall" --keep-state || fail "uninstall after the full disk at finalize failed"

# -- a user-owned installation folder in a folder only root can write: the stage goes inside it,
# also for the run that settles one killed there
opt="$work/opt/tarnwick"
"$old/install" --target "$opt" || fail "install into the administrator-made folder failed"
no_stage_left "$opt"
killed_upgrade "$opt" "$((moves / 2))" after
"$new/install" --target "$opt" || fail "upgrade in the administrator-made folder after a kill failed"
grep -q "\"app_version\":\"$version.7\"" "$opt/tarnwick-inventory.json" || fail "the administrator-made folder not upgraded"
no_stage_left "$opt"
# Its removal, held after it took the lease (at the desktop entry): a second install or removal is
# told that another one runs, and the program's start (window and capture) is refused in Korean.
cat > "$hooks/rm" <<'HOOK'
#!/usr/bin/env bash
# rm as a removal runs it: with E2E_PAUSE, the removal of the desktop entry waits until that file
# exists (E2E_PAUSE.reached says it got there).
if [ -n "${E2E_PAUSE:-}" ]; then
  case "$*" in *tarnwick.desktop*)
    : > "$E2E_PAUSE.reached"
    for _ in $(seq 1 2400); do [ -e "$E2E_PAUSE" ] && break; sleep 0.05; done ;;
  esac
fi
exec /usr/bin/rm "$@"
HOOK
chmod +x "$hooks/rm"
PATH="$hooks:$PATH" E2E_PAUSE="$scratch/go" "$opt/uninstall" --keep-state > "$scratch/paused.out" 2>&1 &
paused=$!
wait_until 120 test -e "$scratch/go.reached" || fail "the removal did not reach its pause: $(cat "$scratch/paused.out")"
for second in "$new/install --target $opt" "$opt/uninstall --keep-state"; do
  if out=$($second 2>&1); then fail "$second ran beside a removal: $out"; fi
  echo "$out" | grep -q "다른 설치나 제거 작업이 이 설치 폴더에서 진행 중입니다" || fail "the other removal was not told ($second): $out"
  echo "$out" | grep -q "관리 창과 캡처" && fail "the other removal was told as a running program ($second): $out"
done
starts_refused "$opt" "TARNWICK 설치 또는 제거가 진행 중이어서 지금은 실행할 수 없습니다."
: > "$scratch/go"
wait "$paused" || fail "the paused removal failed: $(cat "$scratch/paused.out")"
rm -f "$hooks/rm" "$scratch/go" "$scratch/go.reached"
[ -d "$opt" ] && [ -z "$(ls -A "$opt")" ] || fail "left in the administrator-made folder: $(ls -A "$opt")"

# -- an archive unpacked in a download folder that is a link, into a target through a linked
# folder, and its removal started through that link
mkdir -p "$scratch/real-downloads" "$scratch/real-apps"
ln -s "$scratch/real-downloads" "$HOME/Downloads"
ln -s "$scratch/real-apps" "$HOME/linked-apps"
tar -C "$HOME/Downloads" -xzf "$tools/archive.tar.gz"
linked=$(ls -d "$HOME/Downloads"/tarnwick-*/ | head -1)
out=$("${linked%/}/install" --target "$HOME/linked-apps/tarnwick" 2>&1) ||
  fail "install from a linked download folder into a linked folder failed: $out"
"$scratch/real-apps/tarnwick/tarnwick" --b10-native-probe installation || fail "self-check of the linked install failed"
grep -qxF "Exec=\"$scratch/real-apps/tarnwick/tarnwick\"" "$apps/tarnwick.desktop" ||
  fail "linked Exec: $(grep Exec "$apps/tarnwick.desktop")"
out=$("$HOME/linked-apps/tarnwick/uninstall" --keep-state 2>&1) || fail "uninstall through the link failed: $out"
[ ! -e "$scratch/real-apps/tarnwick" ] || fail "the linked installation was not removed"
[ -L "$HOME/linked-apps" ] && [ -d "$scratch/real-apps" ] || fail "the link or the folder it leads to went"

# -- homes reached through links (HOME, XDG_DATA_HOME, ~/.local/share; the temporary folder is one
# throughout): the user's base folder is taken physically, so the installer, the program's start
# (a capture started by hand, which opens the window for the sign-in as no one is signed in) and the
# removal work, and the program's files are in the real folder, gone again after the removal.
# The capture of the installation in $1, with the environment command in the rest: it boots, ends
# with status 0 and leaves its log in the data folder $2; the window it opens comes up (it makes its
# web view's folder there) and is ended.
program_starts() {
  local where=$1 data=$2 status=0 pid
  shift 2
  "$@" DISPLAY="$display" timeout 60 "$where/tarnwick" --capture > "$scratch/capture.out" 2>&1 || status=$?
  [ "$status" = 0 ] || fail "the capture started by hand ended with $status: $(cat "$scratch/capture.out")"
  ls "$data/TARNWICK/logs" | grep -q '_capture_' || fail "the capture left no log in $data/TARNWICK/logs"
  wait_until 60 test -d "$data/TARNWICK/webview" ||
    fail "the window did not come up in $data: $(cat "$scratch/capture.out")"
  ls "$data/TARNWICK/logs" | grep -q '_ui_' || fail "the window left no log in $data/TARNWICK/logs"
  for pid in $(programs_of "$where"); do end_window "$pid"; done
}
# The processes running the program of the installation in $1.
programs_of() {
  local f
  for f in /proc/[0-9]*/exe; do
    [ "$(readlink "$f" 2>/dev/null)" = "$1/tarnwick" ] && { f=${f#/proc/}; echo "${f%/exe}"; }
  done
  return 0
}
# Ends a window the test started (or one a capture opened): asked to close (TERM), killed when it
# has not ended in 20 s.
end_window() {
  local pid=$1
  window_gone() { [ ! -e "/proc/$pid" ] || grep -q '^[0-9]* ([^)]*) Z' "/proc/$pid/stat" 2>/dev/null; }
  kill -TERM "$pid" 2>/dev/null || true
  wait_until 20 window_gone || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
homes="$scratch/homes"
mkdir -p "$homes/real-home/.local/share" "$homes/real-data" "$homes/own-home/.local" "$homes/real-share"
ln -s "$homes/real-home" "$homes/linked-home"
ln -s "$homes/real-data" "$homes/linked-data"
ln -s "$homes/real-share" "$homes/own-home/.local/share"
for home_case in "HOME $homes/linked-home - $homes/real-home/.local/share" \
    "XDG_DATA_HOME $HOME $homes/linked-data $homes/real-data" \
    "share $homes/own-home - $homes/real-share"; do
  read -r name home data real <<< "$home_case"
  if [ "$data" = - ]; then as_user=(env -u XDG_DATA_HOME HOME="$home"); else as_user=(env HOME="$home" XDG_DATA_HOME="$data"); fi
  where="$home/.local/lib/tarnwick-$name"
  out=$("${as_user[@]}" "$old/install" --target "$where" 2>&1) || fail "install with a linked $name failed: $out"
  where=$(realpath "$where")
  program_starts "$where" "$real" "${as_user[@]}"
  [ -d "$real/TARNWICK/webview" ] || fail "the program's files are not in the real folder ($name)"
  out=$("${as_user[@]}" "$where/uninstall" 2>&1) || fail "uninstall with a linked $name failed: $out"
  [ ! -e "$where" ] || fail "uninstall with a linked $name left the installation"
  [ ! -e "$real/TARNWICK/webview" ] || fail "uninstall with a linked $name left the web view's folder"
done
rm -rf "$homes"

# -- a FIFO in place of a payload file: refused at once, nothing installed
fifo="$scratch/fifo"
cp -a "$base" "$fifo"
rm "$fifo/payload/share/tarnwick.svg"
mkfifo "$fifo/payload/share/tarnwick.svg"
status=0
out=$(timeout 120 "$fifo/install" --target "$scratch/fifo-target" 2>&1) || status=$?
[ "$status" != 124 ] || fail "the install blocked on a FIFO in the payload"
[ "$status" != 0 ] || fail "a payload with a FIFO was installed"
echo "$out" | grep -q "PAYLOAD_HASH_MISMATCH" || fail "the FIFO's refusal not told: $out"
echo "$out" | grep -q "아무것도 설치하지 않았습니다" || fail "the FIFO's refusal did not say nothing was installed: $out"
[ ! -e "$scratch/fifo-target" ] || fail "the refused FIFO install left its folder"
no_keeper_left

# Local state and stored logins as a used installation has them, removed with the installation.
"$new/install" || fail "install before the full removal failed"
# A link planted at TARNWICK's own folder, then at its web view's: the start, an install and the
# removal refuse, say where the link is, and write nothing behind it.
elsewhere="$scratch/elsewhere"
mkdir -p "$elsewhere"
rm -rf "$userlocal"
ln -s "$elsewhere" "$userlocal"
starts_refused "$target" "심볼릭 링크가 있어 쓰지 않았습니다: $userlocal"
refused_install "$new/install" "$target" "심볼릭 링크가 있어 쓰지 않았습니다: $userlocal" "이전 설치는 그대로 남아 있습니다"
if out=$("$target/uninstall" --keep-state 2>&1); then fail "a removal through a planted link was accepted: $out"; fi
echo "$out" | grep -qF "심볼릭 링크가 있어 쓰지 않았습니다: $userlocal" || fail "the removal did not name the planted link: $out"
[ -z "$(ls -A "$elsewhere")" ] || fail "something was written behind the planted link: $(ls -A "$elsewhere")"
rm "$userlocal"
mkdir -p "$userlocal"
ln -s "$elsewhere" "$userlocal/webview"
DISPLAY="$display" "$target/tarnwick" > "$scratch/window.out" 2>&1 &
window=$!
told() { grep -qF "심볼릭 링크가 있어 쓰지 않았습니다: $userlocal/webview" "$scratch/window.out" || ! kill -0 "$window" 2>/dev/null; }
wait_until 60 told
grep -qF "심볼릭 링크가 있어 쓰지 않았습니다: $userlocal/webview" "$scratch/window.out" ||
  fail "the window did not name the link at its web view's folder: $(cat "$scratch/window.out")"
end_window "$window"  # (its box waits for the user)
# (A removal that keeps the local state does not touch the web view's folder: this one clears it.)
if out=$("$target/uninstall" 2>&1); then fail "a removal through a link at webview was accepted: $out"; fi
echo "$out" | grep -qF "심볼릭 링크가 있어 아무것도 지우거나 덮어쓰지 않았습니다: $userlocal/webview" ||
  fail "the removal did not name the link at webview: $out"
[ -x "$target/tarnwick" ] && [ -z "$(ls -A "$elsewhere")" ] || fail "the refused removal took files or wrote behind the link"
rm "$userlocal/webview"
# Without a secret service (no session bus) the stored logins cannot be deleted: the removal stops
# before any installed file goes and says what the user can do.
if out=$(env -u DBUS_SESSION_BUS_ADDRESS "$target/uninstall" 2>&1); then
  fail "a removal without a secret service was reported as done: $out"
fi
echo "$out" | grep -q "LOCAL_STATE_CLEANUP_INCOMPLETE" || fail "no-bus refusal code not shown: $out"
echo "$out" | grep -qF -- "--keep-state" && echo "$out" | grep -q "키링" || fail "no-bus refusal without what to do: $out"
[ -x "$target/tarnwick" ] && [ -f "$apps/tarnwick.desktop" ] || fail "the refused removal took installed files"
no_keeper_left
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
# The work folders of every run, killed ones included, are gone from the temporary folder.
[ -z "$(ls -A "$tmp_real")" ] || fail "left in the temporary folder: $(ls -A "$tmp_real")"
echo "installer test passed as $(id -un) ($version.3 -> $version.7, refusals leave the installation whole, removal keeps what is not its own)"
