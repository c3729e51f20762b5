#!/bin/bash
# The Debian package installed into a clean Debian 12 root, as an
# administrator does on a new server, and a user logged in through it:
#   - debootstrap makes a minimal root (minbase, with libssl3) from Debian's
#     mirror; cpack makes the .deb from the build's binaries;
#   - apt-get installs the .deb there: the postinst makes the group yvshell
#     and lists the shell in /etc/shells, and without systemd-tmpfiles in the
#     root it skips the tmpfiles.d entry; applied afterwards (as at a boot),
#     once a group docker exists (given the engine socket's group id), the
#     entry makes the log's and the lock's directories with the root's own
#     groups; the package installed again over itself keeps them;
#   - a user whose login shell is /usr/bin/yv-shell, in the groups docker and
#     yvshell, logs in with su (a remote command: output, exit status, the
#     user's id in the container, a record in the log), and the container is
#     gone afterwards;
#   - confined, as the README sets it up: dpkg-statoverride makes yv-shell
#     set-group-id docker, the user leaves the group and can no longer open
#     the socket, and logs in all the same, a DOCKER_HOST of its own ignored;
#   - the purge takes the shell out of /etc/shells and the lock directory.
#
#   install_test.sh BUILD_DIR
#   install_test.sh --make-root DIR LOG   only the root, into the new DIR
#
# With YV_TEST_DEBIAN_ROOT set to a root made so (scripts/test.sh makes one
# beside the build), the test works on an overlay of it and leaves it clean.
# The engine is the private test engine (YV_TEST_DOCKER_HOST, YV_TEST_IMAGE
# from scripts/engine.sh env), its socket bind-mounted on the root's
# /run/docker.sock. Everything runs in a private mount namespace, so no mount
# outlives the test; the root, the .deb and the containers are removed at the
# end. YV_DEBIAN_MIRROR overrides the mirror (default http://deb.debian.org/debian).
# Exit status 77: skipped (not root, the mirror out of reach, or, unless CI
# is set, a tool missing or no test engine).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tools_path=/usr/sbin:/usr/bin:/sbin:/bin

# --- inside the private mount namespace ----------------------------------------

if [[ ${1:-} == --inside ]]; then
  tmp=$2
  # shellcheck source=/dev/null
  source "$tmp/vars"  # lower, deb, sock, sock_gid, prefix and the test engine's variables
  root=$tmp/root
  # shellcheck source=tests/support/checks.sh
  source "$here/../support/checks.sh"  # fail, wait_for
  # A command in the root, with a clean environment.
  in_root() { env -i PATH=$tools_path LC_ALL=C DEBIAN_FRONTEND=noninteractive chroot "$root" "$@"; }
  container_gone() { ! docker -H "$YV_TEST_DOCKER_HOST" inspect "$1" >/dev/null 2>&1; }
  # Mode, owner and group of paths in the root, by the root's names.
  modes() { in_root stat -c '%a %U:%G %n' "$@" 2>&1; }

  if [[ -n $lower ]]; then
    mkdir -p "$root" "$tmp/upper" "$tmp/work" &&
      mount -t overlay yv-debian-root -o "lowerdir=$lower,upperdir=$tmp/upper,workdir=$tmp/work" "$root" || exit 1
  fi
  mount -t proc proc "$root/proc" || exit 1
  touch "$root/run/docker.sock" && mount --bind "$sock" "$root/run/docker.sock" || exit 1
  # shellcheck disable=SC2154
  cp "$deb" "$root/tmp/" || exit 1
  deb_in_root=/tmp/$(basename "$deb")

  # The installation, in a root that has neither systemd nor a group docker.
  if ! in_root apt-get install -y --no-install-recommends "$deb_in_root" >"$tmp/apt.log" 2>&1; then
    tail -n 30 "$tmp/apt.log" >&2
    echo "FAIL: apt-get install of the package in the clean root" >&2
    exit 1
  fi
  in_root getent group yvshell >/dev/null || fail "install: no group yvshell"
  [[ $(in_root grep -c '^/usr/bin/yv-shell$' /etc/shells) == 1 ]] || fail "install: /etc/shells: $(cat "$root/etc/shells")"
  [[ $(modes /usr/bin/yv-shell /usr/sbin/yv-shellctl) == $'755 root:root /usr/bin/yv-shell\n755 root:root /usr/sbin/yv-shellctl' ]] ||
    fail "install: the binaries: $(modes /usr/bin/yv-shell /usr/sbin/yv-shellctl)"
  for path in /var/log/yv-shell /run/yv-shell; do
    [[ ! -e $root$path ]] || fail "install: $path made without systemd-tmpfiles or a group docker"
  done
  in_root yv-shell --version >/dev/null || fail "install: yv-shell --version failed in the root"

  # The engine's group, as docker.io makes it, then the tmpfiles.d entry, as
  # the next boot of a system with systemd applies it.
  in_root groupadd --system -g "$sock_gid" docker || fail "groupadd docker"
  systemd-tmpfiles --create --root="$root" "$root/usr/lib/tmpfiles.d/yv-shell.conf" ||
    fail "systemd-tmpfiles on the installed entry failed"
  want=$'2770 root:yvshell /var/log/yv-shell\n660 root:yvshell /var/log/yv-shell/yv-shell.log\n1733 root:root /var/log/yv-shell/sessions\n2770 root:docker /run/yv-shell'
  have=$(modes /var/log/yv-shell /var/log/yv-shell/yv-shell.log /var/log/yv-shell/sessions /run/yv-shell)
  [[ $have == "$want" ]] || fail "tmpfiles: got"$'\n'"$have"$'\n'"want"$'\n'"$want"
  # An upgrade over itself keeps them.
  in_root dpkg -i "$deb_in_root" >>"$tmp/apt.log" 2>&1 || fail "dpkg -i over the installed package: $(tail -n 5 "$tmp/apt.log")"
  have=$(modes /var/log/yv-shell /var/log/yv-shell/yv-shell.log /var/log/yv-shell/sessions /run/yv-shell)
  [[ $have == "$want" ]] || fail "reinstall: got"$'\n'"$have"$'\n'"want"$'\n'"$want"

  # A user as the README makes one, and a remote command through su.
  user=yvpi-alice
  in_root useradd -m -s /usr/bin/yv-shell -G docker,yvshell "$user" || fail "useradd $user"
  uid=$(in_root id -u "$user")
  config() {
    cat >"$root/etc/yv-shell/yv-shell.json" <<EOF
{
  "logging": { "level": 1, "path": "/var/log/yv-shell/yv-shell.log" },
  $1
  "container": { "image": "$YV_TEST_IMAGE", "prefix": "$prefix", "shell": "/bin/sh", "workdir": "/" }
}
EOF
  }
  # $1: the mode's name; the rest: the command that logs the user in.
  login() {
    local mode=$1 out status
    shift
    out=$("$@" 2>"$tmp/err")
    status=$?
    [[ $status == 7 ]] || fail "$mode login: exit status $status, want 7 (stderr: $(tail -n 5 "$tmp/err"))"
    [[ $out == "$uid"$'\n'hello ]] || fail "$mode login: output '$out', want '$uid hello'"
    wait_for 20 container_gone "$prefix$user" || fail "$mode login: container $prefix$user left behind"
  }
  mkdir -p "$root/etc/yv-shell"
  config ""
  login open in_root su - "$user" -c 'id -u; echo hello; exit 7'
  records=$(grep -c . "$root/var/log/yv-shell/yv-shell.log")
  ((records > 0)) || fail "open login: no record in /var/log/yv-shell/yv-shell.log"

  # Confined, as the README's "Confined users" sets it up.
  in_root dpkg-statoverride --update --add root docker 2755 /usr/bin/yv-shell || fail "dpkg-statoverride"
  in_root gpasswd -d "$user" docker >/dev/null || fail "gpasswd -d $user docker"
  if ! in_root install -d -m 2770 -o root -g docker /var/log/yv-shell ||
    ! in_root chgrp docker /var/log/yv-shell/yv-shell.log ||
    ! in_root install -d -m 2770 -o root -g docker /var/log/yv-shell/sessions; then
    fail "confined: the log's and records' directories"
  fi
  [[ $(modes /usr/bin/yv-shell) == "2755 root:docker /usr/bin/yv-shell" ]] || fail "confined: $(modes /usr/bin/yv-shell)"
  in_root setpriv --reuid "$user" --regid "$user" --init-groups test -w /run/docker.sock &&
    fail "confined: $user can still open the engine's socket"
  config '"engine": { "host": "unix:///var/run/docker.sock" },'
  # su without "-" keeps the caller's environment: a DOCKER_HOST that must not count.
  login confined in_root env DOCKER_HOST=unix:///run/nowhere.sock su "$user" -c 'id -u; echo hello; exit 7'
  grep -qF "ignoring DOCKER_HOST" "$root/var/log/yv-shell/yv-shell.log" ||
    fail "confined login: no record of the ignored DOCKER_HOST"
  in_root yv-shellctl check >"$tmp/check.out" 2>&1 || fail "yv-shellctl check: $(tail -n 10 "$tmp/check.out")"
  grep -qF "/usr/bin/yv-shell: confined (set-group-id to group docker)" "$tmp/check.out" ||
    fail "yv-shellctl check does not see the confined install: $(tail -n 10 "$tmp/check.out")"

  # The purge.
  in_root dpkg-statoverride --remove /usr/bin/yv-shell || fail "dpkg-statoverride --remove"
  in_root apt-get purge -y yv-shell >>"$tmp/apt.log" 2>&1 || fail "apt-get purge: $(tail -n 5 "$tmp/apt.log")"
  in_root grep -q '^/usr/bin/yv-shell$' /etc/shells && fail "purge: /usr/bin/yv-shell still in /etc/shells"
  [[ ! -e $root/run/yv-shell ]] || fail "purge: /run/yv-shell left"

  if ((failures)); then
    echo "--- yv-shell log" >&2 && tail -n 20 "$root/var/log/yv-shell/yv-shell.log" >&2
    exit 1
  fi
  exit 0
fi

# --- outside: prerequisites, the root, the package -----------------------------

skip() {
  echo "SKIP: $*" >&2
  exit 77
}
# What scripts/setup.sh provides is required under CI.
skip_or_fail() {
  [[ -z ${CI:-} ]] || { echo "FAIL: $* (required under CI)" >&2; exit 1; }
  skip "$@"
}
mirror=${YV_DEBIAN_MIRROR:-http://deb.debian.org/debian}

# The long stages run in a session of their own, waited for: bash runs a
# trap only once the foreground command is done, and an interrupted test
# must take debootstrap and the logins along at once.
stage=""
run_stage() {
  setsid "$@" &
  stage=$!
  wait "$stage"
  local status=$?
  stage=""
  return "$status"
}
stop_stage() { [[ -z $stage ]] || { kill -TERM -- -"$stage" 2>/dev/null; wait "$stage" 2>/dev/null; }; }

# Makes the clean root in the new directory $1, debootstrap's output in the
# file $2. Status 77 when the mirror is out of reach.
make_root() {
  local dir=$1 log=$2 start=$SECONDS tool
  for tool in debootstrap wget; do
    command -v "$tool" >/dev/null || { echo "FAIL: no $tool (scripts/setup.sh installs it)" >&2; return 1; }
  done
  if ! wget -q -O /dev/null --timeout=20 --tries=2 "$mirror/dists/bookworm/InRelease"; then
    echo "SKIP: Debian's mirror $mirror is out of reach" >&2
    return 77
  fi
  # debootstrap mounts /proc and /sys in the root while it works: in a
  # namespace of its own, they cannot stay behind if it is interrupted.
  if ! run_stage unshare --mount --propagation private -- timeout 420 \
    debootstrap --variant=minbase --include=libssl3 bookworm "$dir" "$mirror" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "FAIL: debootstrap from $mirror" >&2
    return 1
  fi
  echo "install_test: debootstrap took $((SECONDS - start)) s"
}

# install_test.sh --make-root DIR LOG: only the root, for a run of the
# test later (YV_TEST_DEBIAN_ROOT=DIR), which leaves it as it is.
if [[ ${1:-} == --make-root ]]; then
  [[ $(id -u) == 0 ]] || skip "needs root"
  trap stop_stage EXIT
  trap 'exit 1' INT TERM HUP
  make_root "${2:?--make-root needs a directory}" "${3:?--make-root needs a log file}"
  exit
fi

build=$(cd "${1:?usage: install_test.sh BUILD_DIR}" && pwd) || exit 1
[[ $(id -u) == 0 ]] || skip "needs root"
for tool in cpack dpkg-deb docker unshare chroot systemd-tmpfiles; do
  command -v "$tool" >/dev/null || skip_or_fail "no $tool (scripts/setup.sh installs it)"
done
[[ -n ${YV_TEST_DOCKER_HOST:-} && -n ${YV_TEST_IMAGE:-} ]] ||
  skip_or_fail "YV_TEST_DOCKER_HOST and YV_TEST_IMAGE unset (scripts/engine.sh start && eval \"\$(scripts/engine.sh env)\")"
sock=${YV_TEST_DOCKER_HOST#unix://}
[[ $sock != "$YV_TEST_DOCKER_HOST" && -S $sock ]] || skip_or_fail "YV_TEST_DOCKER_HOST must be a unix:// socket"
docker -H "$YV_TEST_DOCKER_HOST" version >/dev/null 2>&1 || skip_or_fail "no engine at $YV_TEST_DOCKER_HOST"
sock_gid=$(stat -c %g "$sock")
[[ $sock_gid != 0 ]] || skip_or_fail "the engine's socket $sock belongs to group root"
lower=${YV_TEST_DEBIAN_ROOT:-}
if [[ -n $lower && ! -f $lower/etc/debian_version ]]; then
  echo "FAIL: YV_TEST_DEBIAN_ROOT=$lower is no Debian root" >&2
  exit 1
fi

tmp=$(mktemp -d /tmp/yv-package-install.XXXXXX) || exit 1
prefix=yvpi$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')-
cleanup() {
  stop_stage
  local ids
  mapfile -t ids < <(docker -H "$YV_TEST_DOCKER_HOST" ps -aq --filter "name=^/$prefix" 2>/dev/null)
  ((${#ids[@]})) && docker -H "$YV_TEST_DOCKER_HOST" rm -f "${ids[@]}" >/dev/null 2>&1
  # The mounts were the namespace's and ended with it: nothing to cross here.
  rm -rf --one-file-system "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
debs=("$tmp"/out/*.deb)
[[ -f ${debs[0]} ]] || { echo "FAIL: cpack made no .deb" >&2; exit 1; }

# A root made before is the lower layer of an overlay (mounted inside), so
# that it stays clean for the next run; otherwise one is made here.
if [[ -z $lower ]]; then
  make_root "$tmp/root" "$tmp/debootstrap.log"
  status=$?
  ((status == 0)) || exit "$status"
fi

cat >"$tmp/vars" <<EOF
lower=$(printf %q "$lower")
deb=$(printf %q "${debs[0]}")
sock=$(printf %q "$sock")
sock_gid=$sock_gid
prefix=$prefix
YV_TEST_DOCKER_HOST=$(printf %q "$YV_TEST_DOCKER_HOST")
YV_TEST_IMAGE=$(printf %q "$YV_TEST_IMAGE")
EOF
run_stage unshare --mount --propagation private -- /bin/bash "$here/install_test.sh" --inside "$tmp"
status=$?
((status == 0)) && echo "install_test: $(basename "${debs[0]}") installed, logged in (open and confined) and purged in a clean root"
exit "$status"
