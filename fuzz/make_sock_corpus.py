#!/usr/bin/env python3
"""Seeds of the socket fuzz target: each device ioctl on a socket (the
32-byte ifreq naming a device, its value at byte 16), the statistics record
with a good and a bad buffer, and the option records (device names, struct
linger, struct timeval, buffer sizes, credentials).  The input layout is in
sock_fuzz.cpp.  Run: make_sock_corpus.py OUTDIR"""
import os
import struct
import sys

IOCTL, SET, GET = 0, 1, 2
USER, NETLINK, DATA_PTR = 4, 8, 0x40
VRF = {0: 0x00, 2: 0x10, 4: 0x20, 8: 0x30}


def seed(how, number, optlen, record):
    return struct.pack('>BIH', how, number, optlen) + record


def ifreq(name, value=0):
    return name.encode().ljust(16, b'\0') + struct.pack('>I', value) + bytes(12)


SEEDS = {
    'devdrv': seed(IOCTL, 0x8928, 0, ifreq('eth0')),
    'opqindex_vrf2': seed(IOCTL, 0x8939, 0, ifreq('eth2', 7)),
    'exta': seed(IOCTL, 0x893a, 0, ifreq('eth0', 5)),
    'extb_netlink': seed(IOCTL | NETLINK, 0x893b, 0, ifreq('eth0', 6)),
    'vrfid_lo4_from8': seed(IOCTL | VRF[8], 0x893c, 0, ifreq('lo4')),
    'get_opqindex': seed(IOCTL, 0x893d, 0, ifreq('eth0')),
    'extstats': seed(IOCTL | DATA_PTR, 0x893e, 0, ifreq('eth0')),
    'extstats_badptr': seed(IOCTL, 0x893e, 0, ifreq('eth0', 0xC0001000)),
    'punt_user': seed(IOCTL | USER, 0x893f, 0, ifreq('eth0', 1)),
    'vlan_add': seed(IOCTL, 0x89c4, 0, ifreq('eth0', 0x12345)),
    'vlan_del': seed(IOCTL, 0x89c5, 0, ifreq('eth0', 10)),
    'ifflags_down': seed(IOCTL, 0x8914, 0, ifreq('eth0', 0)),
    'ifindex': seed(IOCTL, 0x8933, 0, ifreq('eth2')),
    'bind_eth0_vrf4': seed(SET | VRF[4], 25, 5, b'eth0\0'),
    'bind_empty': seed(SET, 25, 1, b'\0'),
    'linger': seed(SET, 13, 8, struct.pack('>ii', 1, 8589934)),
    'rcvtimeo': seed(SET, 18, 8, struct.pack('>ii', 2, 999999)),
    'sndtimeo_edom': seed(SET, 19, 8, struct.pack('>ii', 1, 1000000)),
    'rcvlowat': seed(SET, 16, 4, struct.pack('>i', -1)),
    'sndbuf_min': seed(SET | USER, 7, 4, struct.pack('>I', 0x80000000)),
    'rcvbufforce': seed(SET, 33, 4, struct.pack('>I', 0x40000000)),
    'task_vrf2': seed(SET, 36, 4, struct.pack('>I', 2)),
    'peercred': seed(GET, 21, 12, b''),
    'linger_get_short': seed(GET, 13, 5, b''),
    'passcred_netlink': seed(SET | NETLINK, 20, 4, struct.pack('>I', 1)),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
