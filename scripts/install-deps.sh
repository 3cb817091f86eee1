#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qtbase5-dev qttools5-dev-tools qttranslations5-l10n
  zlib1g-dev liblzma-dev xz-utils
  libtomcrypt-dev libtommath-dev
  libprotobuf-dev protobuf-compiler python3 python3-protobuf
  libboost-dev libboost-date-time-dev
  libdivsufsort-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nginx-light openssl tinyproxy curl gzip bsdiff xdelta3 zstd time
  xvfb xauth x11-apps x11-utils netpbm bc
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${packages[@]}"
fi
