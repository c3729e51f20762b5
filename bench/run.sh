#!/usr/bin/env bash
# Benchmarks yv-shell against `docker exec` from the same engine's client,
# side by side on one running container (and first logins against `docker
# run` + `docker exec`), and prints one table of medians.
# Not part of the test command. Needs root (private engine, sandbox).
#
#   bench/run.sh [OPTIONS]
#
#   --full               the figures of record: --size 1G --session-rounds 10
#                        (about 25 minutes; the default run takes about 8)
#   --size SIZE          bytes per throughput run (default 128M)
#   --rounds N           rounds after the warm-up (default 10)
#   --sessions N         concurrent idle sessions (default 100)
#   --session-rounds N   rounds of the idle-sessions case (default 3)
#   --idle-seconds S     how long the idle sessions are watched (default 10)
#   --includes N         include files for the selection case (default 1000)
#   --storm-users N      first logins started at once in the storm case (default 50)
#   --storm-rounds N     rounds of the storm case (default 3)
#   --cases LIST         which cases, e.g. 1,4 (default 1,2,3,4,5,6,7,8; 9, the cost
#                        of recording a terminal session, runs only when named);
#                        `--cases soak` runs the soak alone (bench/soak.py)
#   --soak-logins N      logins of the soak (default 1000)
#   --soak-kinds LIST    only these kinds of soak login (command, interactive,
#                        detach, dropped, sighup, killed; default all)
#   --user NAME          the login user (default yvbench, made in the sandbox's /etc)
#   --profile            also run each case once under perf stat, strace -c and
#                        callgrind; the reports stay in the work directory
#   --compare BINARY     case 1 also runs this other yv-shell build (an older
#                        one, say) against this one, alternating in every round
#   --timeline           also trace one warm login (strace -f -tt -T) and print
#                        its engine requests, each with when it was sent and
#                        answered
#   --keep               keep the work directory (configuration, log, raw results)
#
# Environment: YV_BUILD_DIR (default build-bench, a Release build),
# YV_ENGINE_DIR (default /tmp/yv-engine-bench); an engine already running
# there is used and left running, one started here is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${YV_BUILD_DIR:-$root/build-bench}
export YV_ENGINE_DIR=${YV_ENGINE_DIR:-/tmp/yv-engine-bench}

die() {
  echo "bench: $*" >&2
  exit 1
}

[[ $(id -u) == 0 ]] || die "needs root"
keep=0
profile=0
compare=""
soak=0
soak_args=()
driver_args=()
while (($#)); do
  case $1 in
    --keep) keep=1; shift ;;
    --full) driver_args+=(--size 1G --session-rounds 10); shift ;;
    --profile) profile=1; driver_args+=(--profile); shift ;;
    --timeline)
      command -v strace >/dev/null || die "--timeline needs strace"
      driver_args+=(--timeline); shift ;;
    --compare)
      (($# >= 2)) || die "$1 needs a value"
      compare=$2; shift 2 ;;
    --size | --rounds | --sessions | --session-rounds | --idle-seconds | --includes | --user | \
      --storm-users | --storm-rounds)
      (($# >= 2)) || die "$1 needs a value"
      driver_args+=("$1" "$2"); shift 2 ;;
    --cases)
      (($# >= 2)) || die "$1 needs a value"
      if [[ $2 == soak ]]; then soak=1; else driver_args+=("$1" "$2"); fi
      shift 2 ;;
    --soak-logins)
      (($# >= 2)) || die "$1 needs a value"
      soak_args+=(--logins "$2"); shift 2 ;;
    --soak-kinds)
      (($# >= 2)) || die "$1 needs a value"
      soak_args+=(--kinds "$2"); shift 2 ;;
    -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0"; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done

scripts/setup.sh
if ((profile)); then
  for tool in perf strace valgrind; do
    command -v "$tool" >/dev/null || die "--profile needs $tool"
  done
fi
docker=$(command -v docker) || die "docker client not found"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target yv-shell yv-shellctl yv-bench-spawn yv-bench-select yv-bench-floor -j"$(( $(nproc) < 6 ? $(nproc) : 6 ))" >/dev/null

sock=$YV_ENGINE_DIR/docker.sock
stop_engine=0
if ! "$docker" -H "unix://$sock" version >/dev/null 2>&1; then
  stop_engine=1
fi
scripts/engine.sh start
eval "$(scripts/engine.sh env)"

work=$(mktemp -d /tmp/yv-bench.XXXXXX)
chmod 755 "$work"
mkdir -p "$work/conf" "$work/log"
chmod 1777 "$work/log"
cleanup() {
  ((stop_engine)) && scripts/engine.sh stop
  if ((keep || profile)); then
    echo "bench: work directory kept: $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
# The programs the bench user runs, copied where that user can reach them:
# the build (or the compared binary) may lie in a directory only root may
# enter, such as a clone inside a mktemp -d directory.
install -d -m 755 "$work/bin"
install -m 755 "$build/yv-shell" "$build/yv-shellctl" "$build/bench/yv-bench-select" \
  "$build/bench/yv-bench-floor" "$work/bin/"
if [[ -n $compare ]]; then
  install -m 755 "$compare" "$work/bin/yv-shell-compared"
  driver_args+=(--compare "$work/bin/yv-shell-compared")
fi

echo "bench: yv-shell $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?')," \
  "$("$docker" --version)," "engine $("$docker" -H "$YV_TEST_DOCKER_HOST" version -f '{{.Server.Version}}')," \
  "$(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2

# The socket's group: the machine's name for its id, or yvdocker made in
# the sandbox (scripts/engine.sh adds no group to the machine).
sock_gid=$(stat -c %g "$sock")
sock_group=$(getent group "$sock_gid" | cut -d: -f1) || true
sandbox_groups=()
if [[ -z $sock_group ]]; then
  sock_group=yvdocker
  sandbox_groups=(--group "$sock_group:$sock_gid")
fi

if ((soak)); then
  tests/support/yv-sandbox --config "$work/conf" "${sandbox_groups[@]}" -- \
    /usr/bin/python3 "$root/bench/soak.py" \
    --docker-group "$sock_group" \
    --work "$work" \
    --yv "$work/bin/yv-shell" \
    --ctl "$work/bin/yv-shellctl" \
    --docker "$docker" \
    --host "$YV_TEST_DOCKER_HOST" \
    --image "$YV_TEST_IMAGE" \
    --engine-pidfile "$YV_ENGINE_DIR/docker.pid" \
    "${soak_args[@]}"
  exit
fi
tests/support/yv-sandbox --config "$work/conf" "${sandbox_groups[@]}" -- \
  /usr/bin/python3 "$root/bench/driver.py" \
  --docker-group "$sock_group" \
  --work "$work" \
  --yv "$work/bin/yv-shell" \
  --spawn "$build/bench/yv-bench-spawn" \
  --select "$work/bin/yv-bench-select" \
  --floor "$work/bin/yv-bench-floor" \
  --docker "$docker" \
  --host "$YV_TEST_DOCKER_HOST" \
  --image "$YV_TEST_IMAGE" \
  "${driver_args[@]}"
