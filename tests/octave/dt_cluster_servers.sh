#!/usr/bin/env bash
# Runs COMMAND beside an Octave cluster server (the parallel package's pserver)
# that only COMMAND can reach: dt_cluster_servers.sh SECONDS COMMAND...
#
# Debian's octave-parallel has no TLS, so its servers take commands from anyone
# who reaches their ports, and they listen on every address. The server and
# COMMAND therefore run in a private network namespace holding only a loopback
# interface, with a host name of their own (the server's pid file is named
# after it), so nothing outside this run can connect and runs do not collide.
# The pserver refuses to run as root: as root it runs as "nobody". One server
# answers every address of 127.0.0.0/8, and each connection gets its own
# server process, so pconnect({'127.0.0.1', '127.0.0.2'}) gives two servers.
# Everything is bounded by SECONDS, and the server's processes are ended on
# every exit.
set -euo pipefail
seconds="$1"
shift

if [ "${DT_CLUSTER_INSIDE:-}" != 1 ]; then
  export DT_CLUSTER_INSIDE=1
  if [ "$(id -u)" -eq 0 ]; then
    exec timeout -k 5 "$((seconds + 10))" unshare --net --uts bash "$0" "$seconds" "$@"
  else
    exec timeout -k 5 "$((seconds + 10))" unshare --user --map-current-user --keep-caps --net --uts \
      bash "$0" "$seconds" "$@"
  fi
fi

ip link set lo up
name="dtcluster-$$-$RANDOM"
hostname "$name"
pidfile="/tmp/.octave-$name.pid"
home="$(mktemp -d)"
group=""
cleanup() {
  if [ -n "$group" ]; then kill -TERM -- "-$group" 2>/dev/null || true; fi
  rm -f "$pidfile" /tmp/octave_error-"$name"*   # the server's error logs are named after the host
  rm -rf "$home"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

server=(/usr/libexec/octave-pserver --octave-binary=/usr/bin/octave-cli --no-auth)
[ -x "${server[0]}" ] || { echo "dt_cluster_servers: ${server[0]} is missing (install octave-parallel)" >&2; exit 1; }
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$home"
  chown nobody "$home"
  setsid --wait setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$home" "${server[@]}" >/dev/null
else
  HOME="$home" setsid --wait "${server[@]}" >/dev/null
fi
# The server puts itself in the background; wait (bounded) for its pid file.
for _ in $(seq 1 50); do
  [ -s "$pidfile" ] && break
  sleep 0.1
done
[ -s "$pidfile" ] || { echo "dt_cluster_servers: the server did not start" >&2; exit 1; }
# The server has a session of its own (setsid): its process group holds the
# server and the processes it starts for each connection, and nothing else.
group="$(ps -o pgid= -p "$(cat "$pidfile")" | tr -d ' ')"
[ "$group" != "$(ps -o pgid= -p $$ | tr -d ' ')" ] || group=""

timeout -k 5 "$seconds" "$@" &
wait $!
