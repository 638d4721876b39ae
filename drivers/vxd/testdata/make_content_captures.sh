#!/bin/sh
# Regenerates the content captures of the engine's tests. Run as root: it makes two private
# network namespaces joined by a veth pair (client 10.77.1.1, 02:00:00:00:00:01; server
# 10.77.1.2, 02:00:00:00:00:02), runs real servers and clients between them and records each
# conversation on the client's side. Offloads are off, so every frame is a real wire frame with
# its own checksums.
#   http_page.pcap   curl fetching content/page.html from python3's http.server
#   http_form.pcap   curl posting a form to the same server
#   http_active.pcap curl fetching content/active.html (script, object, embed and applet
#                    elements, the object across the first segment boundary of the body)
#   dns_http.pcap    dig against dnsmasq (A, CNAME, NXDOMAIN), then curl by host name
#   smtp_<form>.pcap swaks sending a message with an .exe attachment to aiosmtpd, one capture per
#                    form of the attachment's name (quoted, unquoted, upper, extended)
#   pop3_fetch.pcap  curl fetching the same kind of message (quoted form) over POP3 from
#                    content/mail_server.py
#   imap_fetch.pcap  curl fetching it over IMAP from the same server
# Usage: make_content_captures.sh [OUT [GROUP...]]; groups: page (http_page, http_form), active,
# dns, smtp, mail (pop3_fetch, imap_fetch); all when none is named.
# Needs: iproute2 ethtool tshark python3 curl dnsmasq bind9-dnsutils swaks python3-aiosmtpd.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here}
[ $# -gt 0 ] && shift
groups=${*:-page active dns smtp mail}
want() { case " $groups " in *" $1 "*) return 0 ;; esac; return 1; }
c=vxdcap_client
s=vxdcap_server

cleanup() {
    [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
    [ -n "${dns_pid:-}" ] && kill "$dns_pid" 2>/dev/null || true
    [ -n "${smtp_pid:-}" ] && kill "$smtp_pid" 2>/dev/null || true
    [ -n "${mail_pid:-}" ] && kill "$mail_pid" 2>/dev/null || true
    rm -f "$out/.mail.fetch"
    ip netns del $c 2>/dev/null || true
    ip netns del $s 2>/dev/null || true
    rm -rf /etc/netns/$c
}
trap cleanup EXIT INT TERM

ip netns add $c
ip netns add $s
ip link add vc type veth peer name vs
ip link set vc netns $c
ip link set vs netns $s
ip -n $c link set vc address 02:00:00:00:00:01
ip -n $s link set vs address 02:00:00:00:00:02
ip -n $c addr add 10.77.1.1/24 dev vc
ip -n $s addr add 10.77.1.2/24 dev vs
for ns_dev in "$c vc" "$s vs"; do
    set -- $ns_dev
    ip -n "$1" link set "$2" up
    ip -n "$1" link set lo up
    ip netns exec "$1" ethtool -K "$2" tx off rx off tso off gso off gro off >/dev/null 2>&1 || true
done
# Neighbours known in advance: the captures hold no ARP exchange.
ip -n $c neigh add 10.77.1.2 lladdr 02:00:00:00:00:02 dev vc
ip -n $s neigh add 10.77.1.1 lladdr 02:00:00:00:00:01 dev vs
mkdir -p /etc/netns/$c
echo "nameserver 10.77.1.2" >/etc/netns/$c/resolv.conf

wait_port() { # namespace, tcp port
    i=0
    until ip netns exec "$1" sh -c "ss -ltn | grep -q ':$2 '"; do
        i=$((i + 1))
        [ $i -lt 100 ] || { echo "server on port $2 did not start" >&2; exit 1; }
        sleep 0.1
    done
}

capture() { # file, command...
    file=$1
    shift
    ip netns exec $c dumpcap -q -i vc -P -w "$out/$file" -f "not ip6 and not arp" &
    cap_pid=$!
    sleep 1
    ip netns exec $c "$@"
    sleep 1
    kill -INT $cap_pid
    wait $cap_pid || true
}

if want page || want active || want dns; then
    ip netns exec $s python3 "$here/content/server.py" 10.77.1.2 8080 &
    server_pid=$!
    wait_port $s 8080
fi
if want page; then
    capture http_page.pcap curl -s -o /dev/null http://10.77.1.2:8080/page.html
    capture http_form.pcap curl -s -o /dev/null \
        -d "name=visitor&comment=I+want+the+forbidden+fruit+now&send=1" http://10.77.1.2:8080/post
fi
if want active; then
    capture http_active.pcap curl -s -o /dev/null http://10.77.1.2:8080/active.html
fi

if want dns; then
    ip netns exec $s dnsmasq --no-daemon --no-resolv --no-hosts --listen-address=10.77.1.2 \
        --bind-interfaces --local-ttl=86400 --host-record=www.example.test,10.77.1.2 \
        --cname=alias.example.test,www.example.test --auth-ttl=86400 &
    dns_pid=$!
    sleep 1
    capture dns_http.pcap sh -c 'dig +tries=1 @10.77.1.2 www.example.test A >/dev/null;
        dig +tries=1 @10.77.1.2 alias.example.test A >/dev/null;
        dig +tries=1 @10.77.1.2 missing.example.test A >/dev/null;
        curl -s -4 -o /dev/null http://www.example.test:8080/page.html'
fi

if want smtp; then
    ip netns exec $s /usr/bin/python3 "$here/content/smtp_server.py" 10.77.1.2 2525 &
    smtp_pid=$!
    wait_port $s 2525
    for form in quoted unquoted upper extended; do
        python3 "$here/content/make_mail.py" $form >"$out/.mail.$form"
        capture smtp_$form.pcap swaks --silent 2 --server 10.77.1.2:2525 \
            --from alice@example.test --to bob@example.test --data "$out/.mail.$form"
        rm -f "$out/.mail.$form"
    done
fi

if want mail; then
    python3 "$here/content/make_mail.py" quoted >"$out/.mail.fetch"
    ip netns exec $s python3 "$here/content/mail_server.py" 10.77.1.2 1110 1143 \
        "$out/.mail.fetch" &
    mail_pid=$!
    wait_port $s 1110
    wait_port $s 1143
    capture pop3_fetch.pcap curl -s -o /dev/null -u bob:secret pop3://10.77.1.2:1110/1
    capture imap_fetch.pcap curl -s -o /dev/null -u bob:secret 'imap://10.77.1.2:1143/INBOX;UID=1'
fi
