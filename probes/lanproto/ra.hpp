// The IPv6 router advertisement decoder: the router, its lifetime and the
// prefixes it announces. Keeps no state, reads no clock, does no input or
// output and never fails.
#pragma once

#include "probes/lanproto/bytes.hpp"
#include "probes/lanproto/frame.hpp"

#include <cstddef>
#include <string>

namespace tarvi {

// Most prefixes kept of one router advertisement: all that fit in one
// advertisement on a 1500-byte link (32 bytes each after 56 bytes of
// headers); a router with more sends several advertisements.
inline constexpr size_t RA_MAX_PREFIXES = 45;

// An ICMPv6 router advertisement (from its type byte on) from `router`, the
// IPv6 text of the packet's source: sets `obs` to "IPv6 RA" with {"router",
// "mac" (the MAC text of `obs.sender`), "prefixes", "lifetime"}. The prefixes
// are those of the prefix information options, as "{prefix}/{length}", the
// first RA_MAX_PREFIXES of them; the lifetime is null under 8 bytes.
void decode_router_advert(Bytes q, std::string router, Observation& obs);

}  // namespace tarvi
