#!/bin/bash
# A private Podman service for the tests, beside the Docker engine of
# scripts/engine.sh: Podman's Docker-compatible API (podman system service)
# on its own socket, run as root with its state under one directory.
#
# The machine's own Podman set-up (/etc/containers, /var/lib/containers,
# /run/podman, /run/libpod) is never written: the files Podman reads come
# from the directory (CONTAINERS_CONF, CONTAINERS_STORAGE_CONF,
# CONTAINERS_REGISTRIES_CONF); the service runs in a mount namespace of its
# own in which /etc, /run and /var/lib are overlaid with writable layers kept
# in the directory (for what Podman writes there regardless, such as the blob
# cache of an image import or pull); and it has a network namespace of its
# own, so that whatever network a container gets (Podman's default bridge,
# or "host") is made there and never on the machine's network. Cgroups are
# made directly (cgroupfs: there is no systemd to ask), events go to a file,
# the shared memory of Podman's locks is in a /dev/shm of the service's own,
# and the containers' limits are those the host lets the service have. The
# socket's group is the one scripts/engine.sh gives the Docker engine's.
#
#   scripts/podman.sh start   start it (as root) and load the test image if missing;
#                             exit status 77 when Podman cannot run on this host
#                             (the file "unavailable" in the directory says why)
#   scripts/podman.sh stop    end it by its pid, and what it left in its namespace
#   scripts/podman.sh env     print the variables the tests read
#
# YV_PODMAN_DIR overrides the directory (default /tmp/yv-podman).
set -euo pipefail

dir=${YV_PODMAN_DIR:-/tmp/yv-podman}
sock=$dir/podman.sock
pidfile=$dir/podman.pid
image=yv-test:latest
group=yvdocker
first_free_gid=59000
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

die() {
  echo "podman.sh: $*" >&2
  exit 1
}

# shellcheck source=scripts/engine-common.sh
source "$here/engine-common.sh"

# Podman can't serve here at all: the caller may skip what needs it.
# The reason also goes to the file "unavailable" in the directory.
unavailable() {
  echo "podman.sh: Podman cannot run on this host: $*" >&2
  mkdir -p "$dir" && echo "$*" >"$dir/unavailable"
  exit 77
}

# The service's storage and limits, on the command line as well as in the
# configuration files.
flags=(--root "$dir/storage" --runroot "$dir/run" --storage-driver overlay
  --cgroup-manager cgroupfs --events-backend file --tmpdir "$dir/tmp")

# The limits of open files and processes that the service runs with and
# gives its containers: the caller's hard limits, the processes at most
# 32768, which the service lowers its own to when it has more.
limit() {
  local have=$1 most=$2
  [[ $have == unlimited ]] || ((have > most)) && have=$most
  echo "$have"
}
nofile=$(limit "$(ulimit -Hn)" 1048576)
nproc=$(limit "$(ulimit -Hu)" 32768)

write_config() {
  mkdir -p "$dir/storage" "$dir/run" "$dir/tmp" "$dir/networks"
  # The OCI runtime: crun when the host has it, else runc (docker.io's).
  local runtime
  runtime=$(command -v crun || command -v runc) || unavailable "no OCI runtime (crun or runc)"
  cat >"$dir/containers.conf" <<EOF
# Written by scripts/podman.sh for the private test service.
[containers]
log_driver = "k8s-file"
# The service's own limits: Podman's defaults for root (open files and
# processes 1048576) are above what this host lets a process raise them to.
default_ulimits = ["nofile=$nofile:$nofile", "nproc=$nproc:$nproc"]

[network]
network_config_dir = "$dir/networks"

[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$dir/events.log"
tmp_dir = "$dir/tmp"
static_dir = "$dir/storage/libpod"
volume_path = "$dir/storage/volumes"
image_copy_tmp_dir = "$dir/tmp"
runtime = "$(basename "$runtime")"
EOF
  cat >"$dir/storage.conf" <<EOF
[storage]
driver = "overlay"
graphroot = "$dir/storage"
runroot = "$dir/run"
EOF
  # No registry to search: an image name is taken as written.
  cat >"$dir/registries.conf" <<EOF
unqualified-search-registries = []
short-name-mode = "disabled"
EOF
}

# What runs in the service's namespaces before the service itself:
# the overlays, whose layers go under the directory $1. Exit status 125
# when they can't be made.
# shellcheck disable=SC2016
in_namespace='
  layers=$1
  shift
  for d in /etc /run /var/lib; do
    n=${d#/}
    n=$layers/${n//\//-}
    mkdir -p "$n/upper" "$n/work" &&
      mount -t overlay yv-podman -o "lowerdir=$d,upperdir=$n/upper,workdir=$n/work" "$d" ||
      { echo "podman.sh: no private $d for the service" >&2; exit 125; }
  done
  # Its locks live in shared memory (/dev/shm/libpod_lock): a /dev/shm of its own.
  mount -t tmpfs -o mode=1777,nosuid,nodev yv-podman-shm /dev/shm ||
    { echo "podman.sh: no private /dev/shm for the service" >&2; exit 125; }
  exec "$@"'

start() {
  [[ $(id -u) == 0 ]] || die "start needs root"
  command -v podman >/dev/null || unavailable "podman not found (scripts/setup.sh installs it)"
  command -v unshare >/dev/null || unavailable "unshare not found (install util-linux)"
  command -v docker >/dev/null || die "docker client not found (install docker.io)"
  mkdir -p "$dir"
  chmod 755 "$dir"
  rm -f "$dir/unavailable"

  local gid="" pid status
  if pid=$(running_pid podman); then
    gid=$(stat -c %g "$sock")
  else
    write_config
    gid=$(socket_gid)
    rm -rf "$pidfile" "$sock" "$dir/layers"
    # setsid: the service outlives the shell that started it; --time 0: it
    # never ends for want of requests. Neither setsid nor unshare forks
    # here, and bash execs, so $! is the service's pid.
    CONTAINERS_CONF=$dir/containers.conf CONTAINERS_STORAGE_CONF=$dir/storage.conf \
      CONTAINERS_REGISTRIES_CONF=$dir/registries.conf \
      setsid prlimit --nofile="$nofile:$nofile" --nproc="$nproc:$nproc" unshare --mount --propagation private --net -- \
      bash -c "$in_namespace" podman-namespace "$dir/layers" \
      podman "${flags[@]}" system service --time 0 "unix://$sock" \
      </dev/null >>"$dir/podman.log" 2>&1 &
    pid=$!
    echo "$pid" >"$pidfile"
    if ! wait_until_answering "$pid"; then
      if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid" && status=0 || status=$?
        ((status == 125)) && unavailable "$(tail -n 1 "$dir/podman.log")"
      fi
      die "Podman did not answer; see $dir/podman.log"
    fi
  fi
  wait_until_answering "$pid" || die "Podman did not answer; see $dir/podman.log"
  chgrp "$gid" "$sock"
  chmod 660 "$sock"

  # The same image as the Docker engine's, from the same script, imported
  # through the service's Docker-compatible API.
  local recipe have
  recipe=$(sha256sum "$here/make-test-image.sh" | cut -c1-16)
  have=$(docker -H "unix://$sock" image inspect -f '{{index .Config.Labels "yv.recipe"}}' "$image" 2>/dev/null || true)
  if [[ $have != "$recipe" ]]; then
    DOCKER_HOST="unix://$sock" "$here/make-test-image.sh" "$image"
  fi
}

# Ends the service: its containers first (the tests remove theirs; this is
# for one killed half-way), then the service, then what it left in its
# namespace (conmon keeps watching an ended exec for minutes).
stop() {
  local pid ns
  pid=$(running_pid podman) || return 0
  ns=$(readlink "/proc/$pid/ns/mnt")
  local ids
  mapfile -t ids < <(docker -H "unix://$sock" ps -aq 2>/dev/null)
  ((${#ids[@]} == 0)) || docker -H "unix://$sock" rm -f "${ids[@]}" >/dev/null 2>&1 || true
  kill "$pid"
  local i
  for ((i = 0; i < 120; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.25
  done
  kill -0 "$pid" 2>/dev/null && die "Podman service $pid did not stop"
  # Only a namespace of its own (never this script's) is swept.
  [[ $ns != "$(readlink /proc/self/ns/mnt)" ]] || return 0
  local p left=()
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/ns/mnt" 2>/dev/null) == "$ns" ]] && kill "${p#/proc/}" 2>/dev/null &&
      left+=("${p#/proc/}")
  done
  # They end in a moment (conmon runs its clean-up first).
  for ((i = 0; i < 40 && ${#left[@]}; i++)); do
    sleep 0.25
    for p in "${!left[@]}"; do kill -0 "${left[p]}" 2>/dev/null || unset "left[p]"; done
  done
  return 0
}

case ${1:-} in
  start) start ;;
  stop) stop ;;
  env)
    echo "export YV_TEST_PODMAN_HOST=unix://$sock"
    echo "export YV_TEST_PODMAN_IMAGE=$image"
    ;;
  *) die "usage: podman.sh start|stop|env" ;;
esac
