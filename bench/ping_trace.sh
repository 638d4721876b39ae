#!/usr/bin/env bash
# Where a ping's round trip through the engine's daemon goes, beside a plain veth pair's: pings
# 10 ms apart between two network namespaces, once through the daemon's ring path and once over
# the pair, under a kernel trace of their own (a tracefs instance: scheduler wake-ups and
# switches, TLB flushes, frames sent, and the syscalls of ping and the engine thread), cut into
# steps by bench/ping_trace.py. Prints each step's median, the medians of both totals and their
# ratio, and the load.
# Needs root and tracefs. The trace adds a few microseconds to each step it marks.
#
#   bench/ping_trace.sh BUILD_DIR [COUNT]
set -euo pipefail
build=$(cd "$1" && pwd)
count=${2:-200}
here=$(cd "$(dirname "$0")" && pwd)
daemon=$build/drivers/vxd/host/nfxdrvsd
[ "$(id -u)" -eq 0 ] || { echo "ping_trace: needs root"; exit 1; }
[ -x "$daemon" ] || { echo "ping_trace: build nfxdrvsd first"; exit 1; }
tracefs=/sys/kernel/tracing
[ -d "$tracefs/instances" ] || { echo "ping_trace: no tracefs at $tracefs"; exit 1; }

id=$$
ns_client=nfxpc$id
ns_server=nfxps$id
work=$(mktemp -d /tmp/nfxping.XXXXXX)
trace=$tracefs/instances/nfxping$id
daemon_pid=
cleanup() {
    if [ -n "$daemon_pid" ]; then
        kill "$daemon_pid" 2>/dev/null || true
        wait "$daemon_pid" 2>/dev/null || true
    fi
    [ -d "$trace" ] && rmdir "$trace" 2>/dev/null || true
    ip netns del "$ns_client" 2>/dev/null || true
    ip netns del "$ns_server" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

in_client() { ip netns exec "$ns_client" "$@"; }
ip netns add "$ns_client"
ip netns add "$ns_server"
ip -n "$ns_client" link set lo up
ip -n "$ns_server" link set lo up
ip link add nfxv0 netns "$ns_client" type veth peer name nfxv0 netns "$ns_server"
ip -n "$ns_client" addr add 10.92.0.1/24 dev nfxv0
ip -n "$ns_server" addr add 10.92.0.2/24 dev nfxv0
ip -n "$ns_client" link set nfxv0 up
ip -n "$ns_server" link set nfxv0 up

"$daemon" --socket "$work/nfxdrvs.sock" --stack-netns "$ns_client" --wire-netns "$ns_server" \
    --io ring >"$work/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 200); do
    grep -q serving "$work/daemon.log" && break
    sleep 0.05
done
grep -q serving "$work/daemon.log" || { echo "ping_trace: the daemon did not start"; exit 1; }
for side in "$ns_client 02:00:00:00:00:01 10.81.0.1" "$ns_server 02:00:00:00:00:02 10.81.0.2"; do
    read -r ns mac address <<<"$side"
    ip -n "$ns" link set nfxtap address "$mac"
    ip -n "$ns" addr add "$address/24" dev nfxtap
    ip -n "$ns" link set nfxtap up
done
for _ in $(seq 200); do
    in_client ping -q -c 1 -W 1 10.81.0.2 >/dev/null && break
    sleep 0.05
done

mkdir "$trace"
echo 16384 >"$trace/buffer_size_kb"
echo mono >"$trace/trace_clock"
for event in sched/sched_waking sched/sched_switch net/net_dev_xmit tlb/tlb_flush; do
    echo 1 >"$trace/events/$event/enable"
done
echo 'comm == "engine" || comm == "ping"' >"$trace/events/raw_syscalls/filter"
echo 1 >"$trace/events/raw_syscalls/enable"

traced() {  # ADDRESS OUT: COUNT pings under the trace
    echo >"$trace/trace"
    echo 1 >"$trace/tracing_on"
    in_client ping -q -c "$count" -i 0.01 "$1" >/dev/null
    echo 0 >"$trace/tracing_on"
    cat "$trace/trace" >"$2"
}
echo "load before: $(cut -d ' ' -f 1-3 /proc/loadavg)"
traced 10.92.0.2 "$work/plain.txt"
traced 10.81.0.2 "$work/daemon.txt"
echo "load after: $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo 0 >"$trace/events/enable"
plain=$(python3 "$here/ping_trace.py" "$work/plain.txt" plain)
through=$(python3 "$here/ping_trace.py" "$work/daemon.txt" daemon)
echo "$plain"
echo "$through"
python3 - "$plain" "$through" <<'PY'
import re, sys
medians = [float(re.search(r"median ([\d.]+)", text).group(1)) for text in sys.argv[1:]]
print("through the daemon / plain pair (traced medians): %.2f" % (medians[1] / medians[0]))
PY
