#!/usr/bin/env bash
# The Docker daemon of the test suite: `dockerd.sh start STATE` starts one in a
# network namespace of its own (loopback only, so nothing a container does can
# leave the machine) and in a mount namespace that takes the host's mounts but
# keeps the containers' to itself (a host sandbox binds the whole mount table,
# and a container's mount going away mid-bind fails it), with its socket, data,
# exec root and pid file in a short temporary folder, and imports the test
# images; `dockerd.sh stop STATE` stops it by its pid and removes the folder.
# STATE is a file that names the folder, or, when the daemon could not run,
# holds "failed: " and the reason, which the tests report.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cmd="$1"
state="$2"

fail() {
  echo "failed: $*" >"$state"
  echo "dockerd: $*" >&2
  exit 1
}

start() {
  [ "$(id -u)" -eq 0 ] || fail "the test daemon needs root"
  command -v dockerd >/dev/null || fail "dockerd is not installed (scripts/setup installs docker.io)"
  command -v unshare >/dev/null || fail "unshare is not installed"
  [ -s "$state" ] && stop
  d="$(mktemp -d /tmp/tdk.XXXXXX)" || fail "no temporary folder"
  echo "$d" >"$d/.dir"
  # A closed loopback port as the daemon's proxy: a pull goes nowhere.
  unshare --net --mount --propagation slave --fork --kill-child=SIGTERM bash -c '
    d="$1"
    ip link set lo up
    iptables -N DOCKER-USER 2>/dev/null || true
    export HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 NO_PROXY= http_proxy= https_proxy=
    exec dockerd --host "unix://$d/docker.sock" --data-root "$d/data" --exec-root "$d/exec" \
      --pidfile "$d/dockerd.pid" --iptables=true --ip-forward=true
  ' _ "$d" >"$d/dockerd.log" 2>&1 &
  echo $! >"$d/unshare.pid"
  for _ in $(seq 1 300); do
    if curl -sf --unix-socket "$d/docker.sock" http://docker/_ping >/dev/null 2>&1; then break; fi
    if ! kill -0 "$(cat "$d/unshare.pid")" 2>/dev/null; then
      echo "failed: dockerd ended at start: $(tail -3 "$d/dockerd.log" | tr '\n' ' ')" >"$state"
      exit 1
    fi
    sleep 0.1
  done
  curl -sf --unix-socket "$d/docker.sock" http://docker/_ping >/dev/null 2>&1 ||
    { echo "$d" >"$state"; stop; fail "dockerd did not answer within 30 s"; }
  echo "$d" >"$state"
  pid="$(cat "$d/dockerd.pid")"
  # Forwarding only between the daemon's own bridges: never out of an uplink.
  nsenter -t "$pid" -n sh -c '
    iptables -I DOCKER-USER 1 -o docker0 -j RETURN &&
    iptables -I DOCKER-USER 2 -o br-+ -j RETURN &&
    iptables -I DOCKER-USER 3 -j REJECT' ||
    { stop; fail "cannot lock the daemon's forwarding down"; }
  "$here/images.sh" "$d/docker.sock" >"$d/images.log" 2>&1 ||
    { reason="$(tail -3 "$d/images.log" | tr '\n' ' ')"; stop; fail "building the test images: $reason"; }
}

stop() {
  d="$(cat "$state" 2>/dev/null)"
  [ -n "$d" ] && [ -d "$d" ] && [ -f "$d/.dir" ] || { rm -f "$state"; return 0; }
  if [ -f "$d/dockerd.pid" ]; then
    pid="$(cat "$d/dockerd.pid")"
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid"
      for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
    fi
  fi
  if [ -f "$d/unshare.pid" ]; then
    upid="$(cat "$d/unshare.pid")"
    kill -0 "$upid" 2>/dev/null && kill -TERM "$upid" 2>/dev/null
  fi
  # Mounts the daemon left behind would keep the folder busy.
  grep " $d/" /proc/mounts | awk '{print $2}' | sort -r | while read -r m; do umount -l "$m" 2>/dev/null; done
  rm -rf "$d" 2>/dev/null
  rm -f "$state"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: dockerd.sh start|stop STATE" >&2; exit 2 ;;
esac
