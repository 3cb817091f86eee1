#!/usr/bin/env bash
# The end-to-end demo: builds a small real client in two versions, publishes them with qc3-release,
# serves the tree with nginx on 127.0.0.1, installs version 1 with `update` into a fresh directory,
# then updates it to version 2 (step one, hand-over, step two, client start) and checks the result
# byte for byte.
#
# Usage: scripts/demo.sh [--gui]   (--gui shows the real window: on $DISPLAY, else under Xvfb)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
gui=0
if [ "${1:-}" = "--gui" ]; then
  gui=1
fi

scripts/install-deps.sh
# What a maker ships: the Release build, whose update is stripped (its debug information stays in
# build-release/src/update.debug). The demo signs with the development key, so this build trusts it
# and says so in `update --version`.
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DQC3_BUILD_TESTS=OFF -DQC3_DEVELOPMENT_KEYS=ON
build=$root/build-release
release=$build/tools/release/qc3-release

work=$(mktemp -d /tmp/qc3-demo.XXXXXX)
. scripts/nginx.sh
trap stop_nginx EXIT
fail() {
  echo "DEMO FAILED: $*" >&2
  echo "Everything the demo made is in $work" >&2
  exit 1
}
step() { echo; echo "== $*"; }

step "Building the demo client in versions 1 and 2"
for v in 1 2; do
  dir=$work/client$v
  mkdir -p "$dir/lib" "$dir/data/sounds"
  gcc -O2 -fPIC -shared -DGREETING_VERSION=$v demo/client/greeting.c -Wl,-soname,libgreeting.so.1 \
    -o "$dir/lib/libgreeting.so.1"
  gcc -O2 demo/client/app.c -L"$dir/lib" -l:libgreeting.so.1 -o "$dir/qc3client_linux_x86"
  cp demo/client/qc3client_runscript.sh "$dir/"
  printf 'Quillcast demo client, version %s.0\n' "$v" > "$dir/data/readme.txt"
  head -c 200000 /dev/zero | tr '\0' 'a' > "$dir/data/sounds/ding.raw"
done
printf 'notes of version 1, gone in version 2\n' > "$work/client1/data/old-notes.txt"
# The updater ships with the client: step two installs its files with the client's, while step one
# assembles the same files from the updater's own tree in the session directory.
mkdir -p "$work/updater"
cp "$build/src/update" "$work/updater/"
cp -r "$build/src/translations" "$work/updater/"
for v in 1 2; do
  cp -r "$work/updater/." "$work/client$v/"
done

step "Publishing version 1 with qc3-release"
tree=$work/tree
"$release" publish --tree "$tree" --version 1 --version-text 1.0 --channel stable \
  --client "$work/client1" --updater "$work/updater" --key keys/dev-private.pem --development || fail "publishing version 1"

step "Serving the tree with nginx on 127.0.0.1"
start_nginx "$tree" "$work/nginx" "$work/nginx/access.log" || fail "starting nginx"
port=$nginx_port
echo "http://127.0.0.1:$port/ serves $tree"

install=$work/install
mkdir -p "$install" "$work/tmp"
cp "$work/updater/update" "$install/"
touch "$work/tmp/qc3_update_log"   # the updater writes its log only when this marker exists
export TMPDIR=$work/tmp
export QC3_UPDATE_URL=http://127.0.0.1:$port/updater-images/client/
export QC3_VERSION_URL=http://127.0.0.1:$port/qc3-client-2

# Runs the installation's updater without a target version: it asks the version server.
run_update() {
  local started=$1
  rm -f "$started"
  export QC3_DEMO_STARTED=$started
  if [ "$gui" = 1 ]; then
    if [ -n "${DISPLAY:-}" ]; then
      "$install/update"
    else
      xvfb-run -a "$install/update"
    fi
  else
    # Unattended, step one returns step two's outcome.
    QC3_UNATTENDED=1 QT_QPA_PLATFORM=offscreen "$install/update" || return 1
  fi
  # The client is started detached at the end of step two; its note may come a moment later.
  for _ in $(seq 600); do
    [ -s "$started" ] && return 0
    sleep 0.2
  done
  return 1
}

# The version update.ini records as installed ([installed] version=N), empty when none.
recorded_version() {
  [ -f "$install/update.ini" ] || return 0
  awk -F= '/^\[/ { section = $0 } section == "[installed]" && $1 == "version" { print $2 }' "$install/update.ini"
}

# The installation must equal the client's files, byte for byte, beside the updater's own
# update.ini, which must record the version as installed.
check_installation() {
  local version=$1 expected=$work/expected$1
  rm -rf "$expected"
  cp -r "$work/client$version" "$expected"
  # Step two removes its session and ends right after starting the client; let it finish.
  for _ in $(seq 100); do
    [ -f "$install/update.ini" ] && cp "$install/update.ini" "$expected/update.ini"
    diff -r "$expected" "$install" >/dev/null 2>&1 && [ "$(recorded_version)" = "$version" ] && return 0
    sleep 0.2
  done
  diff -r "$expected" "$install" || true
  [ "$(recorded_version)" = "$version" ] || echo "update.ini records installed version '$(recorded_version)', not $version"
  return 1
}

# Bytes nginx sent with status 200 since line $1 of its access log.
bytes_served_since() {
  tail -n +"$(($1 + 1))" "$work/nginx/access.log" | awk '{ if ($9 == 200) sum += $10 } END { print sum + 0 }'
}

step "Installing version 1 with update (an installation that holds only the updater)"
run_update "$work/started-1.txt" || fail "version 1: the client was never started"
installed=$(bytes_served_since 0)
check_installation 1 || fail "version 1: the installation differs"
echo "client says: $(cat "$work/started-1.txt")"

step "Publishing version 2 with patches from version 1"
"$release" publish --tree "$tree" --version 2 --version-text 2.0 --channel stable \
  --client "$work/client2" --from 1="$work/client1" --updater "$work/updater" --updater-from 1="$work/updater" \
  --key keys/dev-private.pem --development || fail "publishing version 2"
"$release" verify --tree "$tree" --version 2 --public-key keys/dev-public.der --from 1="$work/client1" \
  || fail "the published version 2 does not verify"

step "Updating the installation to version 2"
log_mark=$(wc -l < "$work/nginx/access.log")
start=$(date +%s.%N)
run_update "$work/started-2.txt" || fail "version 2: the client was never started"
check_installation 2 || fail "version 2: the installation differs"
end=$(date +%s.%N)
echo "client says: $(cat "$work/started-2.txt")"

downloaded=$(bytes_served_since "$log_mark")
changed=0
while IFS= read -r -d '' file; do
  relative=${file#"$work/client2/"}
  if ! cmp -s "$file" "$work/client1/$relative" 2>/dev/null; then
    changed=$((changed + $(stat -c %s "$file")))
  fi
done < <(find "$work/client2" -type f -print0)

step "Done"
printf 'bytes downloaded to install 1:    %s\n' "$installed"
printf 'bytes downloaded for version 2:   %s\n' "$downloaded"
printf 'full size of the changed files:   %s\n' "$changed"
printf 'time of the update to version 2:  %.1f s\n' "$(echo "$end - $start" | bc -l)"
echo "updater logs:                     $work/tmp/quillcast_update_log/"
echo "the demo's files:                 $work"
echo "DEMO SUCCEEDED: the installation is version 2, byte for byte"
