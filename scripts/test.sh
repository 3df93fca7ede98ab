#!/usr/bin/env bash
# Runs every test from a fresh Debian 12 machine: installs what is needed, builds with
# sanitizers, starts the local Firebird server and runs ctest. The tests log in as SYSDBA with
# FB_PASSWORD, which the scripts find as scripts/common.sh says.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${EKVAR_TEST_BUILD_DIR:-$here/build-test}"
. "$here/scripts/common.sh"

if [ "${EKVAR_SKIP_INSTALL:-0}" != "1" ]; then
  bash "$here/scripts/install-deps.sh"
fi
# After the install, which keeps the password of a server it installs.
load_sysdba_password
bash "$here/scripts/build.sh" "$build_dir" test
bash "$here/scripts/start-firebird.sh"

export EKVAR_FB_HOST=127.0.0.1
export EKVAR_FB_USER=SYSDBA
cd "$build_dir"
# Most tests wait on sockets, the database or threads rather than compute, so run at
# least four at once even on a two-core machine.
jobs="${EKVAR_JOBS:-$(nproc)}"
if [ "$jobs" -lt 4 ]; then jobs=4; fi
ctest --output-on-failure -j "$jobs" --timeout 300 "$@"
