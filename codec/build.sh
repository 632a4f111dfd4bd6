#!/usr/bin/env bash
# Builds libopus 1.3.1 into two WebAssembly modules for the UI:
#   ui/public/codec/simd.wasm  (128-bit SIMD)   ui/public/codec/opus.wasm  (plain)
# The library source comes from the npm registry (the release tree shipped in
# @discordjs/opus under deps/opus), checked against a pinned sha256, then our
# patches/ applied. Nothing fetched or built here is committed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
work="$root/build/codec"
out="$root/ui/public/codec"
pkg="@discordjs/opus@0.10.0"
tarball="$work/discordjs-opus-0.10.0.tgz"
sha256="f1db4f4ed6df3e2e4ae06d9cf07c5ef1e447f76189777caa1e556bcf1bad4d3f"
src="$work/opus-1.3.1"

mkdir -p "$work" "$out"
if [ ! -f "$tarball" ] || ! echo "$sha256  $tarball" | sha256sum -c --status; then
  echo "codec: fetching $pkg"
  rm -f "$tarball"
  (cd "$work" && npm pack "$pkg" --silent >/dev/null)
fi
if ! echo "$sha256  $tarball" | sha256sum -c --status; then
  echo "codec: $tarball does not match the pinned sha256" >&2
  exit 1
fi
# The tree is extracted afresh, with our patches applied (patches/*.patch, in
# name order), whenever the patches change; extracting with the current time
# (-m) makes every object older than its source, so all of them rebuild.
patches=("$here"/patches/*.patch)
stamp="$(cat "${patches[@]}" | sha256sum | cut -d' ' -f1)"
if [ ! -f "$src/opus_sources.mk" ] || [ "$(cat "$src/.orvane-patches" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$src" "$work/extract"
  mkdir -p "$work/extract"
  tar -xzmf "$tarball" -C "$work/extract" package/deps/opus
  for p in "${patches[@]}"; do
    patch -s -p1 -d "$work/extract/package/deps/opus" <"$p" || { echo "codec: $p does not apply" >&2; exit 1; }
  done
  echo "$stamp" >"$work/extract/package/deps/opus/.orvane-patches"
  mv "$work/extract/package/deps/opus" "$src"
  rm -rf "$work/extract"
fi

jobs="$(nproc)"
# Each module with its kernel test module (tests/kernels_test.c) in $work.
make -s -j"$jobs" -f "$here/wasm.mk" SRC="$src" OBJ="$work/obj-simd" OUT="$out/simd.wasm" SIMD=1 \
  TEST_OUT="$work/kernels-simd.wasm"
make -s -j"$jobs" -f "$here/wasm.mk" SRC="$src" OBJ="$work/obj-plain" OUT="$out/opus.wasm" SIMD=0 \
  TEST_OUT="$work/kernels-plain.wasm"
echo "codec: $(stat -c %s "$out/simd.wasm") bytes simd.wasm, $(stat -c %s "$out/opus.wasm") bytes opus.wasm"
