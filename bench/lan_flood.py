#!/usr/bin/env python3
"""Floods an interface with maximal LAN announcements of every protocol the
daemon listens for, from random senders.

Each frame is as long as the link allows (MTU + 14 bytes) and carries the
longest texts and lists its protocol can hold, made of one byte: by default
0xFF, invalid UTF-8 (three bytes of text each once decoded); with FILL "ctl"
0x01, a control character (six bytes each as the JSON escape \\u0001); with
FILL "quote" a double quote (two bytes each as the JSON escape \\"). One
round sends one frame of each protocol:
  LLDP     every text TLV up to 511 bytes
  CDP      device ID, port, software version, platform
  STP      a bridge PDU
  ARP      a request from a random address
  DHCP     an acknowledgement from a random server to a random client, with
           router, 63 DNS servers, host name, domain and vendor class
  IPv6 RA  as many prefix options as fit, the first 64 random
  IPv6 RS  a solicitation
  mDNS     20 host names and 20 service types over a shared suffix of long
           labels, a model text
  SSDP     a notification with long server, location, type and USN headers
  LLMNR    a query of three long names
  NetBIOS  a name query of 15 characters
Every frame has a random source MAC and every IP packet a random source
address, so every table of the receiver fills up. PROTOCOLS, a list of the
names above in lower case joined with commas (ra and rs for the IPv6 ones),
picks some of them; "all", the default, sends every one.

Run as root, normally through bench/lan_flood.sh, which makes the link:
    python3 bench/lan_flood.py IFACE MTU SECONDS [FILL [PROTOCOLS]]
Stops by itself after SECONDS and prints the number of frames sent.
"""
import os
import random
import socket
import struct
import sys
import time

FILLS = {"ff": b"\xff", "ctl": b"\x01", "quote": b'"'}
TEXT_BYTE = FILLS["ff"]  # the text byte; main() sets it from FILL


class Frame:
    """A frame and the places that change at each send: `same_ipv4` offsets
    all get one random IPv4 address (a source and the records that name it),
    `random` (offset, length) pairs get random bytes each."""

    def __init__(self, data, size, same_ipv4=(), random_at=()):
        self.data = bytearray(bytes(data).ljust(size, b"\x00"))
        self.same_ipv4 = list(same_ipv4)
        self.random_at = list(random_at)


def text(n):
    return TEXT_BYTE * n


def ethernet(dst_hex, ethertype):
    return bytes.fromhex(dst_hex) + bytes(6) + struct.pack("!H", ethertype)


def ipv4_udp(dst_mac_hex, dst_ip, port_from, port_to, payload, size):
    """A UDP datagram in IPv4 from a random source address."""
    udp_len = 8 + len(payload)
    head = ethernet(dst_mac_hex, 0x0800)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_len, 0, 0, 255, 17, 0, bytes(4), bytes(dst_ip))
    udp = struct.pack("!HHHH", port_from, port_to, udp_len, 0)
    base = len(head) + len(ip) + len(udp)
    return head + ip + udp + payload, len(head) + 12, base


def ipv6_icmp(dst_mac_hex, dst_ip_hex, message, size):
    """An ICMPv6 message from a random link-local source; the offset of the
    source's random half is returned beside the frame."""
    head = ethernet(dst_mac_hex, 0x86DD)
    ip6 = struct.pack("!IHBB", 0x60000000, len(message), 58, 255) + bytes.fromhex("fe80" + "00" * 14)
    ip6 += bytes.fromhex(dst_ip_hex)
    return head + ip6 + message, len(head) + 8 + 8, len(head) + 40


def lldp(size):
    tlvs = []
    room = size - 14 - 2  # Ethernet header, end TLV
    each = min(511, room // 5 - 2)
    for tlv_type, head in ((1, b"\x07"), (2, b"\x05"), (4, b""), (5, b""), (6, b"")):
        value = head + text(each - len(head))
        tlvs.append(struct.pack("!H", tlv_type << 9 | len(value)) + value)
    return Frame(ethernet("0180c200000e", 0x88CC) + b"".join(tlvs) + b"\x00\x00", size)


def cdp(size):
    snap = bytes.fromhex("aaaa0300000c2000")
    room = size - 14 - len(snap) - 4
    each = min(65535, room // 4) - 4
    tlvs = b"".join(struct.pack("!HH", t, each + 4) + text(each) for t in (1, 3, 5, 6))
    body = snap + b"\x02\xb4\x00\x00" + tlvs
    return Frame(bytes.fromhex("01000ccccccc") + bytes(6) + struct.pack("!H", min(len(body), 1500)) + body, size)


def stp(size):
    # LLC, protocol 0, version 2 (RSTP), type 2, flags, root, cost, bridge, port, timers.
    bpdu = bytes.fromhex("424203" "0000" "02" "02" "3c") + bytes(8) + bytes(4) + bytes(8) + bytes.fromhex("8001")
    bpdu += bytes(8) + b"\x00"
    frame = bytes.fromhex("0180c2000000") + bytes(6) + struct.pack("!H", len(bpdu)) + bpdu
    return Frame(frame, size, random_at=[(14 + 10, 6), (14 + 22, 6)])  # root and bridge MACs


def arp(size):
    body = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + bytes(6) + bytes(4) + bytes(6) + bytes([10, 0, 0, 1])
    frame = ethernet("ffffffffffff", 0x0806) + body
    return Frame(frame, size, same_ipv4=[14 + 14], random_at=[(14 + 8, 6)])


def dhcp_option(code, value):
    return bytes([code, len(value)]) + value


def dhcp(size):
    bootp = bytearray(236)
    bootp[0:4] = bytes([2, 1, 6, 0])
    msg = bytes(bootp) + bytes.fromhex("63825363")
    chaddr_at = 28
    options = dhcp_option(53, b"\x05")
    server_at = len(msg) + len(options) + 2
    options += dhcp_option(54, bytes(4))
    options += dhcp_option(3, bytes([10, 0, 0, 1]))
    dns_at = len(msg) + len(options) + 2
    options += dhcp_option(6, bytes(252))
    options += dhcp_option(51, struct.pack("!I", 3600))
    for code in (12, 15, 60):
        options += dhcp_option(code, text(255))
    msg += options + b"\xff"
    frame, src_at, base = ipv4_udp("ffffffffffff", [255, 255, 255, 255], 67, 68, msg, size)
    return Frame(frame, size, same_ipv4=[src_at, base + server_at],
                 random_at=[(base + chaddr_at, 6), (base + dns_at, 252)])


def router_advert(size):
    ra = bytearray(struct.pack("!BBHBBHII", 134, 0, 0, 64, 0, 1800, 0, 0))
    count = (size - 14 - 40 - len(ra)) // 32
    prefix_at = []
    for _ in range(count):
        prefix_at.append(len(ra) + 16)
        ra += struct.pack("!BBBBIII", 3, 4, 128, 0xC0, 0, 0, 0) + bytes(16)
    frame, src_at, base = ipv6_icmp("333300000001", "ff02" + "00" * 13 + "01", bytes(ra), size)
    # The first prefixes are those a receiver keeps.
    return Frame(frame, size, random_at=[(src_at, 8)] + [(base + p, 16) for p in prefix_at[:64]])


def router_solicit(size):
    frame, src_at, _ = ipv6_icmp("333300000002", "ff02" + "00" * 13 + "02", struct.pack("!BBHI", 133, 0, 0, 0), size)
    return Frame(frame, size, random_at=[(src_at, 8)])


def dns_label(data):
    return bytes([len(data)]) + data


def mdns(size):
    # Header: a response with 20 A, 20 PTR and one TXT record.
    msg = bytearray(struct.pack("!HHHHHH", 0, 0x8400, 0, 41, 0, 0))
    suffix_at = len(msg)
    # A shared suffix of long labels ("_" first, so that "_x." before it
    # makes a service type), written once as the owner of the TXT record;
    # as text it stays under the 1024 bytes at which a name read ends.
    msg += dns_label(b"_" + text(62)) + b"".join(dns_label(text(63)) for _ in range(4)) + dns_label(b"local") + b"\x00"
    txt = dns_label(b"model=" + text(100))
    msg += struct.pack("!HHIH", 16, 0x8001, 120, len(txt)) + txt
    pointer = struct.pack("!H", 0xC000 | suffix_at)
    ip_offsets = []
    for i in range(20):
        msg += dns_label(bytes([ord("a") + i])) + pointer + struct.pack("!HHIH", 1, 0x8001, 120, 4)
        ip_offsets.append(len(msg))
        msg += bytes(4)
        msg += dns_label(b"_" + bytes([ord("a") + i])) + pointer + struct.pack("!HHIH", 12, 0x8001, 120, 2) + pointer
    frame, src_at, base = ipv4_udp("01005e0000fb", [224, 0, 0, 251], 5353, 5353, bytes(msg), size)
    return Frame(frame, size, same_ipv4=[src_at] + [base + o for o in ip_offsets])


def ssdp(size):
    room = size - 14 - 20 - 8 - 200
    lines = [b"NOTIFY * HTTP/1.1", b"HOST: 239.255.255.250:1900", b"SERVER: " + text(room // 4),
             b"LOCATION: " + text(room // 4), b"NT: " + text(room // 4), b"NTS: ssdp:alive",
             b"USN: " + text(room // 4)]
    msg = b"\r\n".join(lines) + b"\r\n\r\n"
    frame, src_at, _ = ipv4_udp("01005e7ffffa", [239, 255, 255, 250], 1900, 1900, msg, size)
    return Frame(frame, size, same_ipv4=[src_at])


def llmnr(size):
    name = b"".join(dns_label(text(63)) for _ in range(3)) + b"\x00"
    msg = struct.pack("!HHHHHH", 0, 0, 3, 0, 0, 0) + (name + struct.pack("!HH", 1, 1)) * 3
    frame, src_at, _ = ipv4_udp("01005e0000fc", [224, 0, 0, 252], 5355, 5355, msg, size)
    return Frame(frame, size, same_ipv4=[src_at])


def netbios(size):
    # First-level encoding: each byte as two letters 'A' + nibble.
    byte = TEXT_BYTE[0]
    encoded = bytes([0x41 + (byte >> 4), 0x41 + (byte & 0x0F)]) * 15 + b"CA"  # suffix 0x20
    msg = struct.pack("!HHHHHH", 0, 0x0110, 1, 0, 0, 0) + b"\x20" + encoded + b"\x00" + struct.pack("!HH", 0x20, 1)
    frame, src_at, _ = ipv4_udp("ffffffffffff", [10, 255, 255, 255], 137, 137, msg, size)
    return Frame(frame, size, same_ipv4=[src_at])


PROTOCOLS = {"lldp": lldp, "cdp": cdp, "stp": stp, "arp": arp, "dhcp": dhcp, "ra": router_advert,
             "rs": router_solicit, "mdns": mdns, "ssdp": ssdp, "llmnr": llmnr, "netbios": netbios}


def main():
    global TEXT_BYTE
    iface, mtu, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    TEXT_BYTE = FILLS[sys.argv[4] if len(sys.argv) > 4 else "ff"]
    names = sys.argv[5].split(",") if len(sys.argv) > 5 and sys.argv[5] != "all" else list(PROTOCOLS)
    size = mtu + 14
    frames = [PROTOCOLS[name](size) for name in names]
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    sock.bind((iface, 0))
    rand = random.Random(os.getpid())
    sent = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        mac = bytes([0x02]) + rand.randbytes(5)
        ip = bytes([10, rand.randrange(256), rand.randrange(256), rand.randrange(1, 255)])
        for f in frames:
            f.data[6:12] = mac
            for at in f.same_ipv4:
                f.data[at:at + 4] = ip
            for at, n in f.random_at:
                f.data[at:at + n] = rand.randbytes(n)
            sock.send(f.data)
        sent += len(frames)
    print(f"sent {sent} frames of {size} bytes ({','.join(names)})")


if __name__ == "__main__":
    main()
