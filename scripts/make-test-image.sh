#!/bin/bash
# Builds the small test image from host files, without pulling anything:
# busybox-static with its applets as symlinks, the host programs listed in
# host_programs with the libraries ldd names, the symlinks and directory
# trees those programs look for, a minimal /etc/passwd and /etc/group, and a
# world-writable /tmp. The engine comes from DOCKER_HOST.
#
#   scripts/make-test-image.sh [TAG]    (default yv-test:latest)
set -euo pipefail

tag=${1:-yv-test:latest}

# Host programs copied into the image at the same path, with their libraries.
host_programs=(
  /bin/bash
)
# What runs through a login over ssh: the SFTP server that sshd names for its
# sftp subsystem (and that scp uses by default), scp for the legacy protocol,
# rsync, and git for clone and push. Each is added only when the host has it.
optional_programs=(
  /usr/lib/openssh/sftp-server
  /usr/bin/scp
  /usr/bin/rsync
  /usr/bin/git
)
# Symlinks copied as they are (git-upload-pack and git-receive-pack are what
# a clone or push asks the remote shell to run).
optional_links=(
  /usr/bin/git-upload-pack
  /usr/bin/git-receive-pack
  /usr/bin/git-upload-archive
)
# Whole trees with their internal symlinks: git runs its helpers from here.
optional_trees=(
  /usr/lib/git-core
)
for program in "${optional_programs[@]}"; do
  [[ -x $program ]] && host_programs+=("$program")
done

busybox=$(command -v busybox) || {
  echo "make-test-image.sh: busybox not found (install busybox-static)" >&2
  exit 1
}

root=$(mktemp -d /tmp/yv-rootfs.XXXXXX)
trap 'rm -rf "$root"' EXIT

mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc,root,home,proc,sys,dev,tmp,var/tmp}
chmod 1777 "$root/tmp" "$root/var/tmp"

cp "$busybox" "$root/bin/busybox"
while read -r applet; do
  [[ -z $applet || -e $root/$applet || -L $root/$applet ]] && continue
  mkdir -p "$root/$(dirname "$applet")"
  ln -s /bin/busybox "$root/$applet"
done < <("$busybox" --list-full)

# Copies one host file to the same path in the image, following symlinks.
copy_file() {
  local src=$1
  mkdir -p "$root/$(dirname "$src")"
  rm -f "$root/$src"
  cp -L "$src" "$root/$src"
}

for program in "${host_programs[@]}"; do
  copy_file "$program"
  # ldd lines: "name => /path (addr)" or "/path (addr)"; take every absolute path.
  while read -r lib; do
    copy_file "$lib"
  done < <(ldd "$program" | grep -o '/[^ ]*' | sort -u)
done

for link in "${optional_links[@]}"; do
  [[ -L $link ]] || continue
  mkdir -p "$root/$(dirname "$link")"
  cp -P "$link" "$root/$link"
done
for tree in "${optional_trees[@]}"; do
  [[ -d $tree ]] || continue
  mkdir -p "$root/$(dirname "$tree")"
  cp -a "$tree" "$root/$(dirname "$tree")/"
done

cat >"$root/etc/passwd" <<'PASSWD'
root:x:0:0:root:/root:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/bin/sh
PASSWD
cat >"$root/etc/group" <<'GROUP'
root:x:0:
nogroup:x:65534:
GROUP

tar -C "$root" --numeric-owner --owner=0 --group=0 -cf - . |
  docker import --change "LABEL yv.recipe=$(sha256sum "$0" | cut -c1-16)" - "$tag" >/dev/null
echo "built $tag"
