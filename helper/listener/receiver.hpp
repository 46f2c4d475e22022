// The listener thread: one raw packet socket for every protocol on every
// interface, with the capture filter attached, feeding the LAN table.
#pragma once

#include "helper/listener/lan_table.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tarvi {

// Size of the one receive buffer; a longer frame arrives cut to it.
inline constexpr size_t RECV_BUFFER_SIZE = 65536;
// Pause after a receive that failed or returned nothing.
inline constexpr std::chrono::milliseconds RECV_RETRY_DELAY{500};

// The listener thread's body: runs `listen`, and when that returns, stores
// its message in `state->error`. Ends only then.
void listener_thread(std::shared_ptr<LanState> state);

// Compiles the capture filter, opens a packet socket for every protocol on
// every interface, attaches the filter and feeds every recognised incoming
// Ethernet frame (not on "lo") to lan_update. Returns only the message of a
// set-up failure; the socket is never closed.
std::string listen(const std::shared_ptr<LanState>& state);

}  // namespace tarvi
