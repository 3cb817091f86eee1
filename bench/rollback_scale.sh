#!/usr/bin/env bash
# Times the undo of a failed step two: COUNT replaced files (default 10000 and 50000) are put back
# from the session's journal, on the thread that step two runs it on. The files live in a folder
# on the disk of the build (not a tmpfs), as an installation would.
#
# Usage: bench/rollback_scale.sh [BUILD_DIR] [COUNT...]   (default: build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(10000 50000)
[ -d "$build" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQC3_BUILD_TESTS=OFF -DQC3_DEVELOPMENT_KEYS=ON >/dev/null
cmake --build "$build" --target rollback_bench >/dev/null
work=$(mktemp -d "$PWD/$build/rollback.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf '%8s %10s %14s\n' files undo_s ms/1000files
for count in "${counts[@]}"; do
  rm -rf "$work/run"
  mkdir -p "$work/run"
  read -r seconds files < <(QT_QPA_PLATFORM=offscreen "$build/bench/rollback_bench" "$work/run" "$count")
  printf '%8d %10.2f %14.1f\n' "$files" "$seconds" "$(echo "$seconds * 1000000 / $files" | bc -l)"
done
