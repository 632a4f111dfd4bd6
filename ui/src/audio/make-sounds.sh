#!/usr/bin/env bash
# Makes the radio's two cue files with sox (Debian: sox, libsox-fmt-mp3):
#   ui/public/sounds/radio_transmission.mp3  transmit chirp, about 0.70 s
#   ui/public/sounds/panic.mp3               emergency alert, about 1.99 s
# Both MPEG-1 Layer III, 48 kHz, 128 kbit/s constant, two channels. The output
# is committed; run this again only to change the sounds. `-R` keeps sox's
# noise repeatable, so the same sox and LAME give the same bytes.
set -euo pipefail
out="$(cd "$(dirname "$0")/../../public/sounds" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
S=(sox -R -q)
fmt=(-r 48000 -c 2 -b 16)

# Tone or silence of a length, with short fades against clicks.
tone() { "${S[@]}" -n "${fmt[@]}" "$tmp/$1.wav" synth "$2" sine "$3" vol "$4" fade q 0.006 "$2" 0.012; }
quiet() { "${S[@]}" -n "${fmt[@]}" "$tmp/$1.wav" trim 0 "$2"; }

# Transmit chirp: a burst of band-limited squelch noise, then a rising two-tone beep.
"${S[@]}" -n "${fmt[@]}" "$tmp/squelch.wav" synth 0.06 pinknoise vol 0.18 highpass 500 lowpass 3500 fade q 0.004 0.06 0.02
quiet gap1 0.025
tone beep1 0.085 1400 0.45
quiet gap2 0.012
tone beep2 0.11 1900 0.45
quiet tail 0.368
"${S[@]}" "$tmp"/{squelch,gap1,beep1,gap2,beep2,tail}.wav "$tmp/chirp.wav"
"${S[@]}" "$tmp/chirp.wav" -C 128 "$out/radio_transmission.mp3"

# Emergency alert: a high-low two-tone siren, five pairs of 0.2 s.
parts=()
for i in 1 2 3 4 5; do
  tone "hi$i" 0.2 1050 0.5
  tone "lo$i" 0.2 780 0.5
  parts+=("$tmp/hi$i.wav" "$tmp/lo$i.wav")
done
"${S[@]}" "${parts[@]}" "$tmp/panic.wav" trim 0 1.96
"${S[@]}" "$tmp/panic.wav" -C 128 "$out/panic.mp3"

soxi "$out/radio_transmission.mp3" "$out/panic.mp3" | grep -E "Input File|Channels|Sample Rate|Duration|Bit Rate"
