#!/usr/bin/env bash
# A small network in three namespaces for enforcing with the service, shared by the enforcement
# test and scripts/demo:
#
#   client qdc<ID>  10.181.1.2, fd18:1::2      resolver 10.181.2.2
#     | veth qd<ID>ca -- qd<ID>ra
#   router qdr<ID>  10.181.1.1, 10.181.2.1 (forwards; the service runs here)
#     | veth qd<ID>rb -- qd<ID>sb
#   server qds<ID>  10.181.2.2 (dnsmasq on 53); on 10.181.2.10-13 and fd18:2::10 nginx on 80
#                   and an SSH greeting on 22
#
# Names (dnsmasq, TTLs in seconds): www.alpha.test A 10.181.2.10 AAAA fd18:2::10 (300),
# short.alpha.test A 10.181.2.11 (TTL 1), alias.beta.test CNAME mid.cdn.test CNAME
# edge.alpha.test A 10.181.2.12, other.test A 10.181.2.13, and for benchmarks a name per address
# of 10.182.0.0/16 (10-182-0-5.bench.alpha.test A 10.182.0.5).
#
#   scene.sh up ID DIR     builds it; files (configurations, logs, pid files) go into DIR
#   scene.sh down ID       removes everything `up` made, whatever state it is in
#
# ID makes every name unique (the test's pid), so that runs on one machine never meet. `up`
# fails (after removing what it made) when something cannot be set up.
set -euo pipefail

cmd=${1:-}
id=${2:-}
[[ -n ${cmd} && -n ${id} && ${id} =~ ^[0-9]{1,7}$ ]] || {
  echo "usage: scene.sh up|down ID [DIR]" >&2
  exit 2
}
client=qdc${id}
router=qdr${id}
server=qds${id}

inns() {
  local ns=$1
  shift
  ip netns exec "${ns}" "$@"
}

down() {
  local ns pid
  for ns in "${client}" "${router}" "${server}"; do
    if ip netns list | grep -qw "${ns}"; then
      # Only the processes this scene started live in its namespaces.
      for pid in $(ip netns pids "${ns}" 2>/dev/null); do kill -9 "${pid}" 2>/dev/null || true; done
      ip netns del "${ns}" 2>/dev/null || true
    fi
  done
  rm -rf "/etc/netns/${client}"
}

up() {
  local dir=$1
  mkdir -p "${dir}/www"
  echo "qor-dudi enforcement page" >"${dir}/www/index.html"
  for ns in "${client}" "${router}" "${server}"; do ip netns add "${ns}"; done
  ip link add "qd${id}ca" netns "${client}" type veth peer name "qd${id}ra" netns "${router}"
  ip link add "qd${id}rb" netns "${router}" type veth peer name "qd${id}sb" netns "${server}"
  for ns in "${client}" "${router}" "${server}"; do inns "${ns}" ip link set lo up; done
  inns "${client}" ip addr add 10.181.1.2/24 dev "qd${id}ca"
  inns "${client}" ip addr add fd18:1::2/64 dev "qd${id}ca" nodad
  inns "${router}" ip addr add 10.181.1.1/24 dev "qd${id}ra"
  inns "${router}" ip addr add fd18:1::1/64 dev "qd${id}ra" nodad
  inns "${router}" ip addr add 10.181.2.1/24 dev "qd${id}rb"
  inns "${router}" ip addr add fd18:2::1/64 dev "qd${id}rb" nodad
  inns "${server}" ip addr add 10.181.2.2/24 dev "qd${id}sb"
  local a
  for a in 10 11 12 13; do inns "${server}" ip addr add "10.181.2.${a}/24" dev "qd${id}sb"; done
  inns "${server}" ip addr add fd18:2::2/64 dev "qd${id}sb" nodad
  inns "${server}" ip addr add fd18:2::10/64 dev "qd${id}sb" nodad
  inns "${client}" ip link set "qd${id}ca" up
  inns "${router}" ip link set "qd${id}ra" up
  inns "${router}" ip link set "qd${id}rb" up
  inns "${server}" ip link set "qd${id}sb" up
  inns "${client}" ip route add default via 10.181.1.1
  inns "${client}" ip -6 route add default via fd18:1::1
  inns "${server}" ip route add default via 10.181.2.1
  inns "${server}" ip -6 route add default via fd18:2::1
  inns "${router}" sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  # The client asks the server's resolver (ip netns exec binds this file over /etc/resolv.conf).
  mkdir -p "/etc/netns/${client}"
  printf 'nameserver 10.181.2.2\noptions timeout:2 attempts:2\n' >"/etc/netns/${client}/resolv.conf"

  cat >"${dir}/dnsmasq.conf" <<EOF
no-resolv
no-hosts
no-poll
bind-interfaces
listen-address=10.181.2.2
port=53
log-queries
log-facility=${dir}/dnsmasq.log
host-record=www.alpha.test,10.181.2.10,fd18:2::10,300
host-record=short.alpha.test,10.181.2.11,1
host-record=edge.alpha.test,10.181.2.12,300
host-record=other.test,10.181.2.13,300
cname=alias.beta.test,mid.cdn.test,300
cname=mid.cdn.test,edge.alpha.test,300
synth-domain=bench.alpha.test,10.182.0.0/16
EOF
  inns "${server}" dnsmasq --conf-file="${dir}/dnsmasq.conf" --pid-file="${dir}/dnsmasq.pid" \
    --user=root --group=root

  cat >"${dir}/nginx.conf" <<EOF
daemon on;
user root;
pid ${dir}/nginx.pid;
error_log ${dir}/nginx-error.log;
worker_processes 1;
events { worker_connections 64; }
http {
  access_log ${dir}/nginx-access.log;
  client_body_temp_path ${dir}/nginx-body;
  proxy_temp_path ${dir}/nginx-proxy;
  fastcgi_temp_path ${dir}/nginx-fastcgi;
  uwsgi_temp_path ${dir}/nginx-uwsgi;
  scgi_temp_path ${dir}/nginx-scgi;
  server {
    listen 80;
    listen [::]:80;
    root ${dir}/www;
  }
}
EOF
  inns "${server}" nginx -c "${dir}/nginx.conf" -e "${dir}/nginx-error.log"

  # An SSH server's greeting, then an echo of what the client sends.
  cat >"${dir}/ssh_banner.py" <<'EOF'
import socket, sys, threading
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 22))
s.listen(16)
def serve(c):
    try:
        c.sendall(b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n")
        while True:
            data = c.recv(4096)
            if not data:
                break
            c.sendall(data)
    except OSError:
        pass
    finally:
        c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
EOF
  inns "${server}" /usr/bin/python3 "${dir}/ssh_banner.py" "" >"${dir}/ssh.log" 2>&1 &

  local deadline=$((SECONDS + 10))
  until inns "${server}" bash -c 'exec 3<>/dev/tcp/10.181.2.2/22 && exec 4<>/dev/tcp/10.181.2.10/80' \
    2>/dev/null; do
    ((SECONDS < deadline)) || { echo "scene.sh: the servers did not come up" >&2; return 1; }
    sleep 0.1
  done
}

case ${cmd} in
  up)
    [[ -n ${3:-} ]] || { echo "usage: scene.sh up ID DIR" >&2; exit 2; }
    down
    if ! up "$3"; then
      down
      exit 1
    fi
    ;;
  down) down ;;
  *)
    echo "usage: scene.sh up|down ID [DIR]" >&2
    exit 2
    ;;
esac
