#!/usr/bin/env python3
"""Seeds of the netlink fuzz target: link requests from pyroute2's encoder
(the card's attribute numbers and byte order, as tests/net/netlink builds
them), naming the devices by name.  Run: make_netlink_corpus.py OUTDIR"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'tests', 'net', 'netlink'))
import pyroute2_links as p  # noqa: E402

SEEDS = {
    'vrf4': (p.RTM_SETLINK, [('IFLA_IFNAME', 'eth0'), ('IFLA_VRF', 4)]),
    'vrf_back': (p.RTM_SETLINK, [('IFLA_IFNAME', 'eth0'), ('IFLA_VRF', 0)]),
    'alias_mtu': (p.RTM_SETLINK, [('IFLA_IFNAME', 'eth1'), ('IFLA_IFALIAS', 'to shelf 2'), ('IFLA_MTU', 1400)]),
    'pid_move': (p.RTM_SETLINK, [('IFLA_IFNAME', 'eth1'), ('IFLA_NET_NS_PID', 1)]),
    'pid_skip': (p.RTM_NEWLINK, [('IFLA_IFNAME', 'eth0'), ('IFLA_NET_NS_PID', 1), ('IFLA_NS_PID_SKIP', True),
                                 ('IFLA_VRF', 8)]),
    'txq_state': (p.RTM_SETLINK, [('IFLA_IFNAME', 'eth0'), ('IFLA_TXQLEN', 10), ('IFLA_OPERSTATE', 'DORMANT'),
                                  ('IFLA_LINKMODE', 1)]),
    'getlink': (18, [('IFLA_IFNAME', 'eth0')]),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, (mtype, attrs) in SEEDS.items():
        msg = p.card_ifinfmsg()
        msg['index'] = 0
        msg['attrs'] = attrs
        msg['header']['type'] = mtype
        msg['header']['flags'] = p.NLM_F_REQUEST | p.NLM_F_ACK
        msg['header']['sequence_number'] = 1
        msg.encode()
        with open(os.path.join(out, name), 'wb') as f:
            f.write(bytes(msg.data))


if __name__ == '__main__':
    main()
