#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local Firebird server need.
# Non-interactive and safe to run again: apt skips what is already installed.
#
# A Firebird server installed here gets a SYSDBA password of its own, not a default that every
# local account could guess: FB_PASSWORD when given, else a new random one. It is kept in
# /var/lib/ekvar/sysdba.secret (EKVAR_SYSDBA_SECRET_FILE), readable by root only, where the
# other scripts and the tests find it; scripts/start-firebird.sh gives it to SYSDBA. A server
# installed before (by an earlier version of these scripts, or by hand) is left to
# scripts/start-firebird.sh, which replaces the well-known password if SYSDBA still has it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/common.sh"

export DEBIAN_FRONTEND=noninteractive

if ! dpkg-query -W -f='${Status}' firebird3.0-server 2>/dev/null | grep -q 'install ok installed'; then
  if ! read_secret "$sysdba_secret_file" >/dev/null; then
    given="${FB_PASSWORD:-}"
    # One that a calling script found (the well-known default) was not given.
    if [ "${EKVAR_SYSDBA_PASSWORD_FOUND:-0}" = 1 ]; then given=""; fi
    keep_secret "$sysdba_secret_file" "${given:-$(new_secret)}"
    echo "the SYSDBA password of the Firebird server is kept in $sysdba_secret_file (readable by root only)"
  fi
  load_sysdba_password
  # The server package asks one debconf question, the SYSDBA password, on its first install
  # only; answer it up front.
  echo "firebird3.0-server shared/firebird/sysdba_password/first_install password $FB_PASSWORD" | $SUDO debconf-set-selections
  echo "firebird3.0-server shared/firebird/sysdba_password/new_password password $FB_PASSWORD" | $SUDO debconf-set-selections
fi

$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  g++ cmake make pkg-config git ca-certificates \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libboost-dev libboost-system-dev libwebsocketpp-dev libcpprest-dev libjsoncpp-dev \
  libsoci-dev firebird-dev firebird3.0-server firebird3.0-utils \
  librocksdb-dev zlib1g-dev libtbb-dev libssl-dev libsdl2-dev \
  iproute2 binutils lld openssl clang-format </dev/null
