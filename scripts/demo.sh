#!/usr/bin/env bash
# The demo: installs what is missing, builds, starts a private engine if none
# answers, builds the demo image, and logs the current user into a container
# through yv-shell. The demo configuration appears as /etc/yv-shell only in a
# private mount namespace; the machine's /etc is left alone.
#
#   scripts/demo.sh              interactive login when run on a terminal
#   scripts/demo.sh -c 'CMD'     a remote-command style login
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${YV_BUILD_DIR:-$root/build}

scripts/setup.sh
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target yv-shell

eval "$(scripts/engine.sh env)"
started=""
if ! docker -H "$YV_TEST_DOCKER_HOST" version >/dev/null 2>&1; then
  scripts/engine.sh start
  started=1
fi
scripts/engine.sh start >/dev/null  # builds the image when it is missing
[[ -n $started ]] && trap 'scripts/engine.sh stop' EXIT

demo=$(mktemp -d /tmp/yv-demo.XXXXXX)
chmod 755 "$demo"
mkdir -m 1777 "$demo/log"
cat >"$demo/yv-shell.json" <<JSON
{
  "logging": { "level": 0, "path": "$demo/log/yv-shell.log" },
  "container": {
    "image": "$YV_TEST_IMAGE",
    "prefix": "demo-",
    "shell": "/bin/bash",
    "workdir": "/tmp"
  }
}
JSON

args=("$@")
if ((${#args[@]} == 0)) && ! [[ -t 0 && -t 1 ]]; then
  args=(-c 'echo "hello from $(hostname) as $(id -u):$(id -g) in $(pwd)"; uname -sr')
fi
echo "demo: logging $(id -un) into container demo-$(id -un) (detach with ctrl-p ctrl-q, leave with exit)" >&2
status=0
DOCKER_HOST=$YV_TEST_DOCKER_HOST tests/support/yv-sandbox --config "$demo" -- \
  "$build/yv-shell" "${args[@]}" || status=$?
echo "demo: yv-shell exited with status $status; its log: $demo/log/yv-shell.log" >&2
exit "$status"
