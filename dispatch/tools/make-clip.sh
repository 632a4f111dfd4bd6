#!/usr/bin/env bash
# Speaks the bot's radio call into a raw 48 kHz mono s16le file (espeak-ng + sox).
# Without those tools it writes nothing and the bots fall back to a synthesized signal.
set -u
out="$1"
text="${2:-Dispatch, this is bot unit one, radio check, over.}"
tmp="$(mktemp --suffix=.wav)"
trap 'rm -f "$tmp"' EXIT
if command -v espeak-ng >/dev/null && command -v sox >/dev/null &&
  espeak-ng -s 150 -w "$tmp" "$text" 2>/dev/null &&
  sox "$tmp" -r 48000 -c 1 -b 16 -e signed-integer -L -t raw "$out.part" 2>/dev/null; then
  mv "$out.part" "$out"
else
  echo "make-clip: espeak-ng or sox missing; bots will use a synthesized signal" >&2
  rm -f "$out.part"
  : >"$out"
fi
