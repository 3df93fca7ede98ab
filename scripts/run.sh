#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs the wallet server: installs what is needed,
# builds the programs optimized, starts the local Firebird server, creates the databases and starts
# ekvarnano on the sample configuration (wallet/server/ekvarnano.sample.conf) in the foreground.
#
# Environment (all optional, besides those of the scripts it calls):
#   EKVAR_RUN_DIR   the wallet's configuration, logs and storage (default /var/lib/ekvar/run)
#   EKVAR_NO_START  1: stop after creating the databases
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${EKVAR_BUILD_DIR:-$here/build}"
. "$here/scripts/common.sh"

if [ "${EKVAR_SKIP_INSTALL:-0}" != "1" ]; then
  bash "$here/scripts/install-deps.sh"
fi
# After the install, which keeps the password of a server it installs.
load_sysdba_password
# Only what this script runs: the tests and benchmarks would take most of the build.
bash "$here/scripts/build.sh" "$build_dir" release ekvarnano ekvarnode ekvar-db-credentials
bash "$here/scripts/start-firebird.sh"
EKVAR_BUILD_DIR="$build_dir" bash "$here/scripts/create-databases.sh"
echo "built: $build_dir/wallet/ekvarnano and $build_dir/node/ekvarnode"
if [ "${EKVAR_NO_START:-0}" = "1" ]; then exit 0; fi

die() { echo "run: $*" >&2; exit 1; }

run_dir="${EKVAR_RUN_DIR:-/var/lib/ekvar/run}"
creds_file="${EKVAR_DB_CREDENTIALS_FILE:-/var/lib/ekvar/ekvarnano-db.json}"
game_db="${EKVAR_GAME_DB:-DORERUDA_DATA.GDB}"
[[ "$run_dir" =~ ^/[A-Za-z0-9_./-]+$ ]] || die "EKVAR_RUN_DIR must be an absolute path of plain characters"
[[ "$game_db" =~ ^[A-Za-z0-9][A-Za-z0-9_.-]{0,62}$ ]] || die "database name '$game_db' is not a plain file name"

# The wallet reads its credentials from its own configuration file only: take the scrambled
# values (hex text) that create-databases.sh wrote and put them into the sample.
creds="$($SUDO cat "$creds_file")" || die "no $creds_file: run scripts/create-databases.sh after building"
db_username="$(printf '%s\n' "$creds" | sed -n 's/^ *"username": *"\([0-9A-Fa-f]*\)".*/\1/p')"
db_password="$(printf '%s\n' "$creds" | sed -n 's/^ *"password": *"\([0-9A-Fa-f]*\)".*/\1/p')"
[ -n "$db_username" ] && [ -n "$db_password" ] || die "$creds_file holds no db.username and db.password"

# The directory belongs to the account that runs the wallet; the file holds credentials.
$SUDO install -d -m 0700 -o "$(id -u)" -g "$(id -g)" "$run_dir"
mkdir -p "$run_dir/logs" "$run_dir/nano-data"
conf="$run_dir/ekvarnano.conf"
(
  umask 077
  sed -e "s|@DB_NAME@|$game_db|" -e "s|@DB_USERNAME@|$db_username|" -e "s|@DB_PASSWORD@|$db_password|" \
    -e "s|@STORAGE_DIR@|$run_dir/nano-data|" "$here/wallet/server/ekvarnano.sample.conf" >"$conf.tmp"
  mv "$conf.tmp" "$conf"
)

echo "starting ekvarnano on $conf (logs in $run_dir/logs); stop it with Ctrl-C"
export OLD_GAMES_DIR="$run_dir/logs"
exec "$build_dir/wallet/ekvarnano" "$conf"
