#!/usr/bin/env bash
# A GlusterFS volume on this machine alone, mounted twice, each mount standing
# for one machine: the network tests share index files across the two.
#
#   scripts/netfs.sh up     start it (again) and print the line to export
#   scripts/netfs.sh down   stop it; nothing of it stays running
#   scripts/netfs.sh env    print the value of NOLDB3_NETFS of a running volume
#
# The daemon, the brick and both clients talk over one loopback address
# (127.0.0.2, or the next free of 127.0.0.2..127.0.0.30), so two work trees
# can each have their own. Everything lives in NOLDB3_NETFS_DIR (default
# build/netfs of this tree). Both commands may be run any number of times.
#
# The options the library needs of such a volume (see the README):
# quick-read and stat-prefetch off on the volume; --direct-io-mode=enable,
# --entry-timeout=0 and --attribute-timeout=0 on every mount.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${NOLDB3_NETFS_DIR:-$PWD/build/netfs}
volume=noldb3net
wait_tenths=150  # 15 s for each step to come up

die() { echo "netfs: $*" >&2; exit 1; }

gluster_cli() {
  gluster --mode=script --glusterd-sock="$dir/run/glusterd.socket" \
    --log-file="$dir/log/cli.log" "$@"
}

alive() { [ -s "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

mounted() { mountpoint -q "$1" 2>/dev/null; }

# Waits for a command to succeed, checking every tenth of a second.
await() {
  local i
  for ((i = 0; i < wait_tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Ends one of our processes by its pid file and waits until it is gone.
stop_pid() {
  local file=$1 pid i
  [ -s "$file" ] || return 0
  pid=$(cat "$file")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      # A daemon whose parent has not reaped it yet has ended all the same.
      [ "$(ps -o stat= -p "$pid" 2>/dev/null | cut -c1)" = Z ] && break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null && [ "$(ps -o stat= -p "$pid" | cut -c1)" != Z ]; then
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$file"
}

listening() { ss -Hltn "src $1:24007" 2>/dev/null | grep -q .; }

print_env() { echo "export NOLDB3_NETFS=$dir/m1:$dir/m2"; }

is_up() {
  alive "$dir/run/glusterd.pid" && mounted "$dir/m1" && mounted "$dir/m2"
}

down() {
  local m vol
  vol=$(cat "$dir/volume" 2>/dev/null || true)
  for m in m1 m2; do
    if mounted "$dir/$m"; then
      umount "$dir/$m" 2>/dev/null || umount -l "$dir/$m" || true
    fi
    stop_pid "$dir/run/$m.pid"
  done
  if alive "$dir/run/glusterd.pid"; then
    if [ -n "$vol" ]; then gluster_cli volume stop "$vol" force >/dev/null 2>&1 || true; fi
  fi
  # The brick, should the daemon not have stopped it.
  stop_pid "$dir/run/brick.pid"
  stop_pid "$dir/run/glusterd.pid"
  if [ -n "$vol" ]; then rm -rf "/var/run/gluster/vols/$vol"; fi
  # The brick logs where the daemon puts them, named after its path.
  local brick=${dir#/}
  rm -f "/var/log/glusterfs/bricks/${brick//\//-}-brick.log"
  rm -rf "$dir"
}

up() {
  command -v glusterd >/dev/null && command -v glusterfs >/dev/null ||
    die "glusterd and glusterfs are not installed (glusterfs-server, glusterfs-client)"
  [ -c /dev/fuse ] || die "/dev/fuse is missing: FUSE mounts are impossible here"
  [ "$(id -u)" -eq 0 ] || die "mounting needs root"
  if is_up; then
    print_env
    return 0
  fi
  down

  local n addr=""
  for ((n = 2; n <= 30; n++)); do
    if ! listening "127.0.0.$n"; then
      addr=127.0.0.$n
      break
    fi
  done
  [ -n "$addr" ] || die "no free loopback address in 127.0.0.2..127.0.0.30"
  mkdir -p "$dir"/{wd,run,log,brick,m1,m2}
  local vol=$volume$n
  echo "$vol" >"$dir/volume"

  cat >"$dir/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $dir/wd
    option glusterd-sockfile $dir/run/glusterd.socket
    option transport-type socket
    option transport.socket.bind-address $addr
    option transport.socket.listen-port 24007
    option transport.socket.read-fail-log off
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
  glusterd -f "$dir/glusterd.vol" -p "$dir/run/glusterd.pid" -l "$dir/log/glusterd.log" ||
    die "glusterd did not start (see $dir/log/glusterd.log)"
  await gluster_cli volume list >/dev/null 2>&1 || die "glusterd does not answer"

  # A brick in the root file system needs force.
  gluster_cli volume create "$vol" "$addr:$dir/brick" force >/dev/null ||
    die "volume create failed (see $dir/log/cli.log)"
  # Without it the second mount reads a stale copy of a file the first
  # changed.
  gluster_cli volume set "$vol" performance.quick-read off >/dev/null
  # Without it a file that one mount deleted and made again under the same
  # name cannot be opened through the other for a while (ESTALE).
  gluster_cli volume set "$vol" performance.stat-prefetch off >/dev/null
  gluster_cli volume start "$vol" >/dev/null || die "volume start failed"
  local brickpid
  brickpid=$(gluster_cli volume status "$vol" | awk '/^Brick/ { print $NF }')
  if [[ $brickpid =~ ^[0-9]+$ ]]; then echo "$brickpid" >"$dir/run/brick.pid"; fi

  local m
  for m in m1 m2; do
    # Direct I/O: no page cache of this client that the other's writes
    # would leave stale.
    glusterfs --volfile-server="$addr" --volfile-id="$vol" --direct-io-mode=enable --entry-timeout=0 \
      --attribute-timeout=0 \
      -l "$dir/log/$m.log" -p "$dir/run/$m.pid" "$dir/$m" ||
      die "mount $m failed (see $dir/log/$m.log)"
    await mounted "$dir/$m" || die "mount $m did not come up (see $dir/log/$m.log)"
  done
  # The two mounts see one volume.
  echo probe >"$dir/m1/.probe"
  await test -s "$dir/m2/.probe" || die "the second mount does not see the first's file"
  rm -f "$dir/m1/.probe"
  print_env
}

case ${1:-} in
up) up ;;
down) down ;;
env)
  is_up || die "not up"
  echo "$dir/m1:$dir/m2"
  ;;
*) echo "usage: $0 up|down|env" >&2; exit 2 ;;
esac
