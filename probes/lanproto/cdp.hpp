// The CDP decoder. Pure functions of their arguments; never fails.
#pragma once

#include "probes/lanproto/bytes.hpp"
#include "probes/util.hpp"

#include <cstdint>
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

}  // namespace tarvi
