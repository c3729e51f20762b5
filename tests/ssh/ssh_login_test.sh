#!/bin/bash
# Real logins through OpenSSH. The build is installed into a temporary prefix,
# a private sshd on a loopback port runs the installed yv-shell as the login
# shell of two test users, and ssh, scp, sftp, rsync and git reach the users'
# containers through it.
#
#   ssh_login_test.sh BUILD_DIR
#
# Needs root, sshd, ssh, scp, sftp, rsync, git, python3, the docker client
# and the private test engine (YV_TEST_DOCKER_HOST and YV_TEST_IMAGE, from
# scripts/engine.sh env; with YV_TEST_ENGINE=podman, YV_TEST_PODMAN_HOST and
# YV_TEST_PODMAN_IMAGE from scripts/podman.sh env). When something is missing
# it exits 77 (skipped), or 1 when CI is set.
#
# YV_SSH_CASES="command transfers interactive fast_detach dropped silent_client closed_input
#   interrupt concurrent early_reader reasons"
# picks cases to run;
# YV_SSH_KEEP=1 keeps the temporary directory (sshd and yv-shell logs).
# YV_SSH_CONFINED=1 installs yv-shell set-group-id to the engine socket's
# group (confined mode) and leaves the users out of that group: the engine is
# the main file's, the log and the start locks the group's alone, and every
# login is handed a DOCKER_HOST that leads nowhere, which must not count.
#
# The machine's /etc is left alone: the users and groups, /etc/shells and
# /etc/yv-shell exist only in a private mount namespace (tests/support/yv-sandbox) in which
# sshd and the clients run. Everything else lives in one temporary directory
# that is removed at the end, with sshd, the clients and the containers.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
sandbox=$source_dir/tests/support/yv-sandbox
ptydrive=$here/ptydrive.py

skip_or_fail() {
  if [[ -n ${CI:-} ]]; then
    echo "FAIL: $* (required under CI)" >&2
    exit 1
  fi
  echo "SKIP: $*" >&2
  exit 77
}

# --- inside the sandbox --------------------------------------------------------

if [[ ${1:-} == --inside ]]; then
  tmp=$2
  # shellcheck source=/dev/null
  source "$tmp/vars"
  # shellcheck source=tests/support/checks.sh
  source "$here/../support/checks.sh"  # fail, wait_for
  # The end of a file, for a failure message: never a whole (possibly huge) file.
  last_lines() { tail -n 20 "$1" | cut -c1-400; }

  docker_() { docker -H "$YV_TEST_DOCKER_HOST" "$@"; }
  container_state() {
    local state
    state=$(docker_ inspect -f '{{.State.Status}}' "$1" 2>/dev/null) || state=gone
    echo "$state"
  }
  container_gone() { [[ $(container_state "$1") == gone ]]; }
  container_running() { [[ $(container_state "$1") == running ]]; }

  # Pids of the processes that run the installed yv-shell.
  yv_shell_pids() {
    local exe pid
    for exe in /proc/[0-9]*/exe; do
      [[ $(readlink "$exe" 2>/dev/null) == "$shell" ]] || continue
      pid=${exe#/proc/}
      echo "${pid%/exe}"
    done
  }
  no_yv_shell_left() { [[ -z $(yv_shell_pids) ]]; }

  log_has() { grep -qF -- "$1" "$tmp/log/yv-shell.log"; }

  sshd_pid=""
  stop_sshd() {
    [[ -n $sshd_pid ]] || return 0
    kill "$sshd_pid" 2>/dev/null
    wait_for 5 eval '! kill -0 "$sshd_pid" 2>/dev/null' || kill -KILL "$sshd_pid" 2>/dev/null
    sshd_pid=""
  }
  trap stop_sshd EXIT

  # Users: alice belongs to the group of the group include file, bob has a
  # user include file. All may use the engine's socket; carol's logins are
  # pointed at an engine that is not there, dave's include file names an
  # image that can't be pulled.
  groupadd yvssh-dev || exit 1
  mkdir -p "$tmp/skel" "$tmp/home"
  for user in yvssh-alice yvssh-bob yvssh-carol yvssh-dave; do
    extra=()
    groups=$([[ -z $confined ]] && echo "$sock_group")
    [[ $user == yvssh-alice ]] && groups+=${groups:+,}yvssh-dev
    [[ -n $groups ]] && extra=(-G "$groups")
    # "*": no password login, yet not a locked account (sshd refuses those).
    useradd -m -k "$tmp/skel" -d "$tmp/home/$user" -s /bin/bash -p '*' "${extra[@]}" "$user" || exit 1
    usermod -s "$shell" "$user" || exit 1
    install -d -m 700 -o "$user" -g "$user" "$tmp/home/$user/.ssh"
    install -m 600 -o "$user" -g "$user" "$tmp/id_ed25519.pub" "$tmp/home/$user/.ssh/authorized_keys"
  done
  add-shell "$shell"
  # The containers see these through read-only bind mounts; the engine
  # resolves mount sources outside this namespace, so they are copies.
  cp /etc/passwd "$tmp/passwd" && cp /etc/group "$tmp/group" && chmod 644 "$tmp/passwd" "$tmp/group"

  [[ -d /run/sshd ]] || mkdir -m 755 /run/sshd  # sshd's privilege separation directory
  /usr/sbin/sshd -t -f "$tmp/sshd_config" || exit 1
  /usr/sbin/sshd -D -e -f "$tmp/sshd_config" 2>>"$tmp/sshd.log" &
  sshd_pid=$!
  answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
  if ! wait_for 10 answers; then
    tail -n 40 "$tmp/sshd.log" >&2
    echo "FAIL: sshd did not listen on 127.0.0.1:$port" >&2
    exit 1
  fi

  ssh_() { ssh -F "$tmp/ssh_config" "$@"; }
  head -c 300000 /dev/urandom >"$tmp/random.bin"  # the payload of the transfers
  home_a=$tmp/home/yvssh-alice
  box_a=${prefix}dev-yvssh-alice
  box_b=${prefix}bob-yvssh-bob

  # A remote command: output, standard error, exit status, the user's own
  # identity and home inside the container, and the include file's prefix.
  case_command() {
    local out err status
    out=$(ssh_ yvssh-alice@yvtest 'echo "$(id -un) $(id -gn) $PWD $HOME"; echo to-stderr >&2; exit 7' 2>"$tmp/err")
    status=$?
    err=$(cat "$tmp/err")
    [[ $status == 7 ]] || fail "command: exit status $status, want 7 (stderr: $err)"
    [[ $out == "yvssh-alice yvssh-alice $home_a $home_a" ]] || fail "command: stdout '$out'"
    [[ $err == to-stderr ]] || fail "command: stderr '$err'"
    if [[ -n $confined ]]; then
      # The engine is reached through yv-shell alone: not by the user.
      local direct
      direct=$(setpriv --reuid yvssh-alice --regid yvssh-alice --init-groups /usr/bin/python3 -c \
        'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' \
        "${YV_TEST_DOCKER_HOST#unix://}" 2>&1) && fail "command: alice opened the engine's socket"
      [[ $direct == *PermissionError* ]] || fail "command: alice's connect: $direct"
      log_has "ignoring DOCKER_HOST; the engine is the main file's" ||
        fail "command: no record of the ignored DOCKER_HOST"
    fi
    log_has "Checking if container $box_a is running" || fail "command: the group include did not select $box_a"
    wait_for 15 container_gone "$box_a" ||
      fail "command: $box_a left behind after the last session ($(container_state "$box_a"))"

    out=$(ssh_ yvssh-bob@yvtest 'id -un' 2>&1)
    [[ $out == yvssh-bob ]] || fail "command: bob's stdout '$out'"
    log_has "Checking if container $box_b is running" || fail "command: the user include did not select $box_b"

    # Standard input reaches the command and its end arrives: cat ends.
    out=$(printf 'one\ntwo\n' | ssh_ yvssh-alice@yvtest 'cat; echo end' 2>&1)
    [[ $out == $'one\ntwo\nend' ]] || fail "command: stdin passed as '$out'"
    ssh_ yvssh-alice@yvtest 'cat' <"$tmp/random.bin" >"$tmp/random.back" 2>"$tmp/err" &&
      cmp -s "$tmp/random.bin" "$tmp/random.back" ||
      fail "command: binary stdin did not come back unchanged ($(last_lines "$tmp/err"))"
  }

  # Files written through the login land in the container's home, which is
  # the user's home on the host, owned by the user.
  owned_by() {
    local user=$1 path=$2
    [[ -e $path && $(stat -c %U "$path") == "$user" ]] || fail "$path missing or not owned by $user"
  }
  # The program that the login ran in the container, from the log.
  ran_in_container() {
    log_has "$1" || fail "$2 did not run through the login shell (no $1 in the log's cmd records)"
  }

  case_transfers() {
    local src=$tmp/random.bin
    scp -F "$tmp/ssh_config" -q "$src" yvssh-alice@yvtest:via-sftp.bin 2>"$tmp/err" ||
      fail "scp (SFTP): $(last_lines "$tmp/err")"
    cmp -s "$src" "$home_a/via-sftp.bin" || fail "scp (SFTP): copy differs"
    owned_by yvssh-alice "$home_a/via-sftp.bin"
    ran_in_container '"/usr/lib/openssh/sftp-server"' "scp (SFTP)"

    scp -F "$tmp/ssh_config" -q -O "$src" yvssh-alice@yvtest:via-scp.bin 2>"$tmp/err" &&
      scp -F "$tmp/ssh_config" -q -O yvssh-alice@yvtest:via-scp.bin "$tmp/scp.back" 2>"$tmp/err" ||
      fail "scp -O: $(last_lines "$tmp/err")"
    cmp -s "$src" "$home_a/via-scp.bin" && cmp -s "$src" "$tmp/scp.back" || fail "scp -O: copy differs"
    owned_by yvssh-alice "$home_a/via-scp.bin"
    ran_in_container '"scp -t ' "scp -O (upload)"
    ran_in_container '"scp -f ' "scp -O (download)"

    # sftp sees the container's file system: this test's directory on the
    # host is not mounted there, the home directory is.
    printf '%s\n' "put $src sftp-put.bin" "get sftp-put.bin $tmp/sftp.back" "mkdir sftp-dir" \
      "-ls $tmp/sshd_config" >"$tmp/sftp.batch"
    sftp -F "$tmp/ssh_config" -b "$tmp/sftp.batch" yvssh-alice@yvtest >"$tmp/sftp.out" 2>&1 ||
      fail "sftp: $(last_lines "$tmp/sftp.out")"
    cmp -s "$src" "$tmp/sftp.back" && cmp -s "$src" "$home_a/sftp-put.bin" || fail "sftp: copy differs"
    owned_by yvssh-alice "$home_a/sftp-dir"
    grep -q 'not found' "$tmp/sftp.out" || fail "sftp: saw the host's $tmp/sshd_config"

    mkdir -p "$tmp/tree/sub" && echo leaf >"$tmp/tree/sub/leaf" && cp "$src" "$tmp/tree/"
    rsync -a -e "ssh -F $tmp/ssh_config" "$tmp/tree/" yvssh-alice@yvtest:rsync-tree/ 2>"$tmp/err" ||
      fail "rsync: $(last_lines "$tmp/err")"
    diff -r "$tmp/tree" "$home_a/rsync-tree" >/dev/null || fail "rsync: trees differ"
    owned_by yvssh-alice "$home_a/rsync-tree/sub/leaf"
    ran_in_container '"rsync --server ' "rsync"

    # A file name that is not UTF-8 (Latin-1 e-acute) goes through the
    # remote command of scp -O and rsync and keeps its bytes.
    local latin1=$'caf\xe9.bin'
    cp "$src" "$tmp/$latin1"
    scp -F "$tmp/ssh_config" -q -O "$tmp/$latin1" "yvssh-alice@yvtest:$latin1" 2>"$tmp/err" &&
      scp -F "$tmp/ssh_config" -q -O "yvssh-alice@yvtest:$latin1" "$tmp/latin1.back" 2>"$tmp/err" ||
      fail "scp -O, Latin-1 name: $(last_lines "$tmp/err")"
    cmp -s "$src" "$home_a/$latin1" && cmp -s "$src" "$tmp/latin1.back" ||
      fail "scp -O, Latin-1 name: no such copy ($(ls "$home_a" | od -c | head -5))"
    mkdir -p "$tmp/tree1" && cp "$src" "$tmp/tree1/$latin1"
    rsync -a -e "ssh -F $tmp/ssh_config" "$tmp/tree1/" "yvssh-alice@yvtest:rsync-$latin1/" 2>"$tmp/err" &&
      rsync -a -e "ssh -F $tmp/ssh_config" "yvssh-alice@yvtest:rsync-$latin1/$latin1" "$tmp/latin1.rsync" \
        2>"$tmp/err" || fail "rsync, Latin-1 name: $(last_lines "$tmp/err")"
    cmp -s "$src" "$home_a/rsync-$latin1/$latin1" && cmp -s "$src" "$tmp/latin1.rsync" ||
      fail "rsync, Latin-1 name: no such copy"
    ran_in_container 'caf\\351.bin' "scp -O or rsync with a Latin-1 name"

    # git: a bare repository made over ssh, a push to it and a fresh clone.
    local git=(env HOME="$tmp/client-home" GIT_CONFIG_NOSYSTEM=1 GIT_SSH_COMMAND="ssh -F $tmp/ssh_config"
      git -c user.name=Test -c user.email=test@example.invalid -c init.defaultBranch=main)
    mkdir -p "$tmp/client-home"
    ssh_ yvssh-alice@yvtest 'git init -q --bare repo.git' 2>"$tmp/err" || fail "git init: $(last_lines "$tmp/err")"
    "${git[@]}" init -q "$tmp/work" && echo hello >"$tmp/work/file" &&
      "${git[@]}" -C "$tmp/work" add file && "${git[@]}" -C "$tmp/work" commit -q -m first &&
      "${git[@]}" -C "$tmp/work" push -q yvssh-alice@yvtest:repo.git main 2>"$tmp/err" ||
      fail "git push: $(last_lines "$tmp/err")"
    "${git[@]}" clone -q yvssh-alice@yvtest:repo.git "$tmp/clone" 2>"$tmp/err" ||
      fail "git clone: $(last_lines "$tmp/err")"
    [[ $(cat "$tmp/clone/file" 2>/dev/null) == hello ]] || fail "git clone: file not as pushed"
    ran_in_container '"git-receive-pack ' "git push"
    ran_in_container '"git-upload-pack ' "git clone"
    # The transfers left their facts alone, the command a cast of its output.
    python3 - "$tmp/records" yvssh-alice <<'PY' || fail "transfers: records not as expected"
import json, os, sys
dir, user = sys.argv[1], sys.argv[2]
facts, casts = [], []
for name in os.listdir(dir):
    if not name.startswith(user + "-"):
        continue
    lines = open(os.path.join(dir, name), encoding="utf-8").read().splitlines()
    if name.endswith(".json"):
        assert len(lines) == 1, name
        facts.append(json.loads(lines[0])["command"][-1])
    else:
        casts.append(json.loads(lines[0])["command"][-1])
want = ["sftp-server", "scp -t ", "scp -f ", "rsync --server ", "git-receive-pack ", "git-upload-pack "]
for w in want:
    if not any(w in f for f in facts):
        sys.exit(f"no facts line for {w!r}: facts {facts}, casts {casts}")
for c in casts:
    if any(w in c for w in want):
        sys.exit(f"a transfer recorded as a cast: {c}")
if not any("git init -q --bare repo.git" in c for c in casts):
    sys.exit(f"no cast of the command: {casts}")
PY
    local stray
    stray=$(find "$home_a" ! -user yvssh-alice | head -3)
    [[ -z $stray ]] || fail "files in alice's home not owned by her: $stray"
    wait_for 15 container_gone "$box_a" || fail "transfers: $box_a left behind"
  }

  # Whether the user's yv-shell has its window-change handler in place: it
  # installs it after the first resize of the exec, and a change that comes
  # earlier is not seen.
  cat >"$tmp/watching-winch" <<'EOF'
#!/bin/sh
for pid in $(pgrep -u "$1" -x yv-shell); do
  mask=$(awk '/^SigCgt:/ { print $2 }' "/proc/$pid/status")
  [ $(((0x$mask >> 27) & 1)) = 1 ] && exit 0
done
exit 1
EOF
  chmod 755 "$tmp/watching-winch"
  export tmp

  drive() { "$ptydrive" --timeout 20 --log "$tmp/pty.log" -- ssh -F "$tmp/ssh_config" -tt "$@"; }

  # An interactive session on a terminal that is resized and detached; a
  # second session joins the same container, ends the detached shell and logs
  # out, and with it the last session ends.
  case_interactive() {
    drive yvssh-alice@yvtest <<'STEPS' || fail "interactive: first session"
send 'echo MARK$((6*7))\r'
expect MARK42
send 'shopt -s checkwinsize; /bin/true; echo "size:$LINES:$COLUMNS"\r'
expect size:24:80
send 'echo $$ >/tmp/first-shell; echo MARK$((7*7))\r'
expect MARK49
poll sh -c '"$tmp/watching-winch" yvssh-alice'
resize 30 100
until '/bin/true; echo "size:$LINES:$COLUMNS"\r' size:30:100
type '\x10\x11'
exit 0
STEPS
    container_running "$box_a" || fail "interactive: $box_a not running after the detach"

    drive yvssh-alice@yvtest <<'STEPS' || fail "interactive: second session"
send 'first=$(cat /tmp/first-shell) && kill -HUP $first && while kill -0 $first 2>/dev/null; do sleep 0.1; done; echo GONE$((2+2))\r'
expect GONE4
send 'exit 5\r'
exit 5
STEPS
    wait_for 15 container_gone "$box_a" || fail "interactive: $box_a left behind after the last session"
  }

  # The detach keys arriving in one write, with other bytes around them (a
  # fast typist over a slow link, a terminal multiplexer, a paste): the
  # session detaches with status 0 and no word from the engine, and the
  # shell, its job and the container go on. Once the detached shell ends,
  # the watcher removes the container.
  case_fast_detach() {
    drive yvssh-alice@yvtest <<'STEPS' || fail "fast detach: session"
send 'sleep 600 & echo "$! $$" >/tmp/fast-detach; echo MARK$((6*7))\r'
expect MARK42
send 'x\x10\x11y'
exit 0
never 'escape sequence|attach failed'
STEPS
    container_running "$box_a" || fail "fast detach: $box_a not running after the detach"
    docker_ exec "$box_a" sh -c 'for p in $(cat /tmp/fast-detach); do kill -0 $p || exit 1; done' ||
      fail "fast detach: the shell or its job did not survive the detach"
    # The watcher is a process of its own, started as the login ends.
    wait_for 20 log_has "Watching yvssh-alice's detached session" || fail "fast detach: no watcher"
    # Ended from a session of the user's, whose own end is counted too: an
    # engine's exec of its own could still run when the watcher counts, and
    # would keep the container with nobody left to count again.
    ssh_ yvssh-alice@yvtest 'kill -HUP $(cat /tmp/fast-detach)' || fail "fast detach: no hang-up sent"
    wait_for 20 container_gone "$box_a" || fail "fast detach: $box_a left behind after its shell ended"
  }

  # The client of a silent command without a terminal goes away: sshd sends
  # no hang-up, but the login's output pipes have no reader any more. The
  # command, the login and the container go within seconds.
  case_silent_client() {
    # ssh itself, not a function's subshell, so that $! is the client.
    ssh -F "$tmp/ssh_config" yvssh-bob@yvtest 'exec sleep 3017' </dev/null >/dev/null 2>&1 &
    local client=$!
    wait_for 20 eval 'pgrep -f "^sleep 301[7]$" >/dev/null' || fail "silent client: the command never ran"
    kill -KILL "$client"
    wait "$client" 2>/dev/null
    wait_for 20 eval '! pgrep -f "^sleep 301[7]$" >/dev/null' || fail "silent client: the command still runs"
    wait_for 20 no_yv_shell_left || fail "silent client: yv-shell still running: $(yv_shell_pids)"
    wait_for 20 container_gone "$box_b" || fail "silent client: $box_b left behind"
    log_has "lost its client" || fail "silent client: no record of the gone client"
  }

  # A client that only closed its input is still there: its command runs to
  # the end, with its own status.
  case_closed_input() {
    local out status
    out=$(ssh_ yvssh-bob@yvtest 'sleep 2; echo ran-to-the-end; exit 3' </dev/null 2>"$tmp/err")
    status=$?
    [[ $out == ran-to-the-end && $status == 3 ]] ||
      fail "closed input: '$out', status $status ($(last_lines "$tmp/err"))"
    wait_for 20 container_gone "$box_b" || fail "closed input: $box_b left behind"
  }

  # SIGINT to an interactive login (a session manager, an administrator,
  # timeout -s INT) ends it through the teardown: 130, and the container goes.
  case_interrupt() {
    drive yvssh-bob@yvtest <<'STEPS' || fail "interrupt: session"
send 'echo UP$((1+1))\r'
expect UP2
poll sh -c 'pids=$(pgrep -u yvssh-bob -x yv-shell) && kill -INT $pids'
exit 130
STEPS
    wait_for 20 no_yv_shell_left || fail "interrupt: yv-shell still running: $(yv_shell_pids)"
    wait_for 20 container_gone "$box_b" || fail "interrupt: $box_b left behind"
  }

  # Killing the client drops the connection: the login ends through the
  # teardown, which kills the container, and no yv-shell stays behind.
  case_dropped() {
    local before
    before=$(grep -c "yvssh-bob's session .* has ended" "$tmp/log/yv-shell.log")
    drive yvssh-bob@yvtest <<'STEPS' || fail "dropped: session"
send 'echo UP$((1+1))\r'
expect UP2
kill
STEPS
    wait_for 20 no_yv_shell_left || fail "dropped: yv-shell still running: $(yv_shell_pids)"
    wait_for 15 container_gone "$box_b" || fail "dropped: $box_b left behind"
    (($(grep -c "yvssh-bob's session .* has ended" "$tmp/log/yv-shell.log") > before)) ||
      fail "dropped: no teardown record"
  }

  # A login that can't go on tells the user why on standard error, in the
  # words of the log's fatal record; a pull's start and end ($3, when one
  # was tried) come before it.
  reason_is_told() {
    local user=$1 what=$2 before=${3:-} err status fatal
    ssh_ "$user@yvtest" true 2>"$tmp/err" >/dev/null
    status=$?
    err=$(cat "$tmp/err")
    if [[ -n $before ]]; then
      [[ $err == "$before"$'\n'* ]] || fail "reasons: $what: stderr '$err', want '$before' first"
      err=${err#"$before"$'\n'}
    fi
    ((status == 1)) || fail "reasons: $what: exit status $status, want 1 (stderr: $err)"
    fatal=$(grep '"level":"fatal"' "$tmp/log/yv-shell.log" | tail -n 1 |
      python3 -c 'import json, sys; print(json.loads(sys.stdin.read())["error"])')
    [[ $err == "yv-shell: $fatal" ]] || fail "reasons: $what: stderr '$err', want 'yv-shell: $fatal'"
  }
  case_reasons() {
    reason_is_told yvssh-carol "engine down"
    grep -q 'Cannot connect to the Docker daemon' "$tmp/err" || fail "reasons: engine down: $(last_lines "$tmp/err")"
    reason_is_told yvssh-dave "image that can't be pulled" \
      "Pulling image 127.0.0.1:1/yv-missing:none"$'\n'"Pulling image 127.0.0.1:1/yv-missing:none failed"
    # The pull's own reason, not the create's "No such image" after it.
    grep -q 'unable to pull image 127.0.0.1:1/yv-missing:none: .*dial tcp 127.0.0.1:1' "$tmp/err" ||
      fail "reasons: missing image: $(last_lines "$tmp/err")"
  }

  # Twenty short logins of one user at once, in a few rounds: every one
  # succeeds (sshd itself drops none: MaxStartups is raised), and the
  # container is gone after the last of each round.
  case_concurrent() {
    local round i status
    local -a pids
    for round in 1 2 3; do
      pids=()
      for i in {1..20}; do
        ssh_ yvssh-bob@yvtest true 2>"$tmp/concurrent.$i" &
        pids+=($!)
      done
      for i in {1..20}; do
        wait "${pids[i - 1]}"
        status=$?
        ((status == 0)) ||
          fail "concurrent: round $round, login $i ended with $status ($(last_lines "$tmp/concurrent.$i"))"
      done
      # The last teardowns may still be counting and killing after their
      # statuses: the next login waits for them instead of joining a
      # container that is being killed.
      ssh_ yvssh-bob@yvtest true 2>"$tmp/concurrent.next" ||
        fail "concurrent: round $round, the next login failed ($(last_lines "$tmp/concurrent.next"))"
      wait_for 20 container_gone "$box_b" || fail "concurrent: round $round left $box_b behind"
    done
    # The commands ended by themselves: every teardown came after its status.
    grep -q "teardown goes on in a process of its own" "$tmp/log/yv-shell.log" ||
      fail "concurrent: no teardown came after its status"
    if grep -q "teardown stays with its login" "$tmp/log/yv-shell.log"; then
      fail "concurrent: $(grep -m1 "teardown stays with its login" "$tmp/log/yv-shell.log")"
    fi
  }

  # A reader that stops early: `ssh host yes | head -c 4`. The command and
  # the container go within seconds.
  case_early_reader() {
    local out
    out=$(ssh_ yvssh-bob@yvtest 'exec yes yv-ssh-early-reader' | head -c 4)
    [[ $out == yv-s ]] || fail "early reader: read '$out'"
    wait_for 20 container_gone "$box_b" || fail "early reader: $box_b left behind"
    wait_for 10 eval '! pgrep -f "yes yv-ssh-early-reade[r]" >/dev/null' ||
      fail "early reader: yes still runs"
  }

  # The test image must carry what the transfers run.
  missing=$(ssh_ yvssh-bob@yvtest 'for p in /usr/lib/openssh/sftp-server scp rsync git-upload-pack git-receive-pack; do
      command -v "$p" >/dev/null || echo "$p"; done' 2>&1)
  if [[ -n $missing ]]; then
    echo "FAIL: the test image $YV_TEST_IMAGE lacks: ${missing//$'\n'/ } (an image from before the ssh test;" \
      "rebuild it: DOCKER_HOST=$YV_TEST_DOCKER_HOST scripts/make-test-image.sh $YV_TEST_IMAGE)" >&2
    exit 1
  fi

  for c in ${YV_SSH_CASES:-command transfers interactive fast_detach dropped silent_client closed_input interrupt concurrent early_reader reasons}; do
    before=$failures
    "case_$c"
    ((failures == before)) && echo "ok: $c"
  done
  wait_for 20 no_yv_shell_left || fail "yv-shell processes left: $(yv_shell_pids)"
  if ((failures)); then
    echo "--- sshd log" >&2 && tail -n 30 "$tmp/sshd.log" >&2
    echo "--- yv-shell log" >&2 && tail -n 40 "$tmp/log/yv-shell.log" >&2
    exit 1
  fi
  exit 0
fi

# --- outside: prerequisites, installation, configuration -------------------------

build=${1:?usage: ssh_login_test.sh BUILD_DIR}
[[ $(id -u) == 0 ]] || skip_or_fail "needs root"
# YV_TEST_ENGINE=podman: the logins go to the Podman service of
# scripts/podman.sh instead, skipped (under CI too) only when Podman cannot
# run on this host.
if [[ ${YV_TEST_ENGINE:-} == podman ]]; then
  if [[ -n ${YV_TEST_PODMAN_UNAVAILABLE:-} ]]; then
    echo "SKIP: Podman cannot run on this host: $YV_TEST_PODMAN_UNAVAILABLE" >&2
    exit 77
  fi
  YV_TEST_DOCKER_HOST=${YV_TEST_PODMAN_HOST:-}
  YV_TEST_IMAGE=${YV_TEST_PODMAN_IMAGE:-}
fi
tools=(/usr/sbin/sshd /usr/lib/openssh/sftp-server ssh scp sftp ssh-keygen rsync git /usr/bin/python3
  docker cmake useradd groupadd add-shell unshare pgrep)
missing_tool() {
  local tool
  for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || { echo "$tool"; return 0; }
  done
  return 1
}
# The Debian packages come from the project's setup script (OpenSSH server
# and client, rsync, git), which installs only what is missing.
if tool=$(missing_tool); then
  echo "ssh_login_test: $tool not found; running scripts/setup.sh" >&2
  "$source_dir/scripts/setup.sh" >&2
  tool=$(missing_tool) && skip_or_fail "$tool not found (scripts/setup.sh installs it)"
fi
[[ -n ${YV_TEST_DOCKER_HOST:-} && -n ${YV_TEST_IMAGE:-} ]] ||
  skip_or_fail "YV_TEST_DOCKER_HOST and YV_TEST_IMAGE unset (scripts/engine.sh start && eval \"\$(scripts/engine.sh env)\")"
docker -H "$YV_TEST_DOCKER_HOST" version >/dev/null 2>&1 || skip_or_fail "no engine at $YV_TEST_DOCKER_HOST"
sock=${YV_TEST_DOCKER_HOST#unix://}
[[ $sock != "$YV_TEST_DOCKER_HOST" && -S $sock ]] || skip_or_fail "YV_TEST_DOCKER_HOST must be a unix:// socket"
# The socket's group by the machine's name for it, or made in the sandbox.
sock_gid=$(stat -c %g "$sock")
[[ $sock_gid != 0 ]] || skip_or_fail "the engine's socket $sock belongs to group root"
sandbox_groups=()
sock_group=$(getent group "$sock_gid" | cut -d: -f1)
if [[ -z $sock_group ]]; then
  sock_group=yvdocker
  sandbox_groups=(--group "$sock_group:$sock_gid")
fi

tmp=$(mktemp -d /tmp/yv-ssh.XXXXXX) || exit 1
chmod 755 "$tmp"
prefix=yvs$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')-

cleanup() {
  local pid
  pid=$(cat "$tmp/sshd.pid" 2>/dev/null) && [[ $(cat "/proc/$pid/comm" 2>/dev/null) == sshd ]] && kill "$pid"
  local ids
  mapfile -t ids < <(docker -H "$YV_TEST_DOCKER_HOST" ps -aq --filter "name=^/$prefix" 2>/dev/null)
  ((${#ids[@]})) && docker -H "$YV_TEST_DOCKER_HOST" rm -f "${ids[@]}" >/dev/null 2>&1
  if [[ -n ${YV_SSH_KEEP:-} ]]; then
    echo "kept $tmp" >&2
  else
    rm -rf "$tmp"
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Installed the way an administrator would, into a prefix of its own.
cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 || {
  tail -n 40 "$tmp/install.log" >&2
  echo "FAIL: cmake --install" >&2
  exit 1
}
shell=$tmp/prefix/bin/yv-shell
for f in "$shell" "$tmp/prefix/share/yv-shell/examples/yv-shell.json"; do
  [[ -e $f ]] || { echo "FAIL: cmake --install did not install $f" >&2; exit 1; }
done

port=""
for candidate in {2222..2299}; do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
    port=$candidate
    break
  fi
done
[[ -n $port ]] || { echo "FAIL: no free port in 2222-2299" >&2; exit 1; }

ssh-keygen -q -t ed25519 -N '' -f "$tmp/ssh_host_ed25519_key" &&
  ssh-keygen -q -t ed25519 -N '' -f "$tmp/id_ed25519" || exit 1

# The external sftp-server, so that SFTP runs through the login shell.
cat >"$tmp/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
HostKey $tmp/ssh_host_ed25519_key
PidFile $tmp/sshd.pid
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin no
AllowUsers yvssh-alice yvssh-bob yvssh-carol yvssh-dave
StrictModes yes
PrintMotd no
PrintLastLog no
X11Forwarding no
Subsystem sftp /usr/lib/openssh/sftp-server
LogLevel VERBOSE
# The concurrent case opens twenty connections at once.
MaxStartups 100:30:200
EOF
if [[ -n ${YV_SSH_CONFINED:-} ]]; then
  # Confined logins take the engine from the main file: this one must not count.
  echo "SetEnv DOCKER_HOST=unix://$tmp/no-engine.sock" >>"$tmp/sshd_config"
else
  cat >>"$tmp/sshd_config" <<EOF
# The first SetEnv that applies counts: carol's engine is not there.
Match User yvssh-carol
    SetEnv DOCKER_HOST=unix://$tmp/no-engine.sock
Match all
    SetEnv DOCKER_HOST=$YV_TEST_DOCKER_HOST
EOF
fi

cat >"$tmp/ssh_config" <<EOF
Host yvtest
  HostName 127.0.0.1
  Port $port
  IdentityFile $tmp/id_ed25519
  IdentitiesOnly yes
  BatchMode yes
  StrictHostKeyChecking no
  UserKnownHostsFile $tmp/known_hosts
  LogLevel ERROR
  ConnectTimeout 10
  ServerAliveInterval 5
EOF

mkdir -p "$tmp/log" "$tmp/etc-yv/conf.d"
# The locks in a directory of root and the socket's group alone, in both
# modes: one others could write is refused.
install -d -m 2770 -o root -g "$sock_gid" "$tmp/lock"
confined_settings="\"lockDir\": \"$tmp/lock\","
if [[ -n ${YV_SSH_CONFINED:-} ]]; then
  # As the README installs it: the binary set-group-id to the socket's
  # group, the log and the start locks in directories of that group alone.
  [[ $(findmnt -no OPTIONS -T "$shell") != *nosuid* ]] ||
    { echo "FAIL: $shell is on a file system mounted nosuid" >&2; exit 1; }
  chgrp "$sock_gid" "$shell" && chmod 2755 "$shell" || exit 1
  chgrp "$sock_gid" "$tmp/log" && chmod 2770 "$tmp/log" || exit 1
  install -d -m 2770 -o root -g "$sock_gid" "$tmp/records"
  confined_settings="$confined_settings \"engine\": { \"host\": \"$YV_TEST_DOCKER_HOST\" },"
else
  # Every login user writes the log; nothing here rotates it.
  install -m 666 /dev/null "$tmp/log/yv-shell.log"
  install -d -m 1733 "$tmp/records"
fi

cat >"$tmp/etc-yv/yv-shell.json" <<EOF
{
  "logging": { "level": 0, "path": "$tmp/log/yv-shell.log" },
  $confined_settings
  "include": "/etc/yv-shell/conf.d/*.json",
  "container": {
    "image": "$YV_TEST_IMAGE",
    "prefix": "${prefix}main-",
    "shell": "/bin/bash",
    "workdir": "\$HOME",
    "record": { "dir": "$tmp/records", "commands": true },
    "volumes": [
      { "Type": "bind", "Source": "\$HOME", "Target": "\$HOME" },
      { "Type": "bind", "Source": "$tmp/passwd", "Target": "/etc/passwd", "ReadOnly": true },
      { "Type": "bind", "Source": "$tmp/group", "Target": "/etc/group", "ReadOnly": true }
    ]
  }
}
EOF
cat >"$tmp/etc-yv/conf.d/10-dev.json" <<EOF
{ "match": { "type": "group", "name": "yvssh-dev" }, "container": { "prefix": "${prefix}dev-" } }
EOF
cat >"$tmp/etc-yv/conf.d/20-bob.json" <<EOF
{ "match": { "type": "user", "name": "yvssh-bob" }, "container": { "prefix": "${prefix}bob-" } }
EOF
# No registry listens on that loopback port: the pull fails at once.
cat >"$tmp/etc-yv/conf.d/30-dave.json" <<EOF
{ "match": { "type": "user", "name": "yvssh-dave" },
  "container": { "prefix": "${prefix}dave-", "image": "127.0.0.1:1/yv-missing:none" } }
EOF

cat >"$tmp/vars" <<EOF
shell=$(printf %q "$shell")
prefix=$(printf %q "$prefix")
port=$port
sock_group=$(printf %q "$sock_group")
confined=$(printf %q "${YV_SSH_CONFINED:-}")
YV_TEST_DOCKER_HOST=$(printf %q "$YV_TEST_DOCKER_HOST")
YV_TEST_IMAGE=$(printf %q "$YV_TEST_IMAGE")
EOF

"$sandbox" --config "$tmp/etc-yv" "${sandbox_groups[@]}" -- /bin/bash "${BASH_SOURCE[0]}" --inside "$tmp"
status=$?
((status == 0)) && echo "PASS"
exit "$status"
