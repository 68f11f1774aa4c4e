#!/usr/bin/env bash
# Debian packages for the build and for the real tools the tests drive.
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config
      libprotobuf-dev protobuf-compiler libssl-dev zlib1g-dev libsnappy-dev libleveldb-dev
      libgtest-dev
      python3 python3-protobuf openssl fdisk gdisk lvm2 unzip libarchive-tools tar procps diffutils coreutils
      tgt libiscsi-bin socat util-linux ntfs-3g)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  SUDO=; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
