#!/usr/bin/env bash
# Installs those of the Debian packages named that are not installed yet (apt-get, as root or
# through sudo). Used by the other scripts for what they need.
#
#   scripts/install-packages.sh PACKAGE...
set -euo pipefail

missing=()
for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
[ "${#missing[@]}" -gt 0 ] || exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
