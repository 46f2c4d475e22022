// The listener thread: one raw packet socket for every protocol on every
// interface, with the capture filter attached, feeding the LAN table. Frames
// come in batches through a memory-mapped receive ring when the kernel grants
// one, else one receive per frame; either way each frame is handled as a
// receive into RECV_BUFFER_SIZE bytes would give it.
#pragma once

#include "helper/listener/lan_table.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tarvi {

// Size of the one receive buffer; a longer frame arrives cut to it.
inline constexpr size_t RECV_BUFFER_SIZE = 65536;
// Pause after a receive that failed or returned nothing (with the ring: a
// failed wait, an error reported on the socket, or a wake-up with no block).
inline constexpr std::chrono::milliseconds RECV_RETRY_DELAY{500};

// The receive ring: RING_BLOCK_COUNT blocks of RING_BLOCK_SIZE bytes, each
// handed over whole once full or RING_BLOCK_TIMEOUT after its first frame.
// A block holds a frame of at least RECV_BUFFER_SIZE bytes beside its
// headers, so the ring never cuts shorter than a receive would; a frame too
// long for a block arrives cut to what the block holds.
inline constexpr size_t RING_BLOCK_SIZE = size_t(1) << 18;
inline constexpr unsigned RING_BLOCK_COUNT = 8;
inline constexpr std::chrono::milliseconds RING_BLOCK_TIMEOUT{100};

// The listener's seams; the daemon uses the defaults.
struct ListenerOptions {
    // Test only: no ring is set up and each receive takes one frame, as when
    // the kernel refuses the ring.
    bool ring_off_for_test = false;
};

// The listener thread's body: runs `listen`, and when that returns, stores
// its message in `state->error`. Ends only then.
void listener_thread(std::shared_ptr<LanState> state, ListenerOptions options = {});

// Compiles the capture filter, opens a packet socket, attaches the filter,
// sets up the receive ring (or goes without it), then binds the socket to
// every protocol on every interface, so that only frames the filter accepts
// ever queue. Feeds every recognised incoming Ethernet frame (not on "lo",
// on an interface that has a name when the frame is handled) to lan_update.
// Returns only the message of a set-up failure ("packet socket: ...",
// "attach filter: ..."); the socket is never closed.
std::string listen(const std::shared_ptr<LanState>& state, const ListenerOptions& options = {});

}  // namespace tarvi
