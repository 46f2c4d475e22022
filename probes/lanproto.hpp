// What neighbours announce on the local network: the frame classifier, the
// protocol decoders and the compilation of the capture filter, one header
// per protocol in probes/lanproto/. The decoders keep no state, read no
// clock, do no input or output and never fail: every read is bounded by the
// bytes received, and a short or malformed payload gives fewer members,
// empty texts, null or no detail. Every text and list of a detail that the
// LAN tables keep has a size limit, so a detail's size does not depend on
// the frame's. compile_filter (capture_filter.hpp) is the one function here
// that does input and output.
#pragma once

#include "probes/lanproto/bpf_listing.hpp"
#include "probes/lanproto/bytes.hpp"
#include "probes/lanproto/capture_filter.hpp"
#include "probes/lanproto/cdp.hpp"
#include "probes/lanproto/dhcp.hpp"
#include "probes/lanproto/dns.hpp"
#include "probes/lanproto/fields.hpp"
#include "probes/lanproto/frame.hpp"
#include "probes/lanproto/lldp.hpp"
#include "probes/lanproto/netbios.hpp"
#include "probes/lanproto/ra.hpp"
#include "probes/lanproto/ssdp.hpp"
#include "probes/lanproto/stp.hpp"
#include "probes/lanproto/udp.hpp"
