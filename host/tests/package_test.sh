#!/usr/bin/env bash
# The Debian package as a user receives it: made with cpack from a built tree,
# unpacked into a scratch root (nothing is installed on this machine), its files
# and control fields checked, and the unpacked program started on the display.
#
# Usage (under scripts/with-display): package_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
repo="$(cd "$(dirname "$0")/../.." && pwd)"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/orvane-package-XXXXXX")"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
fatal() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

# What the program says about itself: the header the build generates from the project's version.
identity_file="$build/host/generated/version.h"
identity() { sed -n "s/^inline constexpr std::string_view $1 = \"\(.*\)\";\$/\1/p" "$identity_file"; }
product_name="$(identity product_name)"
version="$(identity version)"
[ -n "$product_name" ] && [ -n "$version" ] || fatal "cannot read the product name and version from $identity_file"

step "cpack"
cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fatal "cpack failed"; }
shopt -s nullglob
debs=("$tmp"/out/*.deb)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] || fatal "expected one .deb, found ${#debs[@]}: ${debs[*]}"
deb="${debs[0]}"
echo "$(basename "$deb"), $(du -k "$deb" | cut -f1) KiB"

step "control fields"
field() { dpkg-deb -f "$deb" "$1"; }
while IFS='|' read -r name pattern; do
  value="$(field "$name")"
  [[ "$value" =~ $pattern ]] || fail "field $name is '$value', expected to match /$pattern/"
done <<EOF
Package|^orvane-radio\$
Version|^${version//./\\.}\$
Architecture|^$(dpkg --print-architecture)\$
Depends|(^|, )libqt6webenginecore6( |,|\$)
Depends|(^|, )libqt6webenginewidgets6( |,|\$)
Depends|(^|, )libc6( |,|\$)
Maintainer|^.+ <[^@ ]+@[^@ ]+>\$
Homepage|^https://
Description|.
EOF
echo "Depends: $(field Depends)"

step "contents"
# Exactly the program, its desktop entry and its icons: nothing else of the tree
# (test tools, the reference service) may ride along. Owned by root, usual modes.
expected="$(LC_ALL=C sort <<'END'
-rwxr-xr-x root/root ./usr/bin/orvane-radio
-rw-r--r-- root/root ./usr/share/applications/orvane-radio.desktop
-rw-r--r-- root/root ./usr/share/icons/hicolor/32x32/apps/orvane-radio.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128/apps/orvane-radio.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/orvane-radio.png
END
)"
actual="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort)"
[ "$actual" = "$expected" ] || fail "package contents differ:
$(diff <(echo "$expected") <(echo "$actual") || true)"

root="$tmp/root"
dpkg-deb -x "$deb" "$root"

step "desktop entry"
desktop="$root/usr/share/applications/orvane-radio.desktop"
if [ -f "$desktop" ]; then
  if command -v desktop-file-validate >/dev/null; then
    report="$(desktop-file-validate "$desktop" 2>&1)" || fail "desktop-file-validate: $report"
    if grep -Eq "(error|warning):" <<<"$report"; then fail "desktop-file-validate: $report"; fi
  else
    fail "desktop-file-validate is missing (Debian package desktop-file-utils)"
  fi
  entry() { sed -n "s/^$1=//p" "$desktop"; }
  [ "$(entry Name)" = "$product_name" ] || fail "desktop Name is '$(entry Name)', expected '$product_name'"
  [ "$(entry Terminal)" = "false" ] || fail "desktop entry does not say Terminal=false"
  [ "$(entry Type)" = "Application" ] || fail "desktop Type is '$(entry Type)'"
  exec_prog="$(entry Exec | cut -d' ' -f1)"
  case "$exec_prog" in
    /*) exec_path="$root$exec_prog" ;;
    *) exec_path="$root/usr/bin/$exec_prog" ;;
  esac
  [ -x "$exec_path" ] && [ -f "$exec_path" ] || fail "desktop Exec '$exec_prog' is not a program in the package"
  icon="$(entry Icon)"
  for size in 32 128 256; do
    png="$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png"
    if [ ! -f "$png" ]; then
      fail "desktop Icon '$icon' has no ${size}x${size} image in the package"
    elif [ "$(identify -format '%m %wx%h' "$png")" != "PNG ${size}x${size}" ]; then
      fail "$png is $(identify -format '%m %wx%h' "$png"), expected PNG ${size}x${size}"
    fi
  done
else
  fail "no desktop entry at /usr/share/applications/orvane-radio.desktop"
fi

step "dependencies resolvable (apt-get --simulate)"
# Offline: a simulation reads the local package lists and installs nothing.
if sim="$(apt-get install --simulate --no-install-recommends "$deb" 2>&1)"; then
  grep -q "^Inst orvane-radio " <<<"$sim" || fail "apt-get --simulate would not install the package: $sim"
else
  fail "apt-get --simulate cannot install the package: $sim"
fi

((failures == 0)) || fatal "$failures check(s) failed; not starting the program"

step "the unpacked program starts and ends on SIGTERM"
bin="$root/usr/bin/orvane-radio"
home="$tmp/home"
mkdir -p "$home"
env -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_CONFIG_HOME="$home/.config" \
  XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  "$bin" >"$tmp/stdout.log" 2>"$tmp/stderr.log" &
pid=$!

# The overlay is the 240x620 window named after the product (the tray icon
# shares the name).
overlay=""
for _ in $(seq 1 600); do
  kill -0 "$pid" 2>/dev/null || { cat "$tmp/stderr.log" >&2; fatal "the program exited during start-up"; }
  for id in $(xdotool search --all --pid "$pid" --name "^${product_name}\$" 2>/dev/null || true); do
    if xdotool getwindowgeometry "$id" 2>/dev/null | grep -q "Geometry: 240x620"; then overlay="$id"; fi
  done
  [ -n "$overlay" ] && break
  sleep 0.1
done
[ -n "$overlay" ] || { cat "$tmp/stderr.log" >&2; fatal "no overlay window within 60 s"; }
echo "overlay window $overlay"

# Every helper process the web engine started, to see that none outlives the program.
descendants() {
  local p
  for p in $(pgrep -P "$1" || true); do
    echo "$p"
    descendants "$p"
  done
}
helpers="$(descendants "$pid")"
[ -n "$helpers" ] || fail "the program started no web engine processes"

kill -TERM "$pid"
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  fatal "the program is still running 10 s after SIGTERM"
fi
status=0
wait "$pid" || status=$?
pid=""
# The program quits on SIGTERM the way its Quit does (status 0); 143 would mean
# the signal killed it unsaved, anything else a crash on the way out.
case "$status" in
  0) ;;
  *)
    cat "$tmp/stderr.log" >&2
    fail "exit status $status after SIGTERM"
    ;;
esac
left=""
for _ in $(seq 1 50); do
  left=""
  for h in $helpers; do kill -0 "$h" 2>/dev/null && left+=" $h"; done
  [ -z "$left" ] && break
  sleep 0.1
done
[ -z "$left" ] || fail "web engine processes still running 5 s after the program ended:$left"

((failures == 0)) || fatal "$failures check(s) failed"
echo "package test: ok"
