#!/bin/sh
# Installs the Debian packages the build, the hosted board and the tests need.
# As root it installs what is missing; otherwise it prints the one apt-get line.
set -eu
PKGS="cmake ninja-build g++ gcc make libssl-dev zlib1g-dev libgtest-dev libgmock-dev \
iproute2 util-linux python3 socat openssl python3-aiosmtpd sox python3-pyftpdlib \
curl chromium chromium-driver python3-selenium"
missing=""
# FAT images for the USB backup tests.
PKGS="$PKGS mtools dosfstools"
# The fuzz tree: clang and its runtime libraries (libFuzzer, sanitizers).
PKGS="$PKGS clang libclang-rt-14-dev"
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
    echo "bootstrap: installing$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || true
    apt-get install -y -qq --no-install-recommends $missing
else
    echo "bootstrap: missing packages; run as root:"
    echo "  apt-get install -y$missing"
    exit 1
fi
