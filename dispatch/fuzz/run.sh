#!/usr/bin/env bash
# Builds the message fuzzer with clang's libFuzzer and sanitizers, then runs it.
#   dispatch/fuzz/run.sh [seconds]      (default 60)
#   dispatch/fuzz/run.sh build          build only
# Build output and the growing corpus go to build-fuzz/ at the repository root
# (ORVANE_FUZZ_DIR overrides); the seed corpus in dispatch/fuzz/corpus is read only.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${1:-60}"
out="${ORVANE_FUZZ_DIR:-$root/build-fuzz}"
mkdir -p "$out/corpus" "$out/artifacts"

cxx="${CXX_FUZZ:-clang++-14}"
bin="$out/fuzz_messages"
src=(
  "$here/fuzz_messages.cpp"
  "$root/dispatch/src/core/protocol.cpp" "$root/dispatch/src/core/channel_plan.cpp"
  "$root/dispatch/src/core/radio_hub.cpp" "$root/dispatch/src/core/updates.cpp"
  "$root/dispatch/src/server/http_util.cpp"
)
# Rebuild only when a source is newer than the binary.
rebuild=0
[ -x "$bin" ] || rebuild=1
for f in "${src[@]}" "$root"/dispatch/src/core/*.hpp "$root"/dispatch/src/server/http_util.hpp; do
  [ "$f" -nt "$bin" ] && rebuild=1
done
if ((rebuild)); then
  echo "fuzz: building $bin"
  "$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$root/dispatch/src" "${src[@]}" -o "$bin.tmp"
  mv "$bin.tmp" "$bin"
fi
[ "$seconds" = build ] && exit 0
echo "fuzz: running for $seconds s"
exec "$bin" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=1024 \
  -dict="$here/messages.dict" -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$out/corpus" "$here/corpus"
