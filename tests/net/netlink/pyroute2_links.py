#!/usr/bin/env python3
"""Link requests as pyroute2's encoder builds them, one per line:
NAME HEX.  The card's user space is 32-bit big-endian PowerPC, so the
encoder runs with host order set to big-endian; the message classes carry
the card's link attribute numbers (the kernel's above 19 moved up by three
for the VRF attributes)."""
import struct as _struct
import sys

import pyroute2.netlink as nl
from pyroute2.netlink.rtnl.ifinfmsg import ifinfmsg


class _BigEndianStruct:
    """struct with host order as on the card: formats without an explicit
    byte order (native '@' or '=') pack big-endian."""
    error = _struct.error

    @staticmethod
    def _fmt(fmt):
        if fmt and fmt[0] in '@=':
            return '>' + fmt[1:]
        if fmt and fmt[0] in '<>!':
            return fmt
        return '>' + fmt

    def __getattr__(self, name):
        return getattr(_struct, name)

    def pack(self, fmt, *a):
        return _struct.pack(self._fmt(fmt), *a)

    def pack_into(self, fmt, buf, off, *a):
        return _struct.pack_into(self._fmt(fmt), buf, off, *a)

    def unpack(self, fmt, b):
        return _struct.unpack(self._fmt(fmt), b)

    def unpack_from(self, fmt, b, off=0):
        return _struct.unpack_from(self._fmt(fmt), b, off)

    def calcsize(self, fmt):
        return _struct.calcsize(self._fmt(fmt))


nl.struct = _BigEndianStruct()


class card_ifinfmsg(ifinfmsg):
    nla_map = tuple((i, n, t) for i, (n, t) in enumerate(ifinfmsg.nla_map[:20])) + (
        (20, 'IFLA_VRF', 'uint32'),
        (21, 'IFLA_IFALIAS', 'asciiz'),
        (22, 'IFLA_RESERVED_22', 'hex'),
        (23, 'IFLA_NS_PID_SKIP', 'flag'),
        (24, 'IFLA_NUM_VF', 'uint32'),
    )


RTM_NEWLINK, RTM_SETLINK = 16, 19
NLM_F_REQUEST, NLM_F_ACK = 1, 4


def link(name, mtype, index, attrs, seq):
    msg = card_ifinfmsg()
    msg['family'] = 0
    msg['index'] = index
    msg['attrs'] = attrs
    msg['header']['type'] = mtype
    msg['header']['flags'] = NLM_F_REQUEST | NLM_F_ACK
    msg['header']['sequence_number'] = seq
    msg['header']['pid'] = 0
    msg.encode()
    print(name, bytes(msg.data).hex())


def main():
    index = int(sys.argv[1])
    link('vrf4', RTM_SETLINK, index, [('IFLA_VRF', 4)], 1)
    link('alias', RTM_SETLINK, index, [('IFLA_IFALIAS', 'uplink to shelf 2'), ('IFLA_MTU', 1400)], 2)
    link('vrf_missing', RTM_NEWLINK, index, [('IFLA_VRF', 77), ('IFLA_MTU', 1300)], 3)
    link('pid_skip', RTM_SETLINK, index,
         [('IFLA_NET_NS_PID', 1), ('IFLA_NS_PID_SKIP', True), ('IFLA_VRF', 0)], 4)


if __name__ == '__main__':
    main()
