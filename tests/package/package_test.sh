#!/bin/bash
# The Debian package, from the binaries of a build directory that is already
# built (nothing is compiled here):
#   - cpack makes the .deb into a temporary directory, and lintian finds
#     nothing in it, not even an informational tag (the hardening tags are
#     of that level: PIE, RELRO, BIND_NOW, fortified functions);
#   - its tmpfiles.d entry, applied under a temporary root, makes the log's
#     and the records' directories as the README asks, and leaves one that
#     exists as it is;
#   - as root, its maintainer scripts in the test sandbox: the group yvshell,
#     those directories and the lock directory (in a /run of its own), an
#     administrator's change kept over an upgrade, /etc/shells, the purge.
#
#   package_test.sh BUILD_DIR
#
# Exit status 77: skipped (a tool missing). tests/CMakeLists.txt leaves it
# out of the sanitizer builds, whose binaries are not the package's.
set -euo pipefail
build=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)

for tool in lintian systemd-tmpfiles dpkg-deb cpack; do
  if ! command -v "$tool" >/dev/null; then
    echo "package_test: skipped: no $tool" >&2
    exit 77
  fi
done

tmp=$(mktemp -d /tmp/yv-package.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "package_test: $*" >&2
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
debs=("$tmp"/out/*.deb)
[[ -f ${debs[0]} ]] || fail "cpack made no .deb"
deb=${debs[0]}

# lintian warns that it runs as root, on standard error; the tags are on
# standard output.
if ! lintian --fail-on error,warning,info --display-info "$deb" >"$tmp/lintian.log" 2>"$tmp/lintian.err"; then
  cat "$tmp/lintian.log" "$tmp/lintian.err" >&2
  fail "lintian reports the tags above"
fi
[[ ! -s $tmp/lintian.log ]] || { cat "$tmp/lintian.log" >&2; fail "lintian reports the tags above"; }

# The tmpfiles.d entry as the package ships it, under a root of its own
# whose group database has the groups yvshell and docker.
dpkg-deb -x "$deb" "$tmp/pkg"
conf=$tmp/pkg/usr/lib/tmpfiles.d/yv-shell.conf
[[ -f $conf ]] || fail "no usr/lib/tmpfiles.d/yv-shell.conf in the package"
root=$tmp/root
mkdir -p "$root/etc" "$root/var/log" "$root/run"
echo "root:x:0:0:root:/root:/bin/sh" >"$root/etc/passwd"
printf 'root:x:0:\nyvshell:x:2987:\ndocker:x:2986:\n' >"$root/etc/group"
systemd-tmpfiles --create --root="$root" "$conf" || fail "systemd-tmpfiles failed on $conf"
want=(
  "2770 0:2987 directory /var/log/yv-shell"
  "660 0:2987 regular empty file /var/log/yv-shell/yv-shell.log"
  "1733 0:0 directory /var/log/yv-shell/sessions"
  "2770 0:2986 directory /run/yv-shell"
)
for w in "${want[@]}"; do
  path=${w##* }
  have=$(stat -c '%a %u:%g %F' "$root$path" 2>/dev/null) || fail "$path was not made"
  [[ "$have $path" == "$w" ]] || fail "$path: $have, want ${w% *}"
done

# An administrator's change (confined mode's group) survives the next boot.
chgrp 2988 "$root/var/log/yv-shell" && chmod 2750 "$root/var/log/yv-shell"
echo "records" >"$root/var/log/yv-shell/yv-shell.log"
systemd-tmpfiles --create --root="$root" "$conf" || fail "systemd-tmpfiles failed on $conf again"
have=$(stat -c '%a %u:%g' "$root/var/log/yv-shell")
[[ $have == "2750 0:2988" ]] || fail "/var/log/yv-shell changed to $have on a second run"
[[ $(cat "$root/var/log/yv-shell/yv-shell.log") == records ]] || fail "the log was emptied"
# The maintainer scripts, in the test sandbox (tests/support/yv-sandbox):
# its /etc and /var/log live in memory, and /var/lib and /usr/lib/tmpfiles.d
# are temporary directories there, so nothing of the machine's changes. The
# group docker exists there, as once docker.io is installed.
if [[ $(id -u) == 0 ]]; then
  sandbox=$(cd "$(dirname "$0")/../support" && pwd)/yv-sandbox
  dpkg-deb -e "$deb" "$tmp/control"
  mkdir -p "$tmp/var-lib" "$tmp/tmpfiles"
  cp "$conf" "$tmp/tmpfiles/"
  # shellcheck disable=SC2016
  "$sandbox" --group docker:2989 --bind "$tmp/var-lib" /var/lib --bind "$tmp/tmpfiles" /usr/lib/tmpfiles.d \
    -- /bin/sh -c '
      set -e
      # The lock directory goes to /run: a /run of the sandbox alone.
      mount -t tmpfs -o mode=0755,size=1m yv-package-run /run
      export DPKG_MAINTSCRIPT_PACKAGE=yv-shell   # as dpkg runs them
      sh -e "$0/postinst" configure
      chgrp docker /var/log/yv-shell   # confined mode, by the administrator
      sh -e "$0/postinst" configure 0.1.0  # an upgrade
      stat -c "%a %G %n" /var/log/yv-shell /var/log/yv-shell/yv-shell.log /var/log/yv-shell/sessions \
        /run/yv-shell
      grep -c "^/usr/bin/yv-shell\$" /etc/shells
      sh -e "$0/postrm" remove
      sh -e "$0/postrm" purge
      grep -c "^/usr/bin/yv-shell\$" /etc/shells || true
      ls /run | grep -c yv-shell || true' "$tmp/control" >"$tmp/scripts.out" 2>"$tmp/scripts.err" ||
    { cat "$tmp/scripts.out" "$tmp/scripts.err" >&2; fail "the maintainer scripts failed"; }
  printf -v want '%s\n' "2770 docker /var/log/yv-shell" "660 yvshell /var/log/yv-shell/yv-shell.log" \
    "1733 root /var/log/yv-shell/sessions" "2770 docker /run/yv-shell" 1 0 0
  [[ $(cat "$tmp/scripts.out") == "${want%$'\n'}" ]] ||
    fail "maintainer scripts: got"$'\n'"$(cat "$tmp/scripts.out" "$tmp/scripts.err")"$'\n'"want"$'\n'"$want"
fi
echo "package_test: $(basename "$deb"): lintian clean, tmpfiles.d entry and maintainer scripts as documented"
