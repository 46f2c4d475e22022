// The spanning-tree decoder: the bridge PDUs of STP and its rapid version.
// Pure; never fails.
#pragma once

#include "probes/lanproto/bytes.hpp"
#include "probes/util.hpp"

#include <optional>

namespace tarvi {

// A spanning-tree bridge PDU (from the LLC header on) as {"version", "root",
// "cost", "bridge", "port"}; none under 38 bytes, without the 42 42 SAPs, or
// for a topology-change notice (BPDU type 0x80), which names no bridge.
std::optional<json::object> decode_stp(Bytes data);

}  // namespace tarvi
