// The LLDP decoder. Pure functions of their arguments; never fails.
#pragma once

#include "probes/lanproto/bytes.hpp"
#include "probes/util.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvi {

// The TLVs of one LLDP data unit (after the Ethernet header) as an object
// with "chassis", "port", "port_desc", "name", "desc", "caps", "mgmt" and
// "vlan" in the order their TLVs first occur; a repeated TLV replaces the
// value in its first place. Texts are bounded (DESC_MAX_CHARS,
// LAN_TEXT_MAX_BYTES). Possibly empty; never fails.
json::object decode_lldp(Bytes data);

// The names of the enabled LLDP capability bits set in `word`, in table
// order ("other", "repeater", "bridge", "wlan", "router", "telephone",
// "docsis", "station"); higher bits have no name.
std::vector<std::string_view> lldp_capabilities(uint16_t word);

}  // namespace tarvi
