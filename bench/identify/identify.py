#!/usr/bin/env python3
"""Identification per protocol: the service, its DPI library alone, and nDPI, against tshark.

For every capture given (files, or folders searched for *.pcap, *.pcapng, *.cap):
  - tshark (its default dissectors) names each connection: the first protocol above TCP/UDP
    in its frames that this script knows (table TSHARK below); connections it names nothing
    are left out of the per-protocol figures;
  - the service (qor-dudi) replays the capture alone, with its journals on: a connection is
    named by every application ID it was programmed with;
  - the DPI library alone (identify_qmdpi) and nDPI alone (identify_ndpi, as the pipeline
    benchmark's peer runs it, without port guessing) name each connection too.
Connections are matched by transport and both endpoints. A connection counts as identified
when one of the names given to it is tshark's protocol (names compared in the bundle's terms:
nDPI's through the bundle's table, TLS and HTTPS alike).

  bench/identify/identify.py --build build/release [--jobs 12] [--csv out.csv]
                             [--replay fast|stepwise|realtime] CAPTURE...
"""
import argparse
import collections
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# tshark's protocol names -> the bundle's. Wrappers (nbss, tpkt, cotp) defer to what they carry.
TSHARK = {
    'dns': 'dns', 'mdns': 'mdns', 'llmnr': 'llmnr', 'nbns': 'netbios', 'nbdgm': 'netbios',
    'smb': 'smb', 'smb2': 'smb', 'http': 'http', 'tls': 'ssl', 'ssl': 'ssl', 'quic': 'quic',
    'gquic': 'quic', 'ftp': 'ftp', 'ftp-data': 'ftp_data', 'ssh': 'ssh', 'ntp': 'ntp',
    'stun': 'stun', 'classicstun': 'stun', 'snmp': 'snmp', 'dhcp': 'dhcp', 'bootp': 'dhcp',
    'dhcpv6': 'dhcp6', 'smtp': 'smtp', 'imap': 'imap', 'pop': 'pop3', 'sip': 'sip',
    'rtsp': 'rtsp', 'bittorrent': 'bittorrent', 'ssdp': 'ssdp', 'dtls': 'dtls', 'rtp': 'rtp',
    'rtcp': 'rtcp', 'rdp': 'rdp', 'kerberos': 'kerberos', 'wg': 'wireguard',
    'openvpn': 'openvpn', 'mqtt': 'mqtt', 'dcerpc': 'dce_rpc', 'mysql': 'mysql',
    'pgsql': 'postgresql', 'radius': 'radius', 'cql': 'cassandra', 'db-lsp-disc': 'dropbox',
    'db-lsp': 'dropbox', 'ldap': 'ldap', 'cldap': 'ldap', 'tftp': 'tftp', 'syslog': 'syslog',
    'telnet': 'telnet', 'irc': 'irc', 'xmpp': 'xmpp', 'bgp': 'bgp', 'isakmp': 'ipsec',
    'tds': 'mssql_tds', 'mongo': 'mongodb', 'vnc': 'vnc', 'ipp': 'ipp', 'coap': 'coap',
    'amqp': 'amqp', 'memcache': 'memcached', 'redis': 'redis', 'rtmpt': 'rtmp',
    'diameter': 'diameter', 'gtp': 'gtp', 'l2tp': 'l2tp', 'pptp': 'pptp', 'socks': 'socks',
    'teredo': 'teredo', 'nfs': 'nfs', 'afp': 'afp', 'rsync': 'rsync', 'mgcp': 'mgcp',
    'h225': 'h323', 'iax2': 'iax', 'skinny': 'ciscoskinny', 'cups': 'ipp', 'ajp13': 'ajp',
    'modbus': 'modbus', 'dnp3': 'dnp3', 'iec60870_104': 'iec60870', 's7comm': 's7comm',
    'bjnp': 'bjnp', 'zabbix': 'zabbix', 'git': 'git', 'whois': 'whois_das', 'nats': 'nats',
    'hart_ip': None, 'collectd': 'collectd', 'capwap': 'capwap', 'lisp': 'lisp',
    'someip': 'someip', 'dns-over-tls': 'ssl', 'websocket': 'http', 'vxlan': None,
}
WRAPPERS = {'nbss': 'netbios', 'tpkt': None, 'cotp': None}
# Names that count as one another.
ALIASES = {'https': 'ssl', 'submission': 'smtp'}


def bundle_names():
    """ID -> name, and nDPI name -> name, from the bundle's table."""
    header = open(os.path.join(ROOT, 'platform/qmdpi/bundle_table.h')).read()
    enums = {m.group(1): int(m.group(2))
             for m in re.finditer(r'(kProto\w+) = (\d+)', header)}
    table = open(os.path.join(ROOT, 'platform/qmdpi/bundle_table.cc')).read()
    by_id = {}
    for m in re.finditer(r'\{(kProto\w+|\d+), "(\w+)", "', table):
        key = m.group(1)
        by_id[enums[key] if key in enums else int(key)] = m.group(2)
    by_ndpi = {}
    for m in re.finditer(r'\{"([^"]+)", (kProto\w+|\d+), (true|false)\}', table):
        key = m.group(2)
        by_ndpi[m.group(1)] = by_id.get(enums[key] if key in enums else int(key))
    return by_id, by_ndpi


def canon(name):
    return ALIASES.get(name, name)


def key_of(proto, a, ap, b, bp):
    ea, eb = (a, int(ap)), (b, int(bp))
    return (proto,) + (tuple(sorted([ea, eb])))


def tshark_names(capture):
    fields = ['frame.protocols', 'ip.src', 'ip.dst', 'ipv6.src', 'ipv6.dst', 'tcp.srcport',
              'tcp.dstport', 'udp.srcport', 'udp.dstport']
    cmd = ['tshark', '-n', '-r', capture, '-T', 'fields', '-E', 'separator=\t',
           '-E', 'occurrence=l'] + sum([['-e', f] for f in fields], [])
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    names = {}
    for line in out.splitlines():
        cols = line.split('\t')
        if len(cols) < 9:
            continue
        protos = cols[0].split(':')
        last = max((i for i, p in enumerate(protos) if p in ('tcp', 'udp')), default=-1)
        if last < 0:
            continue
        transport = protos[last]
        # The innermost network layer carries the connection (6in4: IPv6 inside IPv4).
        inner = max((i for i, p in enumerate(protos[:last]) if p in ('ip', 'ipv6')), default=-1)
        v6 = inner >= 0 and protos[inner] == 'ipv6'
        src, dst = (cols[3], cols[4]) if v6 or not cols[1] else (cols[1], cols[2])
        sp, dp = (cols[5], cols[6]) if transport == 'tcp' else (cols[7], cols[8])
        if not src or not sp or not dp:
            continue
        k = key_of(transport, src, sp, dst, dp)
        if names.get(k):
            continue
        name = None
        wrapped = None
        for p in protos[last + 1:]:
            if p in WRAPPERS:
                wrapped = wrapped or WRAPPERS[p]
                continue
            if p in TSHARK and TSHARK[p]:
                name = TSHARK[p]
                break
        names[k] = name or wrapped
    return names


def lines_of(cmd):
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    for line in out.splitlines():
        cols = line.split()
        if len(cols) >= 7:
            yield key_of(cols[0], cols[1], cols[2], cols[3], cols[4]), cols[5:]


def service_names(build, capture, by_id, replay):
    with tempfile.TemporaryDirectory(prefix='identify-') as d:
        journal = os.path.join(d, 'journal.jsonl')
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(('SLIPGATE_', 'TARNFW_', 'QMDPI_', 'QOR_', 'LOAMDB_'))}
        env.update(SLIPGATE_SOURCE='pcap:' + capture, SLIPGATE_JOURNAL=journal,
                   TARNFW_JOURNAL=journal, QOR_DUDI_SOCKET=os.path.join(d, 'dudi.sock'),
                   QOR_LOG_SOCKET=os.path.join(d, 'no-log.sock'),
                   LOAMDB_ENDPOINT='tcp://127.0.0.1:1', SLIPGATE_REPLAY=replay)
        subprocess.run([os.path.join(build, 'src/main/qor-dudi')], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        conns, apps = {}, collections.defaultdict(set)
        with open(journal) as f:
            for line in f:
                e = json.loads(line)
                if e.get('event') == 'connection_opened':
                    conns[e['conn_id']] = key_of(e['protocol'], e['src'], e['src_port'],
                                                 e['dst'], e['dst_port'])
                elif e.get('event') == 'connection_attributes':
                    apps[e['conn_id']].update(by_id.get(a, str(a)) for a in e['app_ids'])
        names = {}
        for cid, k in conns.items():
            names.setdefault(k, set()).update(apps.get(cid, set()))
        return names


def run_one(args, capture, by_id, by_ndpi):
    ref = tshark_names(capture)
    svc = service_names(args.build, capture, by_id, args.replay)
    lib = {k: {v[0]} for k, v in
           lines_of([os.path.join(args.build, 'bench/identify/identify_qmdpi'), capture])}
    ndp = {}
    for k, v in lines_of([os.path.join(args.build, 'bench/identify/identify_ndpi'), capture]):
        ndp[k] = {by_ndpi.get(n) for n in v if n != 'Unknown'} - {None}
    return capture, ref, svc, lib, ndp


def captures_of(paths):
    for p in paths:
        if os.path.isdir(p):
            for dirpath, _, files in os.walk(p):
                for f in sorted(files):
                    if f.endswith(('.pcap', '.pcapng', '.cap')):
                        yield os.path.join(dirpath, f)
        else:
            yield p


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--build', required=True, help='build tree with qor-dudi and bench/identify')
    ap.add_argument('--jobs', type=int, default=8)
    ap.add_argument('--csv', help='write one line per connection here')
    ap.add_argument('--replay', choices=('fast', 'stepwise', 'realtime'), default='fast',
                    help="the service's replay (SLIPGATE_REPLAY): stepwise gives FTP data "
                         "connections their control connection's reply first")
    ap.add_argument('captures', nargs='+')
    args = ap.parse_args()
    by_id, by_ndpi = bundle_names()
    files = list(captures_of(args.captures))
    per = collections.defaultdict(lambda: [0, 0, 0, 0])  # connections, service, library, nDPI
    rows = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(run_one, args, f, by_id, by_ndpi) for f in files]
        for fut in concurrent.futures.as_completed(futures):
            capture, ref, svc, lib, ndp = fut.result()
            for k, want in ref.items():
                if not want:
                    continue
                s = {canon(n) for n in svc.get(k, set())}
                l = {canon(n) for n in lib.get(k, set())}
                n = {canon(x) for x in ndp.get(k, set())}
                t = per[want]
                t[0] += 1
                t[1] += want in s
                t[2] += want in l
                t[3] += want in n
                rows.append((os.path.basename(capture), k, want, sorted(s), sorted(l), sorted(n)))
    total = [sum(t[i] for t in per.values()) for i in range(4)]
    print('%d captures, %d connections that tshark names' % (len(files), total[0]))
    print('%-14s %7s %16s %16s %16s' % ('protocol', 'conns', 'service', 'library', 'nDPI'))
    pct = lambda a, b: '%6d %5.1f%%' % (a, 100.0 * a / b) if b else '-'
    for name, t in sorted(per.items(), key=lambda kv: -kv[1][0]):
        print('%-14s %7d %16s %16s %16s' % (name, t[0], pct(t[1], t[0]), pct(t[2], t[0]),
                                          pct(t[3], t[0])))
    print('%-14s %7d %16s %16s %16s' % ('all', total[0], pct(total[1], total[0]),
                                      pct(total[2], total[0]), pct(total[3], total[0])))
    if args.csv:
        with open(args.csv, 'w') as f:
            f.write('capture,connection,tshark,service,library,ndpi\n')
            for cap, k, want, s, l, n in sorted(rows):
                f.write('%s,%s,%s,%s,%s,%s\n' % (cap, '/'.join(map(str, k)).replace(',', ';'),
                                                  want, '|'.join(s), '|'.join(l), '|'.join(n)))


if __name__ == '__main__':
    sys.exit(main())
