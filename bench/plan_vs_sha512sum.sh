#!/usr/bin/env bash
# Times the install plan over a real-sized installation against hashing the same tree with
# `find -type f | xargs sha512sum`, side by side, and prints the ratio with its goal (<= 1.3).
# The installation: FILES files, TOTAL_MB MiB in all, random bytes, made once in bench/cache (never
# committed); a third of its files have two patch candidates, none of which matches, so the plan
# tries both and then checks the file itself. Wall times are the best of REPEAT runs, with the
# page cache warm for both.
#
# Usage: bench/plan_vs_sha512sum.sh [BUILD_DIR]   (default: build; builds the plan_bench target)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
files=${FILES:-2000}
total_mb=${TOTAL_MB:-500}
repeat=${REPEAT:-3}
cache=$root/bench/cache/plan-$files-$total_mb
cmake --build "$build" --target plan_bench >/dev/null
driver=$root/$build/bench/plan_bench

if [ ! -f "$cache/done" ]; then
  rm -rf "$cache"
  mkdir -p "$cache/install" "$cache/temp"
  python3 - "$cache" "$files" "$total_mb" <<'PY'
import hashlib, os, random, sys
cache, files, total_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(7)
size = total_mb * 1024 * 1024 // files
lines = []
for i in range(files):
    rel = "dir%02d/file%04d.bin" % (i % 50, i)
    path = os.path.join(cache, "install", rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = random.randbytes(size)
    with open(path, "wb") as f:
        f.write(data)
    new = hashlib.sha512(data + b"new").hexdigest()
    lines.append((rel + "._lzma2_", "%s::%d::%s::%d::%s" % ("0" * 128, size, new, size, rel)))
    if i % 3 == 0:
        for old in ("v1", "v2"):
            lines.append((rel + "_from_" + old + "_patch_", "%s::1::%s::%d::%s" % ("0" * 128, hashlib.sha512(old.encode()).hexdigest(), size, rel)))
lines.sort()
with open(os.path.join(cache, "temp", "qc3_client_linux_x86.ini"), "w") as f:
    f.write("[client]\n")
    for key, value in lines:
        f.write("%s=%s\n" % (key, value))
PY
  touch "$cache/done"
fi

best() { sort -n | head -1; }
plan_times=()
hash_times=()
for _ in $(seq "$repeat"); do
  plan_times+=("$("$driver" "$cache/install" "$cache/temp" | cut -d' ' -f1)")
  start=$(date +%s.%N)
  (cd "$cache/install" && find . -type f -print0 | xargs -0 sha512sum >/dev/null)
  end=$(date +%s.%N)
  hash_times+=("$(echo "$end - $start" | bc -l)")
done
plan=$(printf '%s\n' "${plan_times[@]}" | best)
hash=$(printf '%s\n' "${hash_times[@]}" | best)
printf '%-40s %8s s\n' "plan ($files files, $total_mb MiB)" "$plan"
printf '%-40s %8s s\n' "find | xargs sha512sum" "$hash"
printf '%-40s %8.2f   (goal <= 1.3)\n' "ratio plan / sha512sum" "$(echo "$plan / $hash" | bc -l)"
