#!/usr/bin/env bash
# make package's configuration and the update key: without a key, or with a key
# whose secret half is in this repository, it fails and says why; with a fresh
# key pair (minisign -G -W) the tree's program trusts that key and not the
# development one. Configure-level: the release program itself is not built (too
# slow for make test), only the object that holds the key.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/orvane-release-key-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
step() { echo "== $*"; }

tree="$tmp/tree"
package() {
  env -u ORVANE_UPDATER_PUBKEY -u ORVANE_UPDATER_PUBKEY_FILE ORVANE_PACKAGE_DIR="$tree" "$@" \
    "$repo/scripts/package" --configure-only
}
dev_key="$(base64 -w0 "$repo/host/tests/update/dev-update-key.pub")"

# A refusal: the script fails, says the expected words on standard error, and
# leaves no configured tree behind to build from.
expect_refusal() {
  local name="$1" words="$2"
  shift 2
  local status=0
  package "$@" >"$tmp/out" 2>"$tmp/err" || status=$?
  if [ "$status" -eq 0 ]; then
    fail "$name: the configuration succeeded"
  # cmake wraps its messages: compare the text as one line.
  elif ! sed 's/^package: //' "$tmp/err" | tr -s ' \n' '  ' | grep -qF "$words"; then
    fail "$name: the message lacks '$words':
$(cat "$tmp/err")"
  fi
  [ ! -f "$tree/build.ninja" ] || fail "$name: a build tree was generated"
  rm -rf "$tree"
}

step "refusals"
expect_refusal "no key" "A release build needs the release update key"
expect_refusal "the development key" "its secret half is in this repository" ORVANE_UPDATER_PUBKEY="$dev_key"
expect_refusal "the development key as a file" "its secret half is in this repository" \
  ORVANE_UPDATER_PUBKEY_FILE="$repo/host/tests/update/dev-update-key.pub"
expect_refusal "the other test key" "its secret half is in this repository" \
  ORVANE_UPDATER_PUBKEY_FILE="$repo/host/tests/update/other-key.pub"
expect_refusal "not a key" "The updater public key is unusable" ORVANE_UPDATER_PUBKEY="bm90IGEga2V5Cg=="

step "a fresh release key"
(cd "$tmp" && minisign -G -W -f -p release.pub -s release.key >/dev/null)
release_key="$(base64 -w0 "$tmp/release.pub")"
release_id="$(sed -n 's/^untrusted comment: minisign public key //p' "$tmp/release.pub")"
# minisign writes the id without leading zeros; the configuration names it with
# all 16 digits (one key in 16 starts with a zero).
while [ "${#release_id}" -lt 16 ]; do release_id="0$release_id"; done
for form in value file; do
  rm -rf "$tree"
  if [ "$form" = value ]; then
    out="$(package ORVANE_UPDATER_PUBKEY="$release_key" 2>&1)" || { fail "key as a value: $out"; continue; }
  else
    out="$(package ORVANE_UPDATER_PUBKEY_FILE="$tmp/release.pub" 2>&1)" || { fail "key as a file: $out"; continue; }
  fi
  grep -qF "release build; updates must be signed by minisign key $release_id" <<<"$out" ||
    fail "key as a $form: the configuration does not name key $release_id: $out"
  cmp -s "$tree/host/trusted-update-key.pub" "$tmp/release.pub" ||
    fail "key as a $form: the tree's trusted key file is not the release key"
done

step "a key file with CRLF line ends (as a Windows editor saves it)"
sed 's/$/\r/' "$tmp/release.pub" >"$tmp/release-crlf.pub"
rm -rf "$tree"
if out="$(package ORVANE_UPDATER_PUBKEY_FILE="$tmp/release-crlf.pub" 2>&1)"; then
  grep -qF "release build; updates must be signed by minisign key $release_id" <<<"$out" ||
    fail "CRLF key file: the configuration does not name key $release_id: $out"
  cmp -s "$tree/host/trusted-update-key.pub" "$tmp/release.pub" ||
    fail "CRLF key file: the trusted key file is not the key with LF line ends"
  crlf_value="$(base64 -w0 "$tmp/release-crlf.pub")"
  rm -rf "$tree"
  package ORVANE_UPDATER_PUBKEY="$crlf_value" ORVANE_UPDATER_PUBKEY_FILE="$tmp/release.pub" >"$tmp/both" 2>&1 ||
    fail "the same key given both ways, once with CRLF: $(cat "$tmp/both")"
else
  fail "a CRLF key file is refused: $out"
fi
# The tree the next step builds from is configured with the CRLF file: the
# program must hold the key as minisign wrote it (LF), like the checks below ask.
rm -rf "$tree"
package ORVANE_UPDATER_PUBKEY_FILE="$tmp/release-crlf.pub" >"$tmp/crlf" 2>&1 || fail "CRLF key file: $(cat "$tmp/crlf")"

step "the program's key (the compiled configuration)"
# A development server given to a release is dropped, with a warning.
cmake "$tree" -DORVANE_DEV_SERVER_URL=http://127.0.0.1:5173/ >"$tmp/reconf" 2>&1 || fail "reconfigure: $(cat "$tmp/reconf")"
grep -q "ORVANE_DEV_SERVER_URL is ignored in a release build" "$tmp/reconf" ||
  fail "no warning that the development server is ignored"
obj="host/CMakeFiles/orvane_host_core.dir/src/config.cpp.o"
cmake --build "$tree" --target "$obj" >"$tmp/build" 2>&1 || fail "building $obj: $(cat "$tmp/build")"
if [ -f "$tree/$obj" ]; then
  grep -qaF "$release_key" "$tree/$obj" || fail "the compiled configuration does not hold the release key"
  ! grep -qaF "$dev_key" "$tree/$obj" || fail "the compiled configuration holds the development key"
  ! grep -qaF "127.0.0.1:5173" "$tree/$obj" || fail "the compiled configuration holds the development server"
fi

step "every build is a release unless it says it is a test build"
# The host's own configuration, as a developer or a preset would run it: any
# build type without ORVANE_TEST_BUILD wants the release key.
plain="$tmp/plain"
for type in RelWithDebInfo Debug Release; do
  rm -rf "$plain"
  status=0
  env -u ORVANE_UPDATER_PUBKEY -u ORVANE_UPDATER_PUBKEY_FILE cmake -S "$repo" -B "$plain" -G Ninja \
    -DCMAKE_BUILD_TYPE="$type" -DORVANE_BUILD_DISPATCH=OFF -DORVANE_BUILD_BENCH=OFF -DORVANE_SANITIZE=OFF \
    -DORVANE_UI_DIST="$tmp/no-ui" >"$tmp/plain.log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    fail "a $type build without ORVANE_TEST_BUILD configured without the release key"
  elif ! tr -s ' \n' '  ' <"$tmp/plain.log" | grep -qF "A release build needs the release update key"; then
    fail "a $type build without a key fails for another reason: $(tail -20 "$tmp/plain.log")"
  fi
done
rm -rf "$plain"
env -u ORVANE_UPDATER_PUBKEY -u ORVANE_UPDATER_PUBKEY_FILE cmake -S "$repo" -B "$plain" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TEST_BUILD=ON -DORVANE_BUILD_DISPATCH=OFF -DORVANE_BUILD_BENCH=OFF \
  -DORVANE_SANITIZE=OFF -DORVANE_UI_DIST="$tmp/no-ui" >"$tmp/plain.log" 2>&1 ||
  fail "a test build does not configure: $(tail -20 "$tmp/plain.log")"
grep -q "Orvane host: test build; updates must be signed by minisign key" "$tmp/plain.log" ||
  fail "a test build does not say it is one"
# scripts/build, behind make test and make run, says what it makes.
grep -q "DORVANE_TEST_BUILD=ON" "$repo/scripts/build" || fail "scripts/build does not configure a test build"
grep -q "TEST build" "$repo/scripts/build" || fail "scripts/build does not say it makes a test build"

((failures == 0)) || { echo "$failures check(s) failed" >&2; exit 1; }
echo "release key test: ok"
