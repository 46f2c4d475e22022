// The decoders of the two 802.3 (LLC) protocols: CDP and spanning-tree
// bridge PDUs. Pure functions of their arguments; none fails.
#pragma once

#include "probes/lanproto/bytes.hpp"
#include "probes/util.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvi {

// The TLVs of one CDP message (after the 8-byte SNAP header) as an object with
// "name", "mgmt", "port", "caps", "desc", "platform" and "vlan" in the order
// their TLVs first occur; texts bounded as in decode_lldp. Empty under 8
// bytes; never fails.
json::object decode_cdp(Bytes data);

// The names of the CDP capability bits set in `word`, sorted by their bytes,
// each once ("bridge" stands for three bits); higher bits have no name.
std::vector<std::string_view> cdp_capabilities(uint32_t word);

// A spanning-tree bridge PDU (from the LLC header on) as {"version", "root",
// "cost", "bridge", "port"}; none under 38 bytes, without the 42 42 SAPs, or
// for a topology-change notice (BPDU type 0x80), which names no bridge.
std::optional<json::object> decode_stp(Bytes data);

}  // namespace tarvi
