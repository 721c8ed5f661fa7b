#!/bin/bash
# microsocks test peer: SOCKS 5 only, user name and password required (RFC 1929).
#   ctl.sh start DIR PORT USER PASS   in the background; pid in DIR/microsocks.pid
#   ctl.sh stop  DIR
# Names are looked up in /etc/hosts only (see loopback_resolver in common.sh).
# No -1 (auth once): every connection must authenticate, none is let through
# because an earlier one from the same address did.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../common.sh"
MICROSOCKS=/usr/bin/microsocks
cmd=${1:?usage: ctl.sh start|stop DIR [PORT USER PASS]}
D=${2:?DIR required}
mkdir -p "$D"; D=$(cd "$D" && pwd)

case $cmd in
start)
  P=${3:?PORT}; U=${4:?USER}; PW=${5:?PASS}
  refuse_taken "$P"
  # it has no daemon mode; setsid keeps it out of reach of the caller's terminal
  # signals, like the daemons; -b: outgoing connections leave from loopback
  loopback_resolver "$D/resolv.conf"
  setsid "${LOOPBACK_DNS[@]}" "$MICROSOCKS" -i 127.0.0.1 -p "$P" -b 127.0.0.1 -u "$U" -P "$PW" \
    </dev/null >>"$D/microsocks.log" 2>&1 &
  echo $! > "$D/microsocks.pid"
  wait_port "$P" 10
  alive "$(cat "$D/microsocks.pid")" || { cat "$D/microsocks.log" >&2; exit 1; }
  echo "microsocks up: socks5://$U:$PW@127.0.0.1:$P pid $(cat "$D/microsocks.pid")"
  ;;
stop)
  stop_pid_file "$D/microsocks.pid" 5
  ;;
*) echo "unknown command $cmd" >&2; exit 2 ;;
esac
