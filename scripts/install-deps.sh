#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local Firebird server need.
# Non-interactive and safe to run again: apt skips what is already installed.
set -euo pipefail

FB_PASSWORD="${FB_PASSWORD:-masterkey}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
# The server package asks one debconf question, the SYSDBA password; answer it up front.
echo "firebird3.0-server shared/firebird/sysdba_password/first_install password $FB_PASSWORD" | $SUDO debconf-set-selections
echo "firebird3.0-server shared/firebird/sysdba_password/new_password password $FB_PASSWORD" | $SUDO debconf-set-selections

$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  g++ cmake make pkg-config git ca-certificates \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libboost-dev libboost-system-dev libwebsocketpp-dev libcpprest-dev libjsoncpp-dev \
  libsoci-dev firebird-dev firebird3.0-server firebird3.0-utils \
  librocksdb-dev zlib1g-dev libtbb-dev libssl-dev libsdl2-dev \
  iproute2 binutils openssl </dev/null
