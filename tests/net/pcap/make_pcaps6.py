#!/usr/bin/python3
# Builds the received IPv6 frames the network tests inject, one pcap file
# each.  Run from this folder with Debian's python3-scapy:
# /usr/bin/python3 make_pcaps6.py
import struct
from scapy.all import (Ether, IPv6, IPv6ExtHdrHopByHop, IPv6ExtHdrDestOpt, IPv6ExtHdrRouting,
                       IPv6ExtHdrFragment, UDP, TCP, ICMPv6EchoRequest, ICMPv6EchoReply,
                       ICMPv6DestUnreach, ICMPv6ND_NS, ICMPv6ND_NA, ICMPv6ND_RA, ICMPv6ND_Redirect,
                       ICMPv6NDOptSrcLLAddr, ICMPv6NDOptDstLLAddr, HBHOptUnknown, PadN, Raw,
                       fragment6, wrpcap)
from scapy.layers.inet6 import in6_chksum

CARD = "02:00:00:00:00:01"       # eth0, 2001:db8:1::1/64
PEER = "02:00:00:00:00:02"       # 2001:db8:1::2 and fe80::2 on eth0's wire
CARD6, PEER6 = "2001:db8:1::1", "2001:db8:1::2"
PEER_LL = "fe80::2"
PAYLOAD = b"0123456789abcdefgh"


def eth(dst=CARD):
    return Ether(dst=dst, src=PEER)


def ip6(dst=CARD6, src=PEER6, **kw):
    return IPv6(src=src, dst=dst, **kw)


def udp_to(daddr, dport=9):
    return eth() / ip6(daddr) / UDP(sport=5000, dport=dport) / PAYLOAD


def udplite(sport, dport, data):
    # Coverage 0: the whole datagram, over the pseudo header.
    hdr = struct.pack("!HHHH", sport, dport, 0, 0)
    csum = in6_chksum(136, IPv6(src=PEER6, dst=CARD6, nh=136), hdr + data)
    return struct.pack("!HHHH", sport, dport, 0, csum) + data


def quoted_udp(*ext):
    # What the card sent to the peer, as an ICMPv6 error quotes it.
    q = IPv6(src=CARD6, dst=PEER6)
    for e in ext:
        q = q / e
    return q / UDP(sport=7000, dport=53) / b"query"


frames = {
    "udp6_local": udp_to(CARD6),
    "udp6_foreign": udp_to("2001:db8:2::5"),
    "udp6_foreign_hlim1": eth() / ip6("2001:db8:2::5", hlim=1) / UDP(sport=5000, dport=9) / PAYLOAD,
    "udp6_noroute": udp_to("2001:db8:99::5"),
    "udp6_reject": udp_to("2001:db8:66::5"),
    "udp6_any": udp_to("::"),
    "udp6_mcast": Ether(dst="33:33:00:00:00:01", src=PEER) / ip6("ff02::1") / UDP(sport=5000, dport=9) / PAYLOAD,
    "udp6_badsum": eth() / ip6() / UDP(sport=5000, dport=9, chksum=0x1234) / PAYLOAD,
    "udp6_zerosum": eth() / ip6() / UDP(sport=5000, dport=9, chksum=0) / PAYLOAD,
    "udplite6_local": eth() / ip6(nh=136) / Raw(udplite(5000, 9, PAYLOAD)),
    "tcp6_syn": eth() / ip6() / TCP(sport=40000, dport=80, flags="S", seq=1000),
    "tcp6_syn_179": eth() / ip6() / TCP(sport=40000, dport=179, flags="S", seq=1000),
    "tcp6_from_179": eth() / ip6() / TCP(sport=179, dport=40000, flags="S", seq=1000),
    "tcp6_ack": eth() / ip6() / TCP(sport=40000, dport=80, flags="A", seq=5000, ack=7777),
    "icmp6_echo": eth() / ip6() / ICMPv6EchoRequest(id=0x1234, seq=1, data=PAYLOAD),
    "icmp6_echoreply": eth() / ip6() / ICMPv6EchoReply(id=0x1234, seq=1, data=PAYLOAD),
    "icmp6_unreach_udp": eth() / ip6() / ICMPv6DestUnreach(code=4) / quoted_udp(),
    "icmp6_unreach_udp_ext": eth() / ip6() / ICMPv6DestUnreach(code=4) / quoted_udp(IPv6ExtHdrDestOpt(options=[PadN(optdata=b"\0" * 4)])),
    # Neighbour discovery, with the hop limit it must carry.
    "icmp6_ns": Ether(dst="33:33:ff:00:00:01", src=PEER) / ip6("ff02::1:ff00:1", hlim=255) /
        ICMPv6ND_NS(tgt=CARD6) / ICMPv6NDOptSrcLLAddr(lladdr=PEER),
    "icmp6_na": eth() / ip6(hlim=255) / ICMPv6ND_NA(tgt=PEER6, R=0, S=1, O=1) /
        ICMPv6NDOptDstLLAddr(lladdr="02:00:00:00:00:22"),
    "icmp6_ra": Ether(dst="33:33:00:00:00:01", src=PEER) / ip6("ff02::1", src=PEER_LL, hlim=255) /
        ICMPv6ND_RA(routerlifetime=1800) / ICMPv6NDOptSrcLLAddr(lladdr=PEER),
    "icmp6_redirect": eth() / ip6(src=PEER_LL, hlim=255) /
        ICMPv6ND_Redirect(tgt="fe80::3", dst="2001:db8:77::5") / ICMPv6NDOptDstLLAddr(lladdr="02:00:00:00:00:03"),
    # Next headers nobody handles, straight and after a destination options header.
    "proto6_253": eth() / ip6(nh=253) / PAYLOAD,
    "dst6_proto253": eth() / ip6() / IPv6ExtHdrDestOpt(nh=253, options=[PadN(optdata=b"\0" * 4)]) / PAYLOAD,
    "hbh_udp": eth() / ip6() / IPv6ExtHdrHopByHop(options=[PadN(optdata=b"\0" * 4)]) / UDP(sport=5000, dport=9) / PAYLOAD,
    "hbh_noroute": eth() / ip6("2001:db8:99::5") / IPv6ExtHdrHopByHop(options=[PadN(optdata=b"\0" * 4)]) / UDP(sport=5000, dport=9) / PAYLOAD,
    # Malformed headers.
    "ip6_short": Ether(dst=CARD, src=PEER, type=0x86DD) / Raw(bytes(ip6())[:20]),
    "ip6_bad_version": Ether(dst=CARD, src=PEER, type=0x86DD) / IPv6(version=4, src=PEER6, dst=CARD6) / UDP(sport=5000, dport=9) / PAYLOAD,
    "ip6_len_past": eth() / ip6(plen=200) / UDP(sport=5000, dport=9) / PAYLOAD,
    "hbh_len_past": eth() / ip6(plen=8, nh=0) / Raw(bytes([17, 6]) + b"\x01\x04\0\0\0\0"),
    "hbh_tlv_past": eth() / ip6(nh=0) / Raw(bytes([17, 0, 0x1E, 0x09, 0, 0, 0, 0])) / UDP(sport=5000, dport=9) / PAYLOAD,
    "hbh_tlv_lenbyte": eth() / ip6(nh=0) / Raw(bytes([17, 0, 1, 3, 0, 0, 0, 0x1E])) / UDP(sport=5000, dport=9) / PAYLOAD,
    "hbh_opt_drop": eth() / ip6() / IPv6ExtHdrHopByHop(options=[HBHOptUnknown(otype=0x5E, optdata=b"\0\0\0\0")]) / UDP(sport=5000, dport=9) / PAYLOAD,
    "hbh_opt_icmp": eth() / ip6() / IPv6ExtHdrHopByHop(options=[HBHOptUnknown(otype=0x9E, optdata=b"\0\0\0\0")]) / UDP(sport=5000, dport=9) / PAYLOAD,
    "hbh_jumbo_small": eth() / ip6(plen=0, nh=0) / Raw(bytes([17, 0, 0xC2, 4]) + struct.pack("!I", 1000)) / UDP(sport=5000, dport=9) / PAYLOAD,
    "dst_len_past": eth() / ip6(nh=60) / Raw(bytes([17, 9, 1, 4, 0, 0, 0, 0])),
    "rthdr_segleft": eth() / ip6() / IPv6ExtHdrRouting(type=0, segleft=1, addresses=["2001:db8:1::9"]) / UDP(sport=5000, dport=9) / PAYLOAD,
    "udp6_len_past": eth() / ip6() / UDP(sport=5000, dport=9, len=200) / PAYLOAD,
    "udp6_len_short": eth() / ip6() / UDP(sport=5000, dport=9, len=4) / PAYLOAD,
    "tcp6_bad_csum": eth() / ip6() / TCP(sport=40000, dport=80, flags="S", chksum=0x1234),
    "tcp6_bad_doff": eth() / ip6() / TCP(sport=40000, dport=80, flags="S", dataofs=3),
    "icmp6_bad_csum": eth() / ip6() / ICMPv6EchoRequest(id=1, seq=1, cksum=0x1234, data=PAYLOAD),
    "ns_bad_hlim": Ether(dst="33:33:ff:00:00:01", src=PEER) / ip6("ff02::1:ff00:1", hlim=64) /
        ICMPv6ND_NS(tgt=CARD6) / ICMPv6NDOptSrcLLAddr(lladdr=PEER),
    "ns_bad_optlen": Ether(dst="33:33:ff:00:00:01", src=PEER) / ip6("ff02::1:ff00:1", hlim=255) /
        ICMPv6ND_NS(tgt=CARD6) / Raw(bytes([1, 0, 2, 0, 0, 0, 0, 2])),
}

# A fragmented echo request (three fragments), two that overlap, a middle
# fragment that is not a multiple of 8 bytes and a lone atomic fragment.
big = ip6() / IPv6ExtHdrFragment(id=0x4242) / ICMPv6EchoRequest(id=0x99, seq=7, data=b"R" * 300)
frames["icmp6_frags"] = [eth() / f for f in fragment6(big, 150)]
ov1 = ip6() / IPv6ExtHdrFragment(id=0x4343, offset=0, m=1, nh=58) / (bytes(ICMPv6EchoRequest()) + b"A" * 56)
ov2 = ip6() / IPv6ExtHdrFragment(id=0x4343, offset=4, m=0, nh=58) / (b"B" * 64)
frames["frag6_overlap"] = [eth() / ov1, eth() / ov2]
frames["frag6_odd_middle"] = eth() / ip6() / IPv6ExtHdrFragment(id=0x4444, offset=0, m=1, nh=17) / (b"C" * 13)
frames["frag6_atomic"] = eth() / ip6() / IPv6ExtHdrFragment(id=0x4545, offset=0, m=0, nh=17) / UDP(sport=5000, dport=9) / PAYLOAD
frames["frag6_first"] = eth() / ip6() / IPv6ExtHdrFragment(id=0x4646, offset=0, m=1, nh=17) / (bytes(UDP(sport=5000, dport=9, len=8 + 64)) + b"D" * 16)

# What a module injects into tovu (IPv4 for VRF 8's 10.8.0.1; the Ethernet
# header is stripped before the inject) and a frame the stack sends on it.
from scapy.all import IP, ICMP
frames["tovu_udp4"] = Ether(dst="00:00:00:00:00:00", src="00:00:00:00:00:00") / IP(src="10.8.0.2", dst="10.8.0.1", id=1) / UDP(sport=5000, dport=9) / PAYLOAD
frames["tovu_echo4"] = Ether(dst="00:00:00:00:00:00", src="00:00:00:00:00:00") / IP(src="10.8.0.2", dst="10.8.0.1", id=2) / ICMP(type=8, id=0x77, seq=1) / PAYLOAD

# Fixed time stamps, so that the files only change when their frames do.
for name, pkts in frames.items():
    pkts = pkts if isinstance(pkts, list) else [pkts]
    for i, p in enumerate(pkts):
        p.time = 1700000000 + i / 1000
    wrpcap(name + ".pcap", pkts)
