#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Idempotent: runs apt-get only when something is missing. Needs root.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libboost-dev libssl-dev nlohmann-json3-dev libgtest-dev googletest
  docker.io busybox-static util-linux
  openssh-server openssh-client rsync git
  clang libclang-rt-14-dev llvm   # fuzzing (libFuzzer) and readable sanitizer reports
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # The engine must not start through the init system here; we run our own.
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
