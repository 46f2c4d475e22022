// The UDP services of the LAN: which one a datagram belongs to by its ports,
// and its decoder's detail. Pure; never fails.
#pragma once

#include "probes/lanproto/bytes.hpp"
#include "probes/lanproto/frame.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvi {

// Names the protocol of one UDP datagram by its ports (DHCP, mDNS, SSDP,
// LLMNR, NetBIOS, tested in that order; either port matches) and decodes its
// payload. `src_ip` is the IPv4 or IPv6 text of the packet's source; `sender`
// goes unchanged into the observation. Never fails.
Observation decode_udp(uint16_t src_port, uint16_t dst_port, Bytes payload, std::string_view src_ip,
                       const MacAddress& sender);

}  // namespace tarvi
