#!/usr/bin/env bash
# Builds the updater's parser fuzzer with clang's libFuzzer and sanitizers, then runs it.
#   host/fuzz/update_fuzz.sh [seconds]      (default 60)
#   host/fuzz/update_fuzz.sh build          build only
# Output and the growing corpus go to build-fuzz/update at the repository root
# (ORVANE_FUZZ_DIR overrides); the seed corpus in host/fuzz/update_corpus is read only.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${1:-60}"
out="${ORVANE_FUZZ_DIR:-$root/build-fuzz/update}"
mkdir -p "$out/corpus" "$out/artifacts"

cxx="${CXX_FUZZ:-clang++-14}"
bin="$out/fuzz_update"
src=("$here/update_fuzz.cpp" "$root/host/src/update/minisign.cpp" "$root/host/src/update/manifest.cpp"
  "$root/host/src/update/version_order.cpp")
rebuild=0
[ -x "$bin" ] || rebuild=1
for f in "${src[@]}" "$root"/host/src/update/*.h; do
  [ "$f" -nt "$bin" ] && rebuild=1
done
if ((rebuild)); then
  echo "fuzz: building $bin"
  # shellcheck disable=SC2046
  "$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$root/host/src" $(pkg-config --cflags libsodium) "${src[@]}" $(pkg-config --libs libsodium) -o "$bin.tmp"
  mv "$bin.tmp" "$bin"
fi
[ "$seconds" = build ] && exit 0
echo "fuzz: running for $seconds s"
exec "$bin" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=1024 \
  -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$out/corpus" "$here/update_corpus"
