#!/usr/bin/env python3
"""Floods an interface with maximal LAN announcements from random senders.

Each frame is as long as the link allows (MTU + 14 bytes) and carries the
longest texts and lists its protocol can hold, made of one byte: by default
0xFF, invalid UTF-8 (three bytes of text each once decoded), or, with FILL
"ctl" 0x01, a control character (six bytes each as the JSON escape
\\u0001): LLDP (every text TLV up to 511 bytes), CDP (device ID, port,
software version, platform), mDNS (20 host names and 20 service types over
a shared suffix of long labels, a model text) and IPv6 router advertisements
(as many prefix options as fit). Every frame has a random source MAC; mDNS a
random IPv4 source and RA a random IPv6 source, so every table of the
receiver fills up.

Run as root, normally through bench/lan_flood.sh, which makes the link:
    python3 bench/lan_flood.py IFACE MTU SECONDS [FILL]
Stops by itself after SECONDS and prints the number of frames sent.
"""
import os
import random
import socket
import struct
import sys
import time

FILLS = {"ff": b"\xff", "ctl": b"\x01"}
TEXT_BYTE = FILLS["ff"]  # the text byte; main() sets it from FILL


def lldp(size):
    tlvs = []
    room = size - 14 - 2  # Ethernet header, end TLV
    each = min(511, room // 5 - 2)
    for tlv_type, head in ((1, b"\x07"), (2, b"\x05"), (4, b""), (5, b""), (6, b"")):
        value = head + TEXT_BYTE * (each - len(head))
        tlvs.append(struct.pack("!H", tlv_type << 9 | len(value)) + value)
    body = b"".join(tlvs) + b"\x00\x00"
    frame = bytes.fromhex("0180c200000e") + bytes(6) + b"\x88\xcc" + body
    return bytearray(frame.ljust(size, b"\x00")), []


def cdp(size):
    snap = bytes.fromhex("aaaa0300000c2000")
    room = size - 14 - len(snap) - 4
    each = min(65535, room // 4) - 4
    tlvs = b"".join(struct.pack("!HH", t, each + 4) + TEXT_BYTE * each for t in (1, 3, 5, 6))
    body = snap + b"\x02\xb4\x00\x00" + tlvs
    frame = bytes.fromhex("01000ccccccc") + bytes(6) + struct.pack("!H", min(len(body), 1500)) + body
    return bytearray(frame.ljust(size, b"\x00")), []


def dns_label(data):
    return bytes([len(data)]) + data


def mdns(size):
    # Header: a response with 20 A, 20 PTR and one TXT record.
    msg = bytearray(struct.pack("!HHHHHH", 0, 0x8400, 0, 41, 0, 0))
    suffix_at = len(msg)
    # A shared suffix of long labels ("_" first, so that "_x." before it
    # makes a service type), written once as the owner of the TXT record;
    # as text it stays under the 1024 bytes at which a name read ends.
    msg += dns_label(b"_" + TEXT_BYTE * 62) + b"".join(dns_label(TEXT_BYTE * 63) for _ in range(4)) + dns_label(b"local") + b"\x00"
    txt = dns_label(b"model=" + TEXT_BYTE * 100)
    msg += struct.pack("!HHIH", 16, 0x8001, 120, len(txt)) + txt
    pointer = struct.pack("!H", 0xC000 | suffix_at)
    ip_offsets = []
    for i in range(20):
        msg += dns_label(bytes([ord("a") + i])) + pointer + struct.pack("!HHIH", 1, 0x8001, 120, 4)
        ip_offsets.append(len(msg))
        msg += bytes(4)
        msg += dns_label(b"_" + bytes([ord("a") + i])) + pointer + struct.pack("!HHIH", 12, 0x8001, 120, 2) + pointer
    udp_len = 8 + len(msg)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_len, 0, 0, 255, 17, 0, bytes(4), bytes([224, 0, 0, 251]))
    udp = struct.pack("!HHHH", 5353, 5353, udp_len, 0)
    head = bytes.fromhex("01005e0000fb") + bytes(6) + b"\x08\x00"
    frame = head + ip + udp + bytes(msg)
    base = len(head) + len(ip) + len(udp)
    src_ip_at = len(head) + 12
    return bytearray(frame.ljust(size, b"\x00")), [src_ip_at] + [base + o for o in ip_offsets]


def router_advert(size):
    ra = bytearray(struct.pack("!BBHBBHII", 134, 0, 0, 64, 0, 1800, 0, 0))
    count = (size - 14 - 40 - len(ra)) // 32
    prefix_at = []
    for _ in range(count):
        prefix_at.append(len(ra) + 16)
        ra += struct.pack("!BBBBIII", 3, 4, 128, 0xC0, 0, 0, 0) + bytes(16)
    ip6 = struct.pack("!IHBB", 0x60000000, len(ra), 58, 255) + bytes(16) + bytes.fromhex("ff02" + "00" * 13 + "01")
    head = bytes.fromhex("333300000001") + bytes(6) + b"\x86\xdd"
    frame = head + ip6 + bytes(ra)
    base = len(head) + 40
    return bytearray(frame), [len(head) + 8], [base + p for p in prefix_at]


def main():
    global TEXT_BYTE
    iface, mtu, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    TEXT_BYTE = FILLS[sys.argv[4] if len(sys.argv) > 4 else "ff"]
    size = mtu + 14
    lldp_frame, _ = lldp(size)
    cdp_frame, _ = cdp(size)
    mdns_frame, mdns_ips = mdns(size)
    ra_frame, ra_src, ra_prefixes = router_advert(size)
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    sock.bind((iface, 0))
    rand = random.Random(os.getpid())
    sent = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        mac = bytes([0x02]) + rand.randbytes(5)
        for frame in (lldp_frame, cdp_frame):
            frame[6:12] = mac
            sock.send(frame)
        mdns_frame[6:12] = mac
        ip = bytes([10, rand.randrange(256), rand.randrange(256), rand.randrange(1, 255)])
        for at in mdns_ips:
            mdns_frame[at:at + 4] = ip
        sock.send(mdns_frame)
        ra_frame[6:12] = mac
        ra_frame[ra_src[0]:ra_src[0] + 16] = bytes.fromhex("fe80000000000000") + rand.randbytes(8)
        for at in ra_prefixes[:64]:  # the first ones are those a receiver keeps
            ra_frame[at:at + 16] = rand.randbytes(16)
        sock.send(ra_frame)
        sent += 4
    print(f"sent {sent} frames of {size} bytes")


if __name__ == "__main__":
    main()
