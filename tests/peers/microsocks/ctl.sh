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

ctl_start() {
  local P=${1:?PORT} U=${2:?USER} PW=${3:?PASS}
  refuse_taken "$P"
  # it has no daemon mode; -b: outgoing connections leave from loopback
  loopback_resolver "$D/resolv.conf"
  spawn "$P" "$D/microsocks.pid" "$D/microsocks.log" \
    "${LOOPBACK_DNS[@]}" "$MICROSOCKS" -i 127.0.0.1 -p "$P" -b 127.0.0.1 -u "$U" -P "$PW"
  echo "microsocks up: socks5://$U:$PW@127.0.0.1:$P pid $(cat "$D/microsocks.pid")"
}

ctl_stop() { stop_pid_file "$D/microsocks.pid" 5; }

ctl_main "$@"
