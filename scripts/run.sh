#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs the wallet server: installs what is needed,
# builds the programs optimized, starts the local Firebird server, creates the databases and
# starts ekvarnano on the sample configuration (wallet/server/ekvarnano.sample.conf) in the
# foreground, under an unprivileged system account of its own.
#
# The first run makes the installation's signature salt and keeps it, readable by root only;
# later runs use the kept one.
#
# Environment (all optional, besides those of the scripts it calls):
#   EKVAR_RUN_DIR            the wallet's configuration, logs and storage, owned by its account
#                            (default /var/lib/ekvar/run)
#   EKVAR_RUN_USER           the system account that runs the wallet, made when missing
#                            (default ekvar)
#   EKVAR_BIN_DIR            where the wallet program is installed for that account to run
#                            (default /usr/local/sbin)
#   EKVAR_SALT_SECRET_FILE   where the signature salt is kept
#                            (default /var/lib/ekvar/signature-salt.secret)
#   EKVAR_NEW_SIGNATURE_SALT 1: make a new salt although the run folder holds the configuration
#                            of an earlier run that no kept salt belongs to
#   EKVAR_NO_START           1: stop after creating the databases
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
run_user="${EKVAR_RUN_USER:-ekvar}"
bin_dir="${EKVAR_BIN_DIR:-/usr/local/sbin}"
salt_file="${EKVAR_SALT_SECRET_FILE:-/var/lib/ekvar/signature-salt.secret}"
creds_file="${EKVAR_DB_CREDENTIALS_FILE:-/var/lib/ekvar/ekvarnano-db.json}"
game_db="${EKVAR_GAME_DB:-DORERUDA_DATA.GDB}"
conf="$run_dir/ekvarnano.conf"
[[ "$run_dir" =~ ^/[A-Za-z0-9_./-]+$ ]] || die "EKVAR_RUN_DIR must be an absolute path of plain characters"
[[ "$bin_dir" =~ ^/[A-Za-z0-9_./-]+$ ]] || die "EKVAR_BIN_DIR must be an absolute path of plain characters"
[[ "$run_user" =~ ^[a-z_][a-z0-9_-]{0,30}$ ]] || die "EKVAR_RUN_USER must be a plain account name"
[[ "$game_db" =~ ^[A-Za-z0-9][A-Za-z0-9_.-]{0,62}$ ]] || die "database name '$game_db' is not a plain file name"

# The wallet reads its credentials from its own configuration file only: take the scrambled
# values (hex text) that create-databases.sh wrote and put them into the sample.
creds="$($SUDO cat "$creds_file")" || die "no $creds_file: run scripts/create-databases.sh after building"
db_username="$(printf '%s\n' "$creds" | sed -n 's/^ *"username": *"\([0-9A-Fa-f]*\)".*/\1/p')"
db_password="$(printf '%s\n' "$creds" | sed -n 's/^ *"password": *"\([0-9A-Fa-f]*\)".*/\1/p')"
[ -n "$db_username" ] && [ -n "$db_password" ] || die "$creds_file holds no db.username and db.password"

# The salt signs every request, operator actions included, and salts the stored password
# hashes, so it is made once per installation and kept. A configuration left by an earlier run
# without a kept salt ran on another one (the built-in one, before this script kept a salt):
# a new salt would break its clients and its players' passwords, so that takes a decision.
if ! salt="$(read_secret "$salt_file")"; then
  if $SUDO test -e "$conf" && [ "${EKVAR_NEW_SIGNATURE_SALT:-0}" != "1" ]; then
    die "no signature salt is kept in $salt_file, but $conf is from an earlier run, whose clients and" \
      "stored player passwords rely on the salt it ran on (the built-in one if an earlier version of this" \
      "script wrote it). Keep that salt by writing it into $salt_file (root only, mode 0600), or make a" \
      "new one with EKVAR_NEW_SIGNATURE_SALT=1 (clients then need the new one, and passwords set so far" \
      "no longer match)"
  fi
  salt="$(new_secret)"
  keep_secret "$salt_file" "$salt"
  echo "new signature salt of the wallet kept in $salt_file (readable by root only)"
fi
[[ "$salt" =~ ^[[:print:]]+$ && "$salt" != *[\"\\]* ]] ||
  die "the signature salt in $salt_file must be printable characters other than \" and \\"

# The wallet's own account, as packaged services have: it owns the run folder and nothing else.
if ! id -u "$run_user" >/dev/null 2>&1; then
  $SUDO useradd --system --user-group --home-dir "$run_dir" --no-create-home --shell /usr/sbin/nologin "$run_user"
  echo "made the system account $run_user"
fi
run_uid="$(id -u "$run_user")"
run_gid="$(id -g "$run_user")"
[ "$run_uid" -ne 0 ] || die "EKVAR_RUN_USER names a root account"
account=(setpriv --reuid="$run_uid" --regid="$run_gid" --init-groups)
if [ -n "$SUDO" ]; then account=("$SUDO" "${account[@]}"); fi
as_account() { "${account[@]}" "$@"; }

if ! $SUDO test -e "$run_dir"; then
  $SUDO install -d -m 0700 -o "$run_uid" -g "$run_gid" "$run_dir"
elif [ "$($SUDO stat -c %u "$run_dir")" != "$run_uid" ]; then
  # The folder of an earlier version, which ran the wallet as the caller: handed over whole,
  # once, before the account could place anything in it (after that, root never works inside
  # a folder the account controls).
  other="$($SUDO find "$run_dir" -mindepth 1 -maxdepth 1 ! -name ekvarnano.conf ! -name logs ! -name nano-data \
    -print -quit)"
  [ -z "$other" ] || die "$run_dir holds $other, which is not the wallet's: choose another EKVAR_RUN_DIR"
  $SUDO chown -R "$run_uid:$run_gid" "$run_dir"
  $SUDO chmod 0700 "$run_dir"
fi
as_account test -w "$run_dir" -a -x "$run_dir" ||
  die "the account $run_user cannot reach $run_dir: every folder above it must let others pass (mode o+x)"
as_account mkdir -p "$run_dir/logs" "$run_dir/nano-data"
as_account chmod 0700 "$run_dir/logs" "$run_dir/nano-data"

# The configuration holds the credentials and the salt. It is written by the account (never by
# root inside its folder), from a text made here in the shell: no value is ever on a command
# line, where every local account could read it.
text="$(cat "$here/wallet/server/ekvarnano.sample.conf")"
text="${text//@DB_NAME@/"$game_db"}"
text="${text//@DB_USERNAME@/"$db_username"}"
text="${text//@DB_PASSWORD@/"$db_password"}"
text="${text//@SIGNATURE_SALT@/"$salt"}"
text="${text//@STORAGE_DIR@/"$run_dir/nano-data"}"
printf '%s\n' "$text" | as_account sh -c 'umask 077 && cat >"$1.tmp" && mv -f "$1.tmp" "$1"' sh "$conf"

# The account runs a copy that root owns: one it could change, or in a folder it cannot reach
# (the build folder under /root), would not do.
bin="$bin_dir/ekvarnano"
$SUDO install -D -m 0755 "$build_dir/wallet/ekvarnano" "$bin"
as_account test -x "$bin" || die "the account $run_user cannot run $bin: every folder above it must let others pass"

echo "starting $bin as $run_user on $conf (logs in $run_dir/logs); stop it with Ctrl-C"
exec "${account[@]}" env -C "$run_dir" -u FB_PASSWORD -u EKVAR_DB_PASSWORD -u ISC_PASSWORD HOME="$run_dir" \
  OLD_GAMES_DIR="$run_dir/logs" "$bin" "$conf"
