# The parts scripts/engine.sh and scripts/podman.sh share; sourced by them
# once they have set sock, pidfile, group and first_free_gid.

# The pid in the pidfile when it names a live process called $1 (not a
# process that inherited a stale pid).
running_pid() {
  [[ -f $pidfile ]] || return 1
  local pid
  pid=$(<"$pidfile")
  [[ -n $pid && $(cat "/proc/$pid/comm" 2>/dev/null) == "$1" ]] && echo "$pid"
}

answers() {
  docker -H "unix://$sock" version >/dev/null 2>&1
}

# Waits up to a minute for the engine to answer; given a pid, only while
# that process lives.
wait_until_answering() {
  local i
  for ((i = 0; i < 120; i++)); do
    answers && return 0
    [[ -z ${1:-} ]] || kill -0 "$1" 2>/dev/null || return 1
    sleep 0.5
  done
  return 1
}

# The numeric id of the socket's group: the machine's $group, else the
# lowest id from first_free_gid on that no group has.
socket_gid() {
  local gid
  if gid=$(getent group "$group" | cut -d: -f3) && [[ -n $gid ]]; then
    echo "$gid"
    return
  fi
  gid=$first_free_gid
  while getent group "$gid" >/dev/null; do gid=$((gid + 1)); done
  echo "$gid"
}
