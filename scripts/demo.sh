#!/usr/bin/env bash
# The demo: a short tour of a login through yv-shell. It installs what is
# missing, builds, starts a private engine unless one answers already, and
# logs a demo user into that user's own container: the user's uid and gid,
# the home directory mounted in, a prompt that names the container.
#
#   scripts/demo.sh              interactive login when run on a terminal
#   scripts/demo.sh -c 'CMD'     a remote-command style login, as ssh runs one
#
# The demo user yvdemo, its groups and /etc/yv-shell exist only in a private
# mount namespace (tests/support/yv-sandbox); the machine's /etc is left
# alone. The engine keeps running after the demo, so that a detached session
# (ctrl-p ctrl-q) can be joined again by the next run. Its directory, with
# the demo's home directory, configuration and log under demo/, is
# $YV_ENGINE_DIR (default /tmp/yv-engine-demo). To end it:
#
#   YV_ENGINE_DIR=/tmp/yv-engine-demo scripts/engine.sh stop
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${YV_BUILD_DIR:-$root/build}
export YV_ENGINE_DIR=${YV_ENGINE_DIR:-/tmp/yv-engine-demo}
user=yvdemo

scripts/setup.sh
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target yv-shell >/dev/null

# Starts the engine unless it runs; builds the image when it is missing.
scripts/engine.sh start >/dev/null
eval "$(scripts/engine.sh env)"
sock=${YV_TEST_DOCKER_HOST#unix://}

# The engine socket's group: the machine's name for its id, or yvdocker made
# in the sandbox.
sandbox=(tests/support/yv-sandbox)
sock_gid=$(stat -c %g "$sock")
sock_group=$(getent group "$sock_gid" | cut -d: -f1) || true
if [[ -z $sock_group ]]; then
  sock_group=yvdocker
  sandbox+=(--group "$sock_group:$sock_gid")
fi
sandbox+=(--account "$user:$sock_group")

# The demo user's ids, as every sandbox gives them.
ids=$("${sandbox[@]}" -- /bin/sh -c "id -u $user && id -g $user")
uid=${ids%$'\n'*}
gid=${ids#*$'\n'}

# Everything the demo keeps lives beside the engine: the configuration, the
# home directory, the log, and the account files the container sees.
demo=$YV_ENGINE_DIR/demo
home=$demo/home/$user
mkdir -p "$demo/etc" "$demo/log" "$home"
chmod 755 "$demo" "$demo/etc" "$demo/home"
# The logins' locks: root's and the engine socket's group's alone, as a
# login asks of its lock directory.
install -d -m 2770 -o root -g "$sock_gid" "$demo/lock"
chown "$uid:$gid" "$home" "$demo/log"
printf 'root:x:0:0:root:/root:/bin/sh\n%s:x:%s:%s:yv-shell demo:/home/%s:/bin/bash\n' \
  "$user" "$uid" "$gid" "$user" >"$demo/passwd"
printf 'root:x:0:\n%s:x:%s:\n' "$user" "$gid" >"$demo/group"
chmod 644 "$demo/passwd" "$demo/group"
if [[ ! -e $home/.bashrc ]]; then
  cat >"$home/.bashrc" <<'BASHRC'
# The demo's prompt names the container it runs in.
PS1='\[\e[1;36m\][container demo-\u]\[\e[0m\] \u:\w\$ '
BASHRC
  echo "This file is in $home on the host, mounted at /home/$user in the container." >"$home/hello.txt"
  chown "$uid:$gid" "$home/.bashrc" "$home/hello.txt"
fi

cat >"$demo/etc/yv-shell.json" <<JSON
{
  "logging": { "level": 1, "path": "$demo/log/yv-shell.log" },
  "lockDir": "$demo/lock",
  "container": {
    "image": "$YV_TEST_IMAGE",
    "prefix": "demo-",
    "shell": "/bin/bash",
    "workdir": "/home/\$USER",
    "volumes": [
      { "Type": "bind", "Source": "$demo/home/\$USER", "Target": "/home/\$USER" },
      { "Type": "bind", "Source": "$demo/passwd", "Target": "/etc/passwd", "ReadOnly": true },
      { "Type": "bind", "Source": "$demo/group", "Target": "/etc/group", "ReadOnly": true }
    ]
  }
}
JSON
chmod 644 "$demo/etc/yv-shell.json"

args=("$@")
if ((${#args[@]} == 0)) && ! [[ -t 0 && -t 1 ]]; then
  args=(-c 'echo "$(id -un) ($(id -u):$(id -g)) in $PWD of container demo-$(id -un)"; cat hello.txt')
fi
running=$(docker -H "$YV_TEST_DOCKER_HOST" ps -q --filter "name=^/demo-$user\$")
if ((${#args[@]} == 0)); then
  if [[ -n $running ]]; then
    echo "demo: joining $user's running container demo-$user" >&2
  else
    echo "demo: logging $user into a new container demo-$user" >&2
  fi
  echo "demo: detach with ctrl-p ctrl-q (run scripts/demo.sh again to come back), leave with exit" >&2
fi
status=0
# A clean environment, as a login gets it (no SUDO_USER of the caller).
env -i PATH=/usr/local/bin:/usr/bin:/bin TERM="${TERM:-xterm}" LANG="${LANG:-C.UTF-8}" \
  USER="$user" HOME="/home/$user" DOCKER_HOST="$YV_TEST_DOCKER_HOST" \
  "${sandbox[@]}" --config "$demo/etc" --user "$user" -- "$build/yv-shell" "${args[@]}" ||
  status=$?
if ((${#args[@]} == 0)); then
  echo "demo: yv-shell exited with status $status; its log: $demo/log/yv-shell.log" >&2
  if [[ -n $(docker -H "$YV_TEST_DOCKER_HOST" ps -q --filter "name=^/demo-$user\$") ]]; then
    echo "demo: container demo-$user keeps running (a detached shell is a session); scripts/demo.sh joins it" >&2
  fi
  echo "demo: the engine keeps running; stop it with: YV_ENGINE_DIR=$YV_ENGINE_DIR scripts/engine.sh stop" >&2
fi
exit "$status"
