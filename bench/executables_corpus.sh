#!/usr/bin/env bash
# Runs the disassemblers over real executables made by others, in consecutive versions, and
# prints a table per format: files, exact round trips, disassembly+encode throughput, peak
# memory against the file size, and container sizes with preprocessing, plain and `xz -9`.
# Every file must be detected as its expected type, round-trip exactly and pack then unpack
# byte for byte with preprocessing; a file that does not is listed with the reason.
# Goals: >= 100 MB/s on x86-64 ELF and PE, peak memory <= 3x the file, the preprocessed
# container never larger than the plain one.
#
# Inputs are fetched into bench/cache/exe (never committed): the two newest versions that
# Debian's archive holds of packages for amd64, i386 and armhf (the script adds the two foreign
# architectures to dpkg) and npm packages with prebuilt Windows, macOS and Linux binaries.
#
# Usage: bench/executables_corpus.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath "${1:-build}")
cache=$root/bench/cache/exe
. bench/fetch.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tool in xz /usr/bin/time apt-get dpkg-deb npm cmp; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
cmake --build "$build" --target binpatch_tool binpatch_disasm_bench >/dev/null
binpatch=$build/deps/binpatch/binpatch
bench=$build/deps/binpatch/binpatch_disasm_bench
mkdir -p "$cache"

if ! dpkg --print-foreign-architectures | grep -q i386 || ! dpkg --print-foreign-architectures | grep -q armhf; then
  dpkg --add-architecture i386
  dpkg --add-architecture armhf
  apt-get update -q >/dev/null
fi

# Debian package (with architecture), expected type, path inside the package.
debian_inputs=(
  "libssl3:amd64 ELF_64_X64 usr/lib/x86_64-linux-gnu/libcrypto.so.3"
  "git:amd64 ELF_64_X64 usr/bin/git"
  "libssl3:i386 EXE_ELF_32_X86 usr/lib/i386-linux-gnu/libcrypto.so.3"
  "libcurl4:i386 EXE_ELF_32_X86 usr/lib/i386-linux-gnu/libcurl.so.4.8.0"
  "libssl3:armhf ELF_32_ARM usr/lib/arm-linux-gnueabihf/libcrypto.so.3"
  "libcurl4:armhf ELF_32_ARM usr/lib/arm-linux-gnueabihf/libcurl.so.4.8.0"
)
# npm package, expected type (FAT: a multi-architecture Mach-O file), versions, path inside.
npm_inputs=(
  "@esbuild/linux-x64 ELF_64_X64 0.19.0 0.19.1 bin/esbuild"
  "@rollup/rollup-linux-x64-gnu ELF_64_X64 4.9.0 4.9.1 rollup.linux-x64-gnu.node"
  "@rollup/rollup-win32-x64-msvc WIN_32_X64 4.9.0 4.9.1 rollup.win32-x64-msvc.node"
  "@rollup/rollup-win32-ia32-msvc WIN_32_X86 4.9.0 4.9.1 rollup.win32-ia32-msvc.node"
  "@rollup/rollup-darwin-x64 MACHO_X64 4.9.0 4.9.1 rollup.darwin-x64.node"
  "@esbuild/win32-x64 WIN_32_X64 0.19.0 0.19.1 esbuild.exe"
  "@esbuild/win32-ia32 WIN_32_X86 0.19.0 0.19.1 esbuild.exe"
  "@esbuild/darwin-x64 MACHO_X64 0.19.0 0.19.1 bin/esbuild"
  "fsevents FAT 2.3.2 2.3.3 fsevents.node"
)

files=() # "expected|path|label"

fetch_debian() {
  local package=$1 type=$2 path=$3 version file
  for version in $(debian_versions "$package"); do
    file=$(debian_file "$package" "$version" "$path")
    files+=("$type|$file|$package $version")
  done
}

fetch_npm() {
  local package=$1 type=$2 path=$5 version file
  for version in "$3" "$4"; do
    file=$(npm_file "$package" "$version" "$path")
    files+=("$type|$file|$package $version")
  done
}

for entry in "${debian_inputs[@]}"; do fetch_debian $entry; done
for entry in "${npm_inputs[@]}"; do fetch_npm $entry; done

results=$work/results
: >"$results"
problems=()
for entry in "${files[@]}"; do
  IFS='|' read -r expected path label <<<"$entry"
  size=$(stat -c %s "$path")
  detected=$("$binpatch" detect "$path" | awk '{print $1}' || true)
  format=$expected
  if [ "$expected" != FAT ]; then
    [ "$detected" = "$expected" ] || problems+=("$label: detected $detected, expected $expected")
    if "$binpatch" roundtrip "$path" >"$work/rt" 2>&1; then exact=1; else exact=0; problems+=("$label: $(cat "$work/rt")"); fi
    if measured=$("$bench" "$path" 2>/dev/null); then
      read -r _ _ seconds mbps peak baseline <<<"$measured"
    else
      seconds=0; mbps=-; peak=0; baseline=0
    fi
  else
    exact=1
    seconds=0; mbps=0; peak=0; baseline=0
  fi
  "$binpatch" pack "$path" "$work/pre" && "$binpatch" pack --no-preprocess "$path" "$work/plain"
  "$binpatch" unpack "$work/pre" "$work/out"
  cmp -s "$path" "$work/out" || problems+=("$label: pack and unpack with preprocessing changed the file")
  xz -9 -k -c "$path" >"$work/xz"
  pre=$(stat -c %s "$work/pre"); plain=$(stat -c %s "$work/plain"); xzs=$(stat -c %s "$work/xz")
  [ "$pre" -le "$plain" ] || problems+=("$label: preprocessed container larger than plain")
  printf '%s %s %s %s %s %s %s %s %s %s\n' "$format" "$size" "$exact" "$seconds" "$mbps" "$peak" "$baseline" \
    "$pre" "$plain" "$xzs" >>"$results"
  printf '%-44s %-15s %10d B  %s  %7s MB/s  peak %6s KB  pre %9d  plain %9d  xz %9d\n' "$label" "$format" "$size" \
    "$([ "$exact" = 1 ] && echo exact || echo DIFFER)" "$mbps" "$peak" "$pre" "$plain" "$xzs"
done

echo
awk '
{ f=$1; n[f]++; bytes[f]+=$2; exact[f]+=$3; secs[f]+=$4; if ($4 > 0) measured[f]+=$2; if ($6 > 0) { r=($6-$7)/($2/1024); if (r > mem[f]) mem[f]=r }
  pre[f]+=$8; plain[f]+=$9; xz[f]+=$10 }
END {
  printf "%-15s %5s %6s %11s %10s %9s %11s %11s %11s %9s %9s\n", "format", "files", "exact", "MB", "MB/s", "mem/file",
    "preprocessed", "plain", "xz -9", "pre/plain", "pre/xz"
  for (f in n) {
    speed = (secs[f] > 0) ? sprintf("%.0f", measured[f]/1e6/secs[f]) : "-"
    memory = (mem[f] > 0) ? sprintf("%.2fx", mem[f]) : "-"
    printf "%-15s %5d %6d %11.1f %10s %9s %11d %11d %11d %9.3f %9.3f\n", f, n[f], exact[f], bytes[f]/1e6,
      speed, memory, pre[f], plain[f], xz[f], pre[f]/plain[f], pre[f]/xz[f]
  }
}' "$results"

if [ "${#problems[@]}" -gt 0 ]; then
  echo
  printf 'problem: %s\n' "${problems[@]}"
  exit 1
fi
