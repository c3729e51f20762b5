#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Idempotent: runs apt-get only when something is missing. Needs root.
# No service starts: the packages are installed with a policy-rc.d in place.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libboost-dev libssl-dev nlohmann-json3-dev libgtest-dev googletest
  docker.io podman busybox-static util-linux
  openssh-server openssh-client rsync git
  docker-registry                 # a registry on loopback for the pull tests
  asciinema                       # replaying recorded sessions (asciinema cat in the tests)
  clang libclang-rt-14-dev llvm   # fuzzing (libFuzzer) and readable sanitizer reports
  clang-tidy                      # the naming check (scripts/tidy.sh)
  lintian systemd                 # the package test (tests/package): lintian, systemd-tmpfiles
  debootstrap                     # the clean Debian root the package is installed into (tests/package)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Installing docker.io and openssh-server would start the system engine
  # and an sshd on port 22 through the init system. The tests and the demo
  # run their own, so no service may start: a policy-rc.d that refuses every
  # action (exit status 101) for the duration of the install. One that is
  # already there is the administrator's and stays as it is.
  policy=/usr/sbin/policy-rc.d
  ours=""
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\n# Made by yv-shell scripts/setup.sh for one install: no service starts.\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    ours=1
    trap 'rm -f "$policy"' EXIT
    trap 'exit 1' INT TERM HUP
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [[ -n $ours ]]; then
    rm -f "$policy"
    trap - EXIT INT TERM HUP
  fi
fi
