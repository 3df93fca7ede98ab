# shellcheck shell=bash
# Sourced by the other scripts: how they act as root, and how they keep the secrets of an
# installation (the Firebird SYSDBA password, the password of the programs' database user, the
# wallet's signature salt), each in a file of its own readable by root only.
#
# Environment (optional):
#   FB_PASSWORD               SYSDBA password; when unset, the one kept in
#                             EKVAR_SYSDBA_SECRET_FILE, else "masterkey"
#   EKVAR_SYSDBA_SECRET_FILE  where scripts/install-deps.sh keeps the SYSDBA password of a server
#                             it installs (default /var/lib/ekvar/sysdba.secret)

# Root's commands go through sudo when a script runs as another user.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

sysdba_secret_file="${EKVAR_SYSDBA_SECRET_FILE:-/var/lib/ekvar/sysdba.secret}"
# What a server installed otherwise (before these scripts kept a password, or by hand) is taken
# to have: the value that the Firebird package was commonly pre-seeded with.
sysdba_password_default=masterkey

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

# Sets and exports FB_PASSWORD: as given, else the one kept for a server these scripts
# installed, else the default.
load_sysdba_password() {
  if [ -z "${FB_PASSWORD:-}" ]; then
    FB_PASSWORD="$(read_secret "$sysdba_secret_file")" || FB_PASSWORD="$sysdba_password_default"
  fi
  export FB_PASSWORD
}

# Starts the local Firebird server and runs ctest in the build folder against it, as SYSDBA
# with FB_PASSWORD (load_sysdba_password first); extra arguments go to ctest. Most tests wait
# on sockets, the database or threads rather than compute, so at least four run at once even
# on a two-core machine (EKVAR_JOBS overrides the number).
run_tests() {
  local build_dir="$1"
  shift
  bash "$(dirname "${BASH_SOURCE[0]}")/start-firebird.sh"
  export EKVAR_FB_HOST=127.0.0.1
  export EKVAR_FB_USER=SYSDBA
  local jobs="${EKVAR_JOBS:-$(nproc)}"
  if [ "$jobs" -lt 4 ]; then jobs=4; fi
  (cd "$build_dir" && ctest --output-on-failure -j "$jobs" --timeout 300 "$@")
}
