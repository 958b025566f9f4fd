#!/usr/bin/python3
# Builds the received frames the network tests inject, one pcap file each.
# Run from this folder with Debian's python3-scapy: /usr/bin/python3 make_pcaps.py
import struct
from socket import inet_aton
from scapy.utils import checksum
from scapy.all import Ether, Dot3, IP, UDP, TCP, ICMP, ARP, Raw, fragment, wrpcap

CARD = "02:00:00:00:00:01"      # eth0, 10.0.0.1/24
PEER = "02:00:00:00:00:02"      # 10.0.0.2 on eth0's wire
CARD_IP, PEER_IP = "10.0.0.1", "10.0.0.2"
BCAST = "ff:ff:ff:ff:ff:ff"
ZELP_SNAP = bytes([0xAA, 0xAA, 0x03, 0x00, 0x1B, 0x7C, 0x88, 0xB5])
ZELP_MAC = "01:1b:7c:00:00:5a"
PAYLOAD = b"0123456789abcdefgh"   # 18 bytes: 64-byte frames for UDP


def udplite(sport, dport, data):
    # Checksum coverage 0: the whole datagram, over the pseudo header.
    hdr = struct.pack("!HHHH", sport, dport, 0, 0)
    pseudo = inet_aton(PEER_IP) + inet_aton(CARD_IP) + struct.pack("!BBH", 0, 136, len(hdr) + len(data))
    csum = checksum(pseudo + hdr + data)
    return struct.pack("!HHHH", sport, dport, 0, csum) + data


def eth(dst=CARD):
    return Ether(dst=dst, src=PEER)


def udp_to(daddr, dport=9):
    return eth() / IP(src=PEER_IP, dst=daddr, id=1) / UDP(sport=5000, dport=dport) / PAYLOAD


frames = {
    "udp_local": udp_to(CARD_IP),
    "udp_foreign": udp_to("20.0.0.5"),
    "udp_noroute": udp_to("30.0.0.5"),
    "udp_martian": udp_to("127.0.0.5"),
    "udp_bcast": eth(BCAST) / IP(src=PEER_IP, dst="10.0.0.255", id=2) / UDP(sport=5000, dport=9) / PAYLOAD,
    "udp_badsum": eth() / IP(src=PEER_IP, dst=CARD_IP, id=3) / UDP(sport=5000, dport=9, chksum=0x1234) / PAYLOAD,
    "udplite_local": eth() / IP(src=PEER_IP, dst=CARD_IP, id=4, proto=136) / Raw(udplite(5000, 9, PAYLOAD)),
    "tcp_syn": eth() / IP(src=PEER_IP, dst=CARD_IP, id=5) / TCP(sport=40000, dport=80, flags="S", seq=1000),
    "tcp_syn_179": eth() / IP(src=PEER_IP, dst=CARD_IP, id=6) / TCP(sport=40000, dport=179, flags="S", seq=1000),
    "tcp_from_179": eth() / IP(src=PEER_IP, dst=CARD_IP, id=7) / TCP(sport=179, dport=40000, flags="S", seq=1000),
    "tcp_ack": eth() / IP(src=PEER_IP, dst=CARD_IP, id=8) / TCP(sport=40000, dport=80, flags="A", seq=5000, ack=7777),
    "tcp_data_tw": eth() / IP(src=PEER_IP, dst=CARD_IP, id=9) / TCP(sport=40001, dport=80, flags="PA", seq=2000, ack=1) / (b"x" * 10),
    "icmp_echo": eth() / IP(src=PEER_IP, dst=CARD_IP, id=10) / ICMP(type=8, id=0x1234, seq=1) / PAYLOAD,
    "icmp_echoreply": eth() / IP(src=PEER_IP, dst=CARD_IP, id=11) / ICMP(type=0, id=0x1234, seq=1) / PAYLOAD,
    "icmp_type19": eth() / IP(src=PEER_IP, dst=CARD_IP, id=12) / ICMP(type=19, code=0) / PAYLOAD,
    "icmp_unreach_udp": eth() / IP(src=PEER_IP, dst=CARD_IP, id=13) / ICMP(type=3, code=3) /
        IP(src=CARD_IP, dst=PEER_IP, id=77) / UDP(sport=7000, dport=53) / b"query",
    "proto253": eth() / IP(src=PEER_IP, dst=CARD_IP, id=14, proto=253) / PAYLOAD,
    "arp_request": Ether(dst=BCAST, src=PEER) / ARP(op=1, hwsrc=PEER, psrc=PEER_IP, hwdst="00:00:00:00:00:00", pdst=CARD_IP),
    "arp_proxy": Ether(dst=BCAST, src=PEER) / ARP(op=1, hwsrc=PEER, psrc=PEER_IP, hwdst="00:00:00:00:00:00", pdst="20.0.0.9"),
    # Malformed headers.
    "ip_short": Ether(dst=CARD, src=PEER, type=0x0800) / Raw(bytes(IP(src=PEER_IP, dst=CARD_IP))[:12]),
    "ip_bad_ihl": eth() / IP(src=PEER_IP, dst=CARD_IP, ihl=4) / UDP(sport=5000, dport=9) / PAYLOAD,
    "ip_len_past": eth() / IP(src=PEER_IP, dst=CARD_IP, len=200) / UDP(sport=5000, dport=9) / PAYLOAD,
    "ip_bad_csum": eth() / IP(src=PEER_IP, dst=CARD_IP, chksum=0xBEEF) / UDP(sport=5000, dport=9) / PAYLOAD,
    "udp_len_past": eth() / IP(src=PEER_IP, dst=CARD_IP, id=20) / UDP(sport=5000, dport=9, len=200) / PAYLOAD,
    "udp_len_short": eth() / IP(src=PEER_IP, dst=CARD_IP, id=21) / UDP(sport=5000, dport=9, len=4) / PAYLOAD,
    "tcp_bad_csum": eth() / IP(src=PEER_IP, dst=CARD_IP, id=22) / TCP(sport=40000, dport=80, flags="S", chksum=0x1234),
    "tcp_bad_doff": eth() / IP(src=PEER_IP, dst=CARD_IP, id=23) / TCP(sport=40000, dport=80, flags="S", dataofs=3),
    "icmp_bad_csum": eth() / IP(src=PEER_IP, dst=CARD_IP, id=24) / ICMP(type=8, chksum=0x1234) / PAYLOAD,
    "arp_bad_hln": Ether(dst=BCAST, src=PEER) / ARP(op=1, hwlen=4, hwsrc=PEER, psrc=PEER_IP, pdst=CARD_IP),
}

# A fragmented echo request (three fragments) and two that overlap.
big = IP(src=PEER_IP, dst=CARD_IP, id=0x4242) / ICMP(type=8, id=0x99, seq=7) / (b"R" * 300)
frames["icmp_frags"] = [eth() / f for f in fragment(big, fragsize=128)]
ov1 = IP(src=PEER_IP, dst=CARD_IP, id=0x4343, flags="MF", frag=0, proto=1) / (bytes(ICMP(type=8)) + b"A" * 56)
ov2 = IP(src=PEER_IP, dst=CARD_IP, id=0x4343, flags=0, frag=4, proto=1) / (b"B" * 64)
frames["ip_frag_overlap"] = [eth() / ov1, eth() / ov2]

# zelp: a matching LLC/SNAP header, then eight frames each differing in one byte of it.
zelp = [Dot3(dst=ZELP_MAC, src=PEER) / Raw(ZELP_SNAP + b"zelp-hello")]
for i in range(8):
    snap = bytearray(ZELP_SNAP)
    snap[i] ^= 0x01
    zelp.append(Dot3(dst=ZELP_MAC, src=PEER) / Raw(bytes(snap) + b"zelp-hello"))
frames["zelp"] = zelp
frames["llc_short"] = Dot3(dst=ZELP_MAC, src=PEER) / Raw(ZELP_SNAP[:7])

for name, pkts in frames.items():
    wrpcap(name + ".pcap", pkts if isinstance(pkts, list) else [pkts])
