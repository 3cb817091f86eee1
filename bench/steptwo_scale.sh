#!/usr/bin/env bash
# Whole updates of installations of many small files, to see that the updater's time per file does
# not grow with the number of files: for each COUNT (default 1000 10000 50000) a client of COUNT
# files in folders of 100 is published by qc3-release in two versions whose files all differ,
# served by nginx on 127.0.0.1, and an installation of version 1 is brought to version 2 by an
# unattended `update` (step one waits for step two, so its time is the whole update). Prints wall
# time, CPU time and peak memory per run and the time per file; the trees are kept in bench/cache.
#
# Usage: bench/steptwo_scale.sh [BUILD_DIR] [COUNT...]   (default: build-release; builds update and
#        qc3_release there)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-release}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 10000 50000)
work=$(mktemp -d)
. scripts/nginx.sh
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

for tool in /usr/sbin/nginx /usr/bin/time python3 cmake curl; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
# The trees are signed with the development key, so the build trusts it.
[ -d "$build" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQC3_BUILD_TESTS=OFF -DQC3_DEVELOPMENT_KEYS=ON >/dev/null
cmake --build "$build" --target update qc3_release >/dev/null
update=$root/$build/src/update
release=$root/$build/tools/release/qc3-release
key=$root/keys/dev-private.pem

# COUNT files of 200 to 1200 bytes, different in each version.
make_client() {
  local dir=$1 count=$2 version=$3
  python3 - "$dir" "$count" "$version" <<'PY'
import os, sys
base, count, version = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    folder = os.path.join(base, "data", "d%03d" % (i // 100))
    os.makedirs(folder, exist_ok=True)
    size = 200 + (i * 37) % 1000
    line = ("file %d of version %d " % (i, version)).encode()
    with open(os.path.join(folder, "f%05d.txt" % i), "wb") as f:
        f.write((line * (size // len(line) + 1))[:size])
with open(os.path.join(base, "qc3client_runscript.sh"), "w") as f:
    f.write("#!/bin/sh\nexit 0\n")
os.chmod(os.path.join(base, "qc3client_runscript.sh"), 0o755)
PY
}

printf '%8s %10s %10s %10s %14s %14s\n' files wall_s cpu_s peak_MiB wall_ms/file cpu_ms/file
for count in "${counts[@]}"; do
  cache=$root/bench/cache/steptwo-$count
  if [ ! -e "$cache/clients-complete" ]; then
    rm -rf "$cache"
    make_client "$cache/client1" "$count" 1
    make_client "$cache/client2" "$count" 2
    touch "$cache/clients-complete"
  fi
  # Step two runs the updater the tree serves, so the tree is published for this very program.
  tree=$cache/tree-$(sha512sum "$update" | cut -c1-16)
  if [ ! -e "$tree/complete" ]; then
    rm -rf "$cache"/tree-* "$cache/updater"
    mkdir -p "$cache/updater"
    cp "$update" "$cache/updater/update"
    for v in 1 2; do
      # A client ships the updater's own files; qc3-release refuses one without them.
      cp "$update" "$cache/client$v/update"
      "$release" publish --tree "$tree" --version "$v" --version-text "$v.0" --channel stable \
        --client "$cache/client$v" --updater "$cache/updater" --key "$key" --development >/dev/null 2>&1
    done
    touch "$tree/complete"
  fi
  stop_nginx
  start_nginx "$tree" "$work/nginx" off
  rm -rf "$work/install" "$work/tmp"
  mkdir -p "$work/tmp"
  cp -a "$cache/client1" "$work/install"
  cp "$update" "$work/install/update"
  TMPDIR=$work/tmp QC3_UNATTENDED=1 QT_QPA_PLATFORM=offscreen QC3_CONFIG_DIR=$work/no-config \
    QC3_UPDATE_URL=http://127.0.0.1:$nginx_port/updater-images/client/ \
    /usr/bin/time -v -o "$work/time" "$work/install/update" --nouser update_linux_x86 2 2>"$work/log" ||
    { echo "update failed for $count files; see below" >&2; tail -20 "$work/log" >&2; exit 1; }
  # The client's files are version 2 now.
  diff -r -q "$cache/client2" "$work/install" | grep -v '^Only in' && { echo "not version 2" >&2; exit 1; }
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$work/time")
  cpu=$(awk -F': ' '/User time/ {u = $2} /System time/ {s = $2} END {print u + s}' "$work/time")
  peak=$(awk -F': ' '/Maximum resident/ {print int($2 / 1024)}' "$work/time")
  printf '%8d %10.2f %10.2f %10d %14.3f %14.3f\n' "$count" "$wall" "$cpu" "$peak" \
    "$(echo "$wall * 1000 / $count" | bc -l)" "$(echo "$cpu * 1000 / $count" | bc -l)"
done
echo "The time measured is step one's, which includes step two, its child; peak memory is the larger"
echo "of the two processes (time -v reports the largest resident set of the process and its children)."
