#!/usr/bin/env bash
# End-to-end throughput through the engine's daemon between two network namespaces, beside a
# plain veth pair between the same namespaces: bulk TCP (iperf3, MB/s), HTTP requests per second
# (wrk against nginx, keep-alive, a 612-byte page), and the ping round trip; for the daemon also
# its CPU seconds (all threads) per GB of the bulk run, which a busy machine disturbs less than
# the rates. Each of the daemon's runs comes right after the same run on the plain pair, and its
# ratios are to those runs: a machine whose speed drifts over the minutes the bench takes moves
# both sides of a ratio alike.
# The daemon runs on TAP devices and on veth pairs read through packet sockets, each with no
# rules and with 1,000 and 10,000 blocking address rules in each direction's table that the
# traffic never matches; beside each, the plain pair with an nftables table that looks up the same
# addresses in a named set for every packet. After the veth path, the same ports relay without
# the engine (nfx_bench_port_relay, when built).
# The plain pair is measured again at the end, offering the IPv4 segment trains the daemon's veth
# ports offer (where the kernel lets a link say so) and then with its offloads off.
# Then the control round trip of a 4,096-rule setFilterList (nfx_bench_vxd_device) when built.
# Needs root, iperf3, wrk, nginx and nft: `make bench-live` installs them and runs this. 10,000
# rules need a daemon built with room for them (the bench preset's).
#
#   bench/daemon_throughput.sh BUILD_DIR [BENCH_BUILD_DIR] [SECONDS] [PATHS]
#
# PATHS picks the daemon's frame paths to measure ("tap ring", the default, or one of them).
# PARTS picks what each path measures ("bulk http ping" unless set, or some of them): PARTS=ping
# RULES=0 bench/daemon_throughput.sh build/bench "" 5 ring measures only the ping round trip
# through the ring path and the plain pair, in well under a minute.
# The bulk figure is the median of BULK_RUNS runs (3 unless set) under each TCP congestion
# control in TCP_CC ("cubic bbr" unless set; those the kernel lacks are left out), on every path
# alike, so that a machine's own setting does not decide the figures. They differ much: BBR keeps
# at most about twice its smallest round trip's worth of data in flight, so a path whose round
# trip grows under load (a relay that queues) is held below what it could carry; cubic fills what
# the path takes, the plain pair's too.
# Bulk runs put iperf3's client and server on processors of two different cores (iperf3 -A), on
# every path alike (PIN=0 leaves them to the scheduler; fewer than 4 processors leave them too):
# where the scheduler puts them decides the plain pair's figure under cubic. With both ends on one
# processor the pair carries a stream from cache without ever crossing processors, several times
# what it carries between two, and the scheduler does that for some runs and not others. That case
# is measured once at the end, not paired, as "plain veth, one processor".
set -euo pipefail
build=$(cd "$1" && pwd)
bench_build=${2:-}
seconds=${3:-5}
paths=${4:-tap ring}
runs=${BULK_RUNS:-3}
parts=" ${PARTS:-bulk http ping} "
tcp_cc=
modprobe tcp_bbr 2>/dev/null || true
for cc in ${TCP_CC:-cubic bbr}; do
    grep -qw "$cc" /proc/sys/net/ipv4/tcp_available_congestion_control && tcp_cc+=" $cc"
done
tcp_cc=${tcp_cc# }
[ -n "$tcp_cc" ] || { echo "daemon_throughput: no congestion control of ${TCP_CC:-cubic bbr} here"; exit 1; }
daemon=$build/drivers/vxd/host/nfxdrvsd
client=$build/drivers/vxd/host/vxd_device_client
# The same frame path without the engine (bench/port_relay.cc), measured after the daemon when
# built.
relay=${bench_build:-$build}/bench/nfx_bench_port_relay

[ "$(id -u)" -eq 0 ] || { echo "daemon_throughput: needs root (network namespaces)"; exit 1; }
for tool in ip iperf3 wrk nginx ethtool ping python3 nft; do
    command -v "$tool" >/dev/null || { echo "daemon_throughput: $tool missing"; exit 1; }
done
[ -x "$daemon" ] && [ -x "$client" ] || { echo "daemon_throughput: build nfxdrvsd and vxd_device_client first"; exit 1; }

id=$$
ns_client=nfxbc$id
ns_server=nfxbs$id
work=$(mktemp -d /tmp/nfxbench.XXXXXX)
pids=()
daemon_pid=
rules_pid=

stop() {  # stops one process of ours and waits for it
    [ -n "${1:-}" ] || return 0
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
cleanup() {
    stop "$rules_pid"
    stop "$daemon_pid"
    for pid in "${pids[@]}"; do stop "$pid"; done
    ip netns del "$ns_client" 2>/dev/null || true
    ip netns del "$ns_server" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

in_client() { ip netns exec "$ns_client" "$@"; }
in_server() { ip netns exec "$ns_server" "$@"; }

# Waits up to 10 s for a condition (a command); false when it never holds.
wait_for() {
    for _ in $(seq 200); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}

ip netns add "$ns_client"
ip netns add "$ns_server"
in_client ip link set lo up
in_server ip link set lo up

# The anchor: a plain veth pair, as the kernel sets it up (offloads on), and the same pair with
# the offloads the daemon's path turns off (checksums, scatter-gather, segmentation).
ip link add nfxv0 netns "$ns_client" type veth peer name nfxv0 netns "$ns_server"
in_client ip addr add 10.92.0.1/24 dev nfxv0
in_server ip addr add 10.92.0.2/24 dev nfxv0
in_client ip link set nfxv0 up
in_server ip link set nfxv0 up

# Servers on every address of the server's namespace.
mkdir -p "$work/www"
head -c 612 /dev/zero | tr '\0' 'x' >"$work/www/index.html"
cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_requests 1000000;
    server { listen 8081; root $work/www; }
}
EOF
# Started without the function: `ip netns exec` becomes the server, so the pid is the server's
# (a function run in the background is a subshell of its own, and stopping it would leave the
# server running).
ip netns exec "$ns_server" nginx -c "$work/nginx.conf" -p "$work" >/dev/null 2>&1 &
pids+=($!)
ip netns exec "$ns_server" iperf3 -s -p 5201 >/dev/null 2>&1 &
pids+=($!)
wait_for in_client bash -c 'exec 3<>/dev/tcp/10.92.0.2/8081' 2>/dev/null ||
    { echo "daemon_throughput: nginx did not start"; cat "$work/nginx.err"; exit 1; }

declare -A measured mbps rps rtt cpu anchor_mbps anchor_rps anchor_rtt nft_mbps nft_rps nft_rtt
paired=()  # the labels measured beside the plain pair
filtered=()  # the labels measured beside nftables as well

# The daemon's CPU time so far (user and system, all threads) in clock ticks; 0 without a daemon.
cpu_ticks() {
    if [ -n "$daemon_pid" ] && [ -r "/proc/$daemon_pid/stat" ]; then
        awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$daemon_pid/stat"
    else
        echo 0
    fi
}

median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
# A ratio of two figures; "-" when either was not measured.
ratio() {
    if [ -z "${1:-}" ] || [ -z "${2:-}" ]; then echo -; return; fi
    python3 -c "print('%.2f' % ($1 / $2 if $2 else 0))"
}
# Whether PARTS holds PART.
measuring() { [[ $parts == *" $1 "* ]]; }
load() { cut -d ' ' -f 1-3 /proc/loadavg; }

# The addresses of the daemon's COUNT rules in each direction (vxd_device_client's: 10.200.0.0 on,
# destinations going out, sources coming in, TCP port 80 on the far side), as an nftables table
# in the client's namespace: a named set of them, looked up for every packet leaving and
# entering, on the plain pair only. Loaded for each of its runs and deleted after, so that the
# other paths' runs go without it.
nft_rules() {  # COUNT: writes the table to $work/nft.conf
    python3 - "$1" >"$work/nft.conf" <<'PY'
import sys
count = int(sys.argv[1])
base = (10 << 24) | (200 << 16)
addresses = ", ".join(".".join(str((base + i) >> s & 255) for s in (24, 16, 8, 0)) for i in range(count))
print("table inet nfxbench {")
print("    set blocked { type ipv4_addr; %s}" % ("elements = { %s } " % addresses if count else ""))
print('    chain out { type filter hook output priority 0; policy accept; ip daddr @blocked tcp dport 80 drop; }')
print('    chain in { type filter hook input priority 0; policy accept; ip saddr @blocked tcp sport 80 drop; }')
print("}")
PY
}
nft_on() { in_client nft -f "$work/nft.conf"; }
nft_off() { in_client nft delete table inet nfxbench; }
# Runs a command with the nftables table loaded.
with_nft() {
    nft_on
    "$@"
    local status=$?
    nft_off
    return $status
}

# The processors of the bulk runs' client and server, "CLIENT,SERVER" ("" when not pinned): the
# first processor this may use and the first after it on another core.
pinned=
if [ "${PIN:-1}" != 0 ]; then
    pinned=$(python3 -c '
import os
def core(c):
    try:
        return [open(f"/sys/devices/system/cpu/cpu{c}/topology/{f}").read() for f in ("physical_package_id", "core_id")]
    except OSError:
        return None
cpus = sorted(os.sched_getaffinity(0))
apart = [c for c in cpus[1:] if core(c) is not None and core(c) != core(cpus[0])]
if len(cpus) >= 4 and apart:
    print(f"{cpus[0]},{apart[0]}")')
fi
# One bulk run to ADDRESS under congestion control CC: its JSON.
bulk() { in_client iperf3 -c "$1" -p 5201 -t "$seconds" -C "$2" ${pinned:+-A "$pinned"} -J; }
mb_per_s() {
    python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.1f" % (d["end"]["sum_received"]["bits_per_second"]/8e6))' <<<"$1"
}
bulk_rate() { mb_per_s "$(bulk "$1" "$2")"; }
requests() {
    in_client wrk -t 2 -c 16 -d "${seconds}s" "http://$1:8081/index.html" |
        awk '/^Requests\/sec:/ {printf "%.0f", $2}'
}
pings() { in_client ping -q -c 100 -i 0.01 "$1" | awk -F/ '/^rtt/ {printf "%.3f", $5}'; }

# Measures one path to ADDRESS under LABEL and prints its table: the bulk rate of each run under
# each congestion control (the daemon's CPU per GB in the first), their medians, then requests
# and pings. With ANCHOR (the plain pair's address) each run of each of them is taken right after
# the same run on the plain pair; with COUNT too, right after that the same run on the plain pair
# with the nftables table of COUNT addresses.
measure() {
    local label=$1 address=$2 anchor=${3:-} count=${4:-}
    local cc run json before after
    measured[$label]=1
    [ -z "$anchor" ] || paired+=("$label")
    if [ -n "$anchor" ] && [ -n "$count" ]; then
        filtered+=("$label")
        nft_rules "$count"
    else
        count=
    fi
    echo
    echo "$label (load $(load))"
    local head
    head=$(printf '  %-6s %-5s %10s' run cc "MB/s")
    [ -z "$anchor" ] || head+=$(printf ' %10s %6s' "plain" "ratio")
    [ -z "$count" ] || head+=$(printf ' %10s %6s' "nftables" "ratio")
    echo "$head"
    local ccs=$tcp_cc
    measuring bulk || ccs=
    for cc in $ccs; do
        # The median of `runs` bulk runs: one run of a single stream can land far from the others
        # (the plain pair under cubic has given 2 GB/s and 10 GB/s in one minute).
        local rates=() anchors=() filters=() line rate plain filter
        for run in $(seq "$runs"); do
            plain= filter=
            [ -z "$anchor" ] || plain=$(bulk_rate "$anchor" "$cc")
            before=$(cpu_ticks)
            json=$(bulk "$address" "$cc")
            after=$(cpu_ticks)
            rate=$(mb_per_s "$json")
            [ -z "$count" ] || filter=$(with_nft bulk_rate "$anchor" "$cc")
            rates+=("$rate")
            line=$(printf '  %-6s %-5s %10s' "$run" "$cc" "$rate")
            if [ -n "$anchor" ]; then
                anchors+=("$plain")
                line+=$(printf ' %10s %6s' "$plain" "$(ratio "$rate" "$plain")")
            fi
            if [ -n "$count" ]; then
                filters+=("$filter")
                line+=$(printf ' %10s %6s' "$filter" "$(ratio "$rate" "$filter")")
            fi
            echo "$line"
            # The daemon's CPU seconds (all its threads, user and system) per GB a bulk run moved:
            # the first run's.
            if [ -z "${cpu[$label]:-}" ]; then
                cpu[$label]=-
                if [ -n "$daemon_pid" ]; then
                    cpu[$label]=$(python3 -c 'import json,sys; d=json.load(sys.stdin); b=d["end"]["sum_received"]["bytes"]; print("%.2f" % ((int(sys.argv[2]) - int(sys.argv[1])) / int(sys.argv[3]) / (b / 1e9) if b else 0))' "$before" "$after" "$(getconf CLK_TCK)" <<<"$json")
                fi
            fi
        done
        mbps[$label,$cc]=$(median "${rates[@]}")
        line=$(printf '  %-6s %-5s %10s' median "$cc" "${mbps[$label,$cc]}")
        if [ -n "$anchor" ]; then
            anchor_mbps[$label,$cc]=$(median "${anchors[@]}")
            line+=$(printf ' %10s %6s' "${anchor_mbps[$label,$cc]}" \
                "$(ratio "${mbps[$label,$cc]}" "${anchor_mbps[$label,$cc]}")")
        fi
        if [ -n "$count" ]; then
            nft_mbps[$label,$cc]=$(median "${filters[@]}")
            line+=$(printf ' %10s %6s' "${nft_mbps[$label,$cc]}" \
                "$(ratio "${mbps[$label,$cc]}" "${nft_mbps[$label,$cc]}")")
        fi
        echo "$line"
    done
    if measuring http; then
        [ -z "$anchor" ] || anchor_rps[$label]=$(requests "$anchor")
        rps[$label]=$(requests "$address")
        [ -z "$count" ] || nft_rps[$label]=$(with_nft requests "$anchor")
    fi
    if measuring ping; then
        [ -z "$anchor" ] || anchor_rtt[$label]=$(pings "$anchor")
        rtt[$label]=$(pings "$address")
        [ -z "$count" ] || nft_rtt[$label]=$(with_nft pings "$anchor")
    fi
    if measuring http; then
        line=$(printf '  %-12s %10s' "HTTP req/s" "${rps[$label]}")
        [ -z "$anchor" ] || line+=$(printf ' %10s %6s' "${anchor_rps[$label]}" \
            "$(ratio "${rps[$label]}" "${anchor_rps[$label]}")")
        [ -z "$count" ] || line+=$(printf ' %10s %6s' "${nft_rps[$label]}" \
            "$(ratio "${rps[$label]}" "${nft_rps[$label]}")")
        echo "$line"
    fi
    if measuring ping; then
        line=$(printf '  %-12s %10s' "ping ms" "${rtt[$label]}")
        [ -z "$anchor" ] || line+=$(printf ' %10s %6s' "${anchor_rtt[$label]}" \
            "$(ratio "${rtt[$label]}" "${anchor_rtt[$label]}")")
        [ -z "$count" ] || line+=$(printf ' %10s %6s' "${nft_rtt[$label]}" \
            "$(ratio "${rtt[$label]}" "${nft_rtt[$label]}")")
        echo "$line"
    fi
    [ "${cpu[$label]:--}" = - ] || printf '  %-12s %10s\n' "CPU s/GB" "${cpu[$label]}"
}

echo "measuring:${parts% } (PARTS); each figure: the median of $runs runs of ${seconds} s of iperf3 (one stream) under each of $tcp_cc, ${seconds} s of wrk (2 threads, 16 connections), 100 pings"
echo "iperf3's client and server on processors: ${pinned:-where the scheduler puts them}"
echo "each table's runs: the path, then right before it the plain veth pair and right after it the plain pair with nftables (a set of the rules' addresses), with its ratios to them"
measure "plain veth" 10.92.0.2

# The daemon on one frame path with room for MAX_FILTERS rules per direction, or with "relay" the
# relay without the engine; sets up the namespaces' ends of its interfaces.
start_daemon() {
    local io=$1 max_filters=${2:-4096}
    rm -f "$work/nfxdrvs.sock"
    if [ "$io" = relay ]; then
        "$relay" "$ns_client" "$ns_server" >"$work/daemon.log" 2>&1 &
    else
        "$daemon" --socket "$work/nfxdrvs.sock" --stack-netns "$ns_client" \
            --wire-netns "$ns_server" --io "$io" --setting "MaxFilters=$max_filters" \
            >"$work/daemon.log" 2>&1 &
    fi
    daemon_pid=$!
    wait_for grep -q serving "$work/daemon.log" ||
        { echo "daemon_throughput: the daemon did not start"; cat "$work/daemon.log"; exit 1; }
    in_client ip link set nfxtap address 02:00:00:00:00:01
    in_client ip addr add 10.81.0.1/24 dev nfxtap
    in_client ip link set nfxtap up
    in_server ip link set nfxtap address 02:00:00:00:00:02
    in_server ip addr add 10.81.0.2/24 dev nfxtap
    in_server ip link set nfxtap up
    wait_for in_client ping -q -c 1 -W 1 10.81.0.2 >/dev/null ||
        { echo "daemon_throughput: no path through the daemon"; exit 1; }
}

# Sets COUNT rules in each direction's table of the daemon (held until stop_rules); false when
# the daemon did not take them all.
with_rules() {
    local count=$1
    "$client" "$work/nfxdrvs.sock" rules "$count" >"$work/rules.log" 2>&1 &
    rules_pid=$!
    wait_for bash -c "grep -q ready '$work/rules.log' || ! kill -0 $rules_pid 2>/dev/null"
    grep -q ready "$work/rules.log" && return 0
    stop "$rules_pid"
    rules_pid=
    return 1
}
stop_rules() {
    stop "$rules_pid"
    rules_pid=
}

# The rule counts each direction's table holds in turn (RULES, default "0 1000 10000"). Past the
# device's 4,096 the daemon starts again with room for 16,384, which its build must allow
# (NFX_DAEMON_FILTER_LIMIT, set in the bench preset).
for io in $paths; do
    room=
    for count in ${RULES:-0 1000 10000}; do
        want=4096
        [ "$count" -le 4096 ] || want=16384
        if [ "$want" != "$room" ]; then
            stop "$daemon_pid"
            start_daemon "$io" "$want"
            room=$want
        fi
        if [ "$count" -gt 0 ] && ! with_rules "$count"; then
            echo
            echo "engine, $io, $count rules: not measured, the daemon did not take them:" \
                "$(cat "$work/rules.log") (a daemon built without NFX_DAEMON_FILTER_LIMIT holds 4,096)"
            continue
        fi
        measure "engine, $io, $count rules" 10.81.0.2 10.92.0.2 "$count"
        stop_rules
    done
    stop "$daemon_pid"
    daemon_pid=
done

if [[ " $paths " == *" ring "* ]] && [ -x "$relay" ]; then
    start_daemon relay
    measure "ring ports, no engine" 10.81.0.2 10.92.0.2
    stop "$daemon_pid"
    daemon_pid=
fi

# The daemon's veth ports offer IPv4 segment trains of 128 KiB where the kernel lets a link say so
# (IFLA_GSO_IPV4_MAX_SIZE, Linux 6.3 on), the plain pair as the kernel sets it up 64 KiB: the same
# pair offering what the ports offer, measured once and not paired. False where the kernel refuses.
offer_trains() {  # NETNS DEVICE BYTES
    ip netns exec "$1" python3 -c '
import socket, struct, sys
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
body = struct.pack("=BxHiII", 0, 0, socket.if_nametoindex(sys.argv[1]), 0, 0)
body += struct.pack("=HHI", 8, 63, int(sys.argv[2]))  # IFLA_GSO_IPV4_MAX_SIZE
s.send(struct.pack("=IHHII", 16 + len(body), 16, 5, 1, 0) + body)  # RTM_NEWLINK, request, ack
sys.exit(struct.unpack("=i", s.recv(4096)[16:20])[0] != 0)' "$2" "$3"
}
trains=$((128 * 1024))  # VethRingPort::kTrainIpv4
long="plain veth, $((trains / 1024)) KiB trains"
if [ "$(printf '%s\n' 6.3 "$(uname -r)" | sort -V | head -n 1)" = 6.3 ] &&
    offer_trains "$ns_client" nfxv0 "$trains" && offer_trains "$ns_server" nfxv0 "$trains"; then
    measure "$long" 10.92.0.2
fi

if [ -n "$pinned" ]; then
    apart=$pinned
    pinned=${pinned%,*},${pinned%,*}
    measure "plain veth, one processor" 10.92.0.2
    pinned=$apart
fi

# Last: the daemon's runs need the plain pair as the kernel sets it up.
in_client ethtool -K nfxv0 tx off sg off tso off gso off gro off >/dev/null 2>&1
in_server ethtool -K nfxv0 tx off sg off tso off gso off gro off >/dev/null 2>&1
measure "plain veth, offloads off" 10.92.0.2

echo
echo "summary (load $(load)): medians, and the path's ratios to the plain veth pair and to nftables with a set of the same addresses, each measured beside it"
echo "goals: bulk TCP 0.9 of the pair at 0 rules, 0.8 at 1,000 and 0.6 at 10,000, and nftables's figure; HTTP 0.9; ping at most 1.5 times"
line=$(printf '%-28s' path)
for cc in $tcp_cc; do line+=$(printf ' %9s %6s %6s' "$cc MB/s" plain nft); done
line+=$(printf ' %9s %6s %6s %8s %6s %6s' "req/s" plain nft "ping ms" plain nft)
echo "$line"
for label in "${paired[@]}"; do
    line=$(printf '%-28s' "$label")
    for cc in $tcp_cc; do
        line+=$(printf ' %9s %6s %6s' "${mbps[$label,$cc]:--}" \
            "$(ratio "${mbps[$label,$cc]:-}" "${anchor_mbps[$label,$cc]:-}")" \
            "$(ratio "${mbps[$label,$cc]:-}" "${nft_mbps[$label,$cc]:-}")")
    done
    line+=$(printf ' %9s %6s %6s' "${rps[$label]:--}" \
        "$(ratio "${rps[$label]:-}" "${anchor_rps[$label]:-}")" \
        "$(ratio "${rps[$label]:-}" "${nft_rps[$label]:-}")")
    line+=$(printf ' %8s %6s %6s' "${rtt[$label]:--}" \
        "$(ratio "${rtt[$label]:-}" "${anchor_rtt[$label]:-}")" \
        "$(ratio "${rtt[$label]:-}" "${nft_rtt[$label]:-}")")
    echo "$line"
done
# Ratios against a line measured once, not paired: LABEL, then what the heading calls it.
against() {
    [ -n "${measured[$1]:-}" ] && { measuring bulk || measuring http; } || return 0
    echo
    echo "against $2 (its one measurement, not paired):"
    for label in "${paired[@]}"; do
        line=$(printf '%-28s MB/s' "$label")
        for cc in $tcp_cc; do line+=" $(ratio "${mbps[$label,$cc]:-}" "${mbps[$1,$cc]:-}") $cc"; done
        printf '%s   req/s %s\n' "$line" "$(ratio "${rps[$label]:-}" "${rps[$1]:-}")"
    done
}
against "$long" "the plain veth pair offering the same trains"
against "plain veth, one processor" "the plain veth pair with both ends on one processor"

if [ -n "$bench_build" ] && [ -x "$bench_build/bench/nfx_bench_vxd_device" ]; then
    echo
    "$bench_build/bench/nfx_bench_vxd_device" --benchmark_min_time=1s 2>/dev/null | tail -n 1
fi
