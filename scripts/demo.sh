#!/usr/bin/env bash
# The end-to-end demo: publishes a release tree, serves it on 127.0.0.1 and updates a real
# installation with it. It needs the release tool, which is not built yet.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh build

echo "The end-to-end demo is not built yet: it arrives with the release tool (qc3-release)."
echo "Until then, scripts/test.sh builds and tests what exists."
