# shellcheck shell=bash
# Sourced by the other scripts: how they act as root, and how they keep the secrets of an
# installation (the Firebird SYSDBA password, the password of the programs' database user, the
# wallet's signature salt), each in a file of its own readable by root only.
#
# Environment (optional):
#   FB_PASSWORD               SYSDBA password; when unset, the one kept in
#                             EKVAR_SYSDBA_SECRET_FILE, else "masterkey" (which the scripts
#                             replace on the server with a generated one, kept there, as soon as
#                             they find that it logs in: retire_well_known_password)
#   EKVAR_SYSDBA_SECRET_FILE  where the SYSDBA password is kept: the one scripts/install-deps.sh
#                             gives a server it installs, or the one that replaced the
#                             well-known password (default /var/lib/ekvar/sysdba.secret)
#   EKVAR_FB_PORT             the port of the local Firebird server (default 3050)

# Root's commands go through sudo when a script runs as another user.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

sysdba_secret_file="${EKVAR_SYSDBA_SECRET_FILE:-/var/lib/ekvar/sysdba.secret}"
# What a server installed otherwise (before these scripts kept a password, or by hand) is taken
# to have: the value that the Firebird package was commonly pre-seeded with.
sysdba_password_default=masterkey
fb_port="${EKVAR_FB_PORT:-3050}"

# SQL string literal: apostrophes doubled.
sql_quote() { printf "'%s'" "${1//\'/\'\'}"; }

# A new secret: 128 random bits as 32 lowercase hex digits, safe in SQL, JSON and sed text.
new_secret() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }

# Prints the secret kept in the file; fails when none is kept there.
read_secret() { $SUDO test -s "$1" && $SUDO cat "$1"; }

# Keeps the value in the file (made if missing, replaced otherwise), owned and readable by root
# only. The folder above it is made open to others, as /var/lib is: the wallet's account must
# pass through /var/lib/ekvar to its run folder.
keep_secret() {
  local file="$1" value="$2"
  $SUDO mkdir -p -m 0755 "$(dirname "$file")"
  (umask 077 && printf '%s' "$value" | $SUDO tee "$file" >/dev/null)
  $SUDO chmod 0600 "$file"
}

# Sets and exports FB_PASSWORD: as given, else the one kept, else the default. A password the
# scripts found (not given) is marked so (EKVAR_SYSDBA_PASSWORD_FOUND=1, exported with it) and
# found again by each call: a script that ran scripts/start-firebird.sh calls this again to
# take the password that may have replaced the well-known one meanwhile.
load_sysdba_password() {
  if [ -z "${FB_PASSWORD:-}" ] || [ "${EKVAR_SYSDBA_PASSWORD_FOUND:-0}" = 1 ]; then
    FB_PASSWORD="$(read_secret "$sysdba_secret_file")" || FB_PASSWORD="$sysdba_password_default"
    export EKVAR_SYSDBA_PASSWORD_FOUND=1
  fi
  export FB_PASSWORD
}

# True when SYSDBA logs in with the password on the local server. The password goes through
# the environment, never on a command line, where every local account could read it.
sysdba_login_ok() {
  ISC_USER=SYSDBA ISC_PASSWORD="$1" fbsvcmgr "localhost/$fb_port:service_mgr" info_server_version >/dev/null 2>&1
}

# A server installed before these scripts kept a password, or by hand, may still let SYSDBA in
# with the well-known password, and so every local account. Unless FB_PASSWORD was given (it
# decides), SYSDBA gets a generated password when the well-known one logs in; it is kept as
# scripts/install-deps.sh keeps one, and FB_PASSWORD becomes it. The server must run. Fails,
# leaving the kept password as it was, when the new one could not be set.
retire_well_known_password() {
  [ "${EKVAR_SYSDBA_PASSWORD_FOUND:-0}" = 1 ] || return 0
  sysdba_login_ok "$sysdba_password_default" || return 0
  local previous password
  previous="$(read_secret "$sysdba_secret_file")" || previous=""
  password="$(new_secret)"
  # Kept before it is set: a stop in between leaves the server on the well-known password,
  # which the next run replaces again, and never on one that nobody kept.
  keep_secret "$sysdba_secret_file" "$password"
  # gsec reads its command from its input, so the new password is on no command line either;
  # it changes the user through the server, as the security database takes no attachment from
  # outside. The password is hex digits, which its command line reads as they are.
  printf 'modify SYSDBA -pw %s\nquit\n' "$password" |
    ISC_USER=SYSDBA ISC_PASSWORD="$sysdba_password_default" gsec -database "localhost/$fb_port:security.db" \
      >/dev/null 2>&1 || true
  if ! sysdba_login_ok "$password"; then
    if [ -n "$previous" ]; then keep_secret "$sysdba_secret_file" "$previous"; else $SUDO rm -f "$sysdba_secret_file"; fi
    echo "SYSDBA logs in with the well-known password, and a new one could not be set" >&2
    return 1
  fi
  FB_PASSWORD="$password"
  export FB_PASSWORD
  echo "SYSDBA logged in with the well-known password; it has a generated one now, kept in" \
    "$sysdba_secret_file (readable by root only)"
}

# Starts the local Firebird server and runs ctest in the build folder against it, as SYSDBA
# with FB_PASSWORD (load_sysdba_password first); extra arguments go to ctest. Most tests wait
# on sockets, the database or threads rather than compute, so at least four run at once even
# on a two-core machine (EKVAR_JOBS overrides the number).
run_tests() {
  local build_dir="$1"
  shift
  bash "$(dirname "${BASH_SOURCE[0]}")/start-firebird.sh"
  # The start may have replaced the well-known password.
  load_sysdba_password
  export EKVAR_FB_HOST=127.0.0.1
  export EKVAR_FB_USER=SYSDBA
  local jobs="${EKVAR_JOBS:-$(nproc)}"
  if [ "$jobs" -lt 4 ]; then jobs=4; fi
  local server_before
  server_before="$(firebird_server_pid)"
  if (cd "$build_dir" && ctest --output-on-failure -j "$jobs" --timeout 300 "$@"); then return 0; fi
  # Firebird 3 itself crashes now and then under this suite's load (its log then ends with a
  # failed assertion in pthread_mutex_lock), and every test that meets the server afterwards
  # fails. That, and only that, earns the failed tests one more run, on a new server.
  if [ -n "$server_before" ] && [ "$(firebird_server_pid)" = "$server_before" ]; then return 1; fi
  echo "The Firebird server (process $server_before) stopped during the tests; the end of its log:" >&2
  tail -n 5 "${FB_LOG:-/var/log/ekvar/firebird.log}" >&2 || true
  echo "Starting it again and running the failed tests once more." >&2
  bash "$(dirname "${BASH_SOURCE[0]}")/start-firebird.sh"
  load_sysdba_password
  (cd "$build_dir" && ctest --output-on-failure -j "$jobs" --timeout 300 --rerun-failed)
}

# The process of the Firebird server that listens here, empty when none does.
firebird_server_pid() {
  pgrep -o -x firebird || true
}
