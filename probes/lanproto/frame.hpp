// The frame classifier: which protocol one received Ethernet frame carries
// (through one 802.1Q tag; ARP, IPv4 and IPv6 with their UDP services and
// router solicitations and advertisements) and what its decoder makes of it.
// Pure functions of their arguments: no state, clock, input or output, and no
// failure.
#pragma once

#include "probes/lanproto/bytes.hpp"
#include "probes/util.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tarvi {

// The protocol names an observation can carry (keys of "lan.json").
inline constexpr std::array<std::string_view, 11> PROTOCOL_NAMES = {
    "LLDP", "CDP", "STP", "ARP", "IPv6 RS", "IPv6 RA", "DHCP", "mDNS", "SSDP", "LLMNR", "NetBIOS",
};

// One classified frame.
struct Observation {
    MacAddress sender;                      // the frame's source address; written as MAC text
    std::optional<std::string_view> proto;  // one of PROTOCOL_NAMES; none when nothing matched
    std::optional<json::object> detail;     // the decoder's result; none without a protocol
                                            // or when the decoder rejected the payload
};

// Classifies one Ethernet frame as received (beginning with the destination
// address). None for a frame under 14 bytes; otherwise an observation with
// `sender` set (bytes 6 to 11) and a protocol when one matched. One 802.1Q tag is skipped.
// A router advertisement's detail is decode_router_advert's (ra.hpp).
std::optional<Observation> decode_frame(Bytes frame);

// The position of `proto` in PROTOCOL_NAMES; none for any other text.
std::optional<size_t> protocol_index(std::string_view proto);

}  // namespace tarvi
