#!/usr/bin/env bash
# Fetches the few real executables in consecutive versions that the ensemble round-trip test
# carries per format (PE32, PE32+, Mach-O thin and multi-architecture from npm packages, ELF
# x86-64 from Debian; the 32-bit ELF pairs are in tests/data) into bench/cache/exe, the
# benchmarks' cache. Best effort: a pair that cannot be fetched (no npm, no network) is left out
# of the test, which says so; nothing here fails the test command.
set -uo pipefail
cd "$(dirname "$0")/.."
cache=$PWD/bench/cache/exe
export FETCH_TIMEOUT=${FETCH_TIMEOUT:-120}
. bench/fetch.sh
mkdir -p "$cache"

missing=()
# After one failed download the rest of its source is not tried: a network that stalls costs
# one time-out, not one per file.
npm_pairs=(
  "@rollup/rollup-win32-ia32-msvc 4.9.0 4.9.1 rollup.win32-ia32-msvc.node"
  "@rollup/rollup-win32-x64-msvc 4.9.0 4.9.1 rollup.win32-x64-msvc.node"
  "@rollup/rollup-darwin-x64 4.9.0 4.9.1 rollup.darwin-x64.node"
  "fsevents 2.3.2 2.3.3 fsevents.node"
)
if command -v npm >/dev/null; then
  for entry in "${npm_pairs[@]}"; do
    read -r package old new path <<<"$entry"
    if ! npm_file "$package" "$old" "$path" >/dev/null 2>&1 || ! npm_file "$package" "$new" "$path" >/dev/null 2>&1; then
      missing+=("npm packages from $package on")
      break
    fi
  done
else
  missing+=("npm packages (no npm on this machine)")
fi
if [ "$(dpkg --print-architecture)" = amd64 ]; then
  versions=$(debian_versions libcurl4 2>/dev/null || true)
  [ "$(echo "$versions" | grep -c .)" -ge 2 ] || missing+=("libcurl4 (the archive lists fewer than two versions)")
  for version in $versions; do
    if ! debian_file libcurl4 "$version" usr/lib/x86_64-linux-gnu/libcurl.so.4.8.0 >/dev/null 2>&1; then
      missing+=("libcurl4 $version")
      break
    fi
  done
fi

if [ "${#missing[@]}" -gt 0 ]; then
  printf 'not fetched, left out of the corpus round trips: %s\n' "${missing[@]}"
else
  echo "test corpus ready in $cache"
fi
exit 0
