#!/bin/bash
# A private Docker engine for the tests: its own socket, data root, exec root
# and pidfile under one directory, no networking, and a socket that members
# of one group may use: the machine's group yvdocker when it has one, else a
# numeric group id that no group of the machine has. The tests name that id
# yvdocker inside their sandbox (tests/support/yv-sandbox --group), so no
# group is added to the machine.
#
#   scripts/engine.sh start   start it (as root) and build the test image if missing
#   scripts/engine.sh stop    end it by its pid
#   scripts/engine.sh env     print the variables the tests read
#
# YV_ENGINE_DIR overrides the directory (default /tmp/yv-engine).
set -euo pipefail

dir=${YV_ENGINE_DIR:-/tmp/yv-engine}
sock=$dir/docker.sock
pidfile=$dir/docker.pid
image=yv-test:latest
group=yvdocker
first_free_gid=59000
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

die() {
  echo "engine.sh: $*" >&2
  exit 1
}

# shellcheck source=scripts/engine-common.sh
source "$here/engine-common.sh"

start() {
  [[ $(id -u) == 0 ]] || die "start needs root"
  command -v dockerd >/dev/null || die "dockerd not found (install docker.io)"
  command -v docker >/dev/null || die "docker client not found (install docker.io)"
  mkdir -p "$dir"
  chmod 755 "$dir"

  local gid=""
  if ! running_pid dockerd >/dev/null; then
    gid=$(socket_gid)
    rm -f "$pidfile" "$sock"
    # setsid: the engine outlives the shell that started it.
    setsid dockerd \
      --host "unix://$sock" \
      --group "$gid" \
      --data-root "$dir/data" \
      --exec-root "$dir/exec" \
      --pidfile "$pidfile" \
      --bridge=none --iptables=false --ip6tables=false \
      </dev/null >>"$dir/dockerd.log" 2>&1 &
  fi
  # Also waits for an engine that an earlier call is still starting.
  wait_until_answering || die "engine did not answer; see $dir/dockerd.log"

  # A running engine keeps the group it was given.
  [[ -n $gid ]] || gid=$(stat -c %g "$sock")
  chgrp "$gid" "$sock"
  chmod 660 "$sock"

  # The image carries the hash of the script that made it, so an engine
  # directory kept from an older checkout gets the current image.
  local recipe have
  recipe=$(sha256sum "$here/make-test-image.sh" | cut -c1-16)
  have=$(docker -H "unix://$sock" image inspect -f '{{index .Config.Labels "yv.recipe"}}' "$image" 2>/dev/null || true)
  if [[ $have != "$recipe" ]]; then
    DOCKER_HOST="unix://$sock" "$here/make-test-image.sh" "$image"
  fi
}

stop() {
  local pid
  pid=$(running_pid dockerd) || return 0
  kill "$pid"
  local i
  for ((i = 0; i < 120; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.25
  done
  die "engine $pid did not stop"
}

case ${1:-} in
  start) start ;;
  stop) stop ;;
  env)
    echo "export YV_TEST_DOCKER_HOST=unix://$sock"
    echo "export YV_TEST_IMAGE=$image"
    ;;
  *) die "usage: engine.sh start|stop|env" ;;
esac
