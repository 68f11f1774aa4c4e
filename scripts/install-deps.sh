#!/usr/bin/env bash
# Debian packages for the build and for the real tools the tests drive.
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config
      libprotobuf-dev protobuf-compiler libssl-dev zlib1g-dev libsnappy-dev libleveldb-dev
      libgtest-dev clang-format
      python3 python3-protobuf openssl fdisk gdisk lvm2 unzip libarchive-tools tar procps diffutils coreutils
      tgt libiscsi-bin socat libiscsi-dev libcrypt-dev e2fsprogs dosfstools mtools fusefat fuse libfuse-dev)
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

# The NTFS tools (mkntfs, ntfscp, ntfsinfo, ntfscat, ntfsls, ntfstruncate) need only their
# library; their package also pulls in fuse3, which the fuse that fusefat needs excludes. So the
# library is installed and the tools are unpacked from their package into $NTFS_TOOLS.
NTFS_TOOLS=${NTFS_TOOLS:-/opt/ferro-ntfs}
if ! command -v mkntfs >/dev/null 2>&1 && [ ! -x "$NTFS_TOOLS/sbin/mkntfs" ]; then
  export DEBIAN_FRONTEND=noninteractive
  SUDO=; [ "$(id -u)" = 0 ] || SUDO=sudo
  dpkg-query -W -f='${Status}' libntfs-3g89 2>/dev/null | grep -q 'install ok installed' || {
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends libntfs-3g89 >/dev/null
  }
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download ntfs-3g >/dev/null 2>&1)
  $SUDO mkdir -p "$NTFS_TOOLS"
  $SUDO dpkg-deb -x "$tmp"/ntfs-3g_*.deb "$NTFS_TOOLS"
  rm -rf "$tmp"
fi
