#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs the wallet server: installs what is needed,
# builds optimized, starts the local Firebird server and creates the databases.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${EKVAR_BUILD_DIR:-$here/build}"
export FB_PASSWORD="${FB_PASSWORD:-masterkey}"

if [ "${EKVAR_SKIP_INSTALL:-0}" != "1" ]; then
  bash "$here/scripts/install-deps.sh"
fi
bash "$here/scripts/build.sh" "$build_dir" release
bash "$here/scripts/start-firebird.sh"
bash "$here/scripts/create-databases.sh"
echo "built: $build_dir/wallet/ekvarnano and $build_dir/node/ekvarnode"
