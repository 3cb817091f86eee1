#!/usr/bin/env bash
# Writes a container of FILE without the engine: the header by hand, the checksum from gzip's
# CRC-32 (complemented) and the data from xz's raw LZMA2 encoder with a 64 KiB dictionary
# (dictionary property 8) and literal and position settings (lc=0, pb=0) that the engine's own
# encoder never uses. Usage: make_xz_container.sh FILE > FILE.xz._lzma2_
set -euo pipefail
file=$1
varint() {
  local v=$1 out=""
  while [ "$v" -ge 128 ]; do
    out+=$(printf '\\x%02x' $(( (v & 127) | 128 )))
    v=$(( v >> 7 ))
  done
  out+=$(printf '\\x%02x' "$v")
  printf "$out"
}
crc=$(gzip -c "$file" | tail -c 8 | head -c 4 | od -An -tu4 | tr -d ' ')
varint 132781929
varint $(( crc ^ 0xFFFFFFFF ))
varint 1
printf '\x08'
varint "$(stat -c %s "$file")"
xz --format=raw --lzma2=preset=0,dict=64KiB,lc=0,pb=0 -c "$file"
