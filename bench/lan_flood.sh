#!/usr/bin/env bash
# What a flood of maximal LAN announcements of every protocol costs the
# daemon: makes two network namespaces joined by a veth pair with the given
# MTU, starts the built daemon in one (run directory in a temporary
# directory), floods it from the other with bench/lan_flood.py for SECONDS
# (default 40) with texts of FILL bytes ("ff", the default, "ctl" or
# "quote": see lan_flood.py) of the PROTOCOLS given ("all", the default, or
# a list such as lldp,cdp,mdns,ra: see lan_flood.py), and prints the
# daemon's resident size (now and peak), the size of the last "lan.json"
# and the largest seen, and the largest age of the "ts" of "procs.json",
# sampling both every 0.2 s, beside the daemon's interval (an age up to the
# interval is on time). Everything it starts and makes is removed on exit,
# also on failure.
# Usage (as root): bench/lan_flood.sh [build-dir] [mtu] [seconds] [fill] [protocols]
# The flood of 9000-byte (jumbo) frames of every protocol:
#   bench/lan_flood.sh build 9000 40 ff all
# With LAN_JSON_COPY=path, the last "lan.json" is copied there.
set -euo pipefail
build=$(realpath "${1:-build}")
mtu=${2:-1500}
seconds=${3:-40}
fill=${4:-ff}
protocols=${5:-all}
here=$(dirname "$(realpath "$0")")
ns_d=tarvi-flood-d-$$
ns_s=tarvi-flood-s-$$
run=$(mktemp -d /tmp/tarvi-flood-XXXXXX)
pid=
sender=
cleanup() {
  [ -n "$sender" ] && kill "$sender" 2>/dev/null || true
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
  [ -n "$sender" ] && wait "$sender" 2>/dev/null || true
  ip netns del "$ns_d" 2>/dev/null || true
  ip netns del "$ns_s" 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT

ip netns add "$ns_d"
ip netns add "$ns_s"
ip link add fl0 netns "$ns_d" mtu "$mtu" type veth peer name fl1 netns "$ns_s" mtu "$mtu"
ip -n "$ns_d" link set fl0 up
ip -n "$ns_s" link set fl1 up

TARVI_RUN_DIR=$run ip netns exec "$ns_d" "$build/tarvi-helper" >"$run/.stdout" 2>"$run/.stderr" &
pid=$!
sleep 2  # start-up and the capture filter
ip netns exec "$ns_s" timeout $((seconds + 5)) python3 "$here/lan_flood.py" fl1 "$mtu" "$seconds" "$fill" "$protocols" \
  >"$run/.sent" &
sender=$!

max_age=0
max_lan=0
end=$((SECONDS + seconds + 11))  # and one more "lan.json" after the flood
while [ $SECONDS -lt $end ] && kill -0 "$pid" 2>/dev/null; do
  lan=$(stat -c %s "$run/lan.json" 2>/dev/null || echo 0)
  [ "$lan" -gt "$max_lan" ] && max_lan=$lan
  if [ -s "$run/procs.json" ]; then
    age=$(python3 -c 'import json,sys,time; print("%.2f" % (time.time() - json.load(open(sys.argv[1]))["ts"]))' \
      "$run/procs.json" 2>/dev/null || echo 0)
    max_age=$(awk -v a="$max_age" -v b="$age" 'BEGIN { print (b > a ? b : a) }')
  fi
  sleep 0.2
done
wait "$sender" || true
sender=
if ! kill -0 "$pid" 2>/dev/null; then
  wait "$pid" && status=0 || status=$?
  pid=
  echo "mtu $mtu: daemon ended with status $status: $(head -c 300 "$run/.stderr")"
  exit 1
fi
rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
lan=$(stat -c %s "$run/lan.json")
[ -n "${LAN_JSON_COPY:-}" ] && cp "$run/lan.json" "$LAN_JSON_COPY"
interval=$(sed -n 's/.*interval=\([0-9.]*\)s.*/\1/p' "$run/.stdout")
echo "mtu $mtu, fill $fill: $(cat "$run/.sent"); resident ${rss} kB, peak ${hwm} kB;" \
  "lan.json ${lan} bytes, at most ${max_lan};" \
  "procs.json ts at most ${max_age} s old (interval ${interval} s)"
