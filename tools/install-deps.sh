#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config make
  libxxhash-dev
  libprotobuf-dev protobuf-compiler
  libasio-dev
  libcli11-dev
  nlohmann-json3-dev
  libssl-dev
  librust-blake3-dev
  googletest libgmock-dev libbenchmark-dev
  liblmdb-dev libsqlite3-dev
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run 'make deps' as root)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
