#include "helper/listener/receiver.hpp"

#include "helper/listener/iface_names.hpp"
#include "probes/util/clock.hpp"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tarvi {

namespace {

// Where the kernel puts a frame in a block at the latest: its header, the
// sender address and the alignment before the frame's Ethernet header.
constexpr size_t RING_FRAME_HEADROOM = 256;
// Nominal slot size of the ring's request; blocks hold frames of any length.
constexpr unsigned RING_FRAME_SIZE = 2048;
static_assert(RING_BLOCK_SIZE >= RECV_BUFFER_SIZE + RING_FRAME_HEADROOM + sizeof(tpacket_block_desc));
static_assert(RING_BLOCK_SIZE % RING_FRAME_SIZE == 0);

// ---- one frame ----

// The interface name to file a received frame under: when it is an incoming
// Ethernet frame on an interface other than "lo", else none.
std::optional<std::string_view> receiving_iface(IfaceNames& names, const sockaddr_ll& from) {
    if (from.sll_hatype != ARPHRD_ETHER) return std::nullopt;
    if (from.sll_pkttype == PACKET_OUTGOING) return std::nullopt;
    const auto iface = iface_name(names, from.sll_ifindex);
    if (!iface || *iface == "lo") return std::nullopt;
    return iface;
}

// Folds one received frame (at most RECV_BUFFER_SIZE bytes) into the table
// when it is one the listener keeps. `names` has been refreshed since the
// frame arrived.
void handle_frame(IfaceNames& names, const sockaddr_ll& from, Bytes frame, LanState& state) {
    const auto iface = receiving_iface(names, from);
    if (!iface) return;
    auto observation = decode_frame(frame);
    if (!observation || !observation->proto) return;
    lan_update(state, *iface, std::move(*observation));
}

// ---- plain receives ----

[[noreturn]] void receive_one_by_one(int fd, IfaceNames& names, LanState& state) {
    std::vector<uint8_t> buffer(RECV_BUFFER_SIZE);
    for (;;) {
        sockaddr_ll from{};
        socklen_t from_len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) {
            sleep_monotonic(RECV_RETRY_DELAY);
            continue;
        }
        refresh_iface_names(names);
        handle_frame(names, from, Bytes(buffer.data(), size_t(n)), state);
    }
}

// ---- the receive ring ----

struct RxRing {
    uint8_t* blocks = nullptr;  // RING_BLOCK_COUNT blocks of RING_BLOCK_SIZE bytes, mapped for good
};

// Sets up a TPACKET_V3 receive ring on `fd` and maps it; none when the kernel
// refuses any of it, the socket then left as it was for plain receives.
std::optional<RxRing> set_up_ring(int fd) {
    const int version = TPACKET_V3;
    if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) return std::nullopt;
    tpacket_req3 request{};
    request.tp_block_size = unsigned(RING_BLOCK_SIZE);
    request.tp_block_nr = RING_BLOCK_COUNT;
    request.tp_frame_size = RING_FRAME_SIZE;
    request.tp_frame_nr = unsigned(RING_BLOCK_SIZE / RING_FRAME_SIZE) * RING_BLOCK_COUNT;
    request.tp_retire_blk_tov = unsigned(RING_BLOCK_TIMEOUT.count());
    if (::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) != 0) return std::nullopt;
    void* map = ::mmap(nullptr, RING_BLOCK_SIZE * RING_BLOCK_COUNT, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        // An empty request takes the ring down again, so that receives see frames.
        const tpacket_req3 none{};
        (void)::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &none, sizeof none);
        return std::nullopt;
    }
    return RxRing{static_cast<uint8_t*>(map)};
}

// Handles every frame of one block the kernel handed over. Every offset the
// kernel wrote is checked against the block before it is read.
void handle_block(IfaceNames& names, const uint8_t* block, LanState& state) {
    tpacket_block_desc desc;
    std::memcpy(&desc, block, sizeof desc);
    size_t offset = desc.hdr.bh1.offset_to_first_pkt;
    for (uint32_t i = 0; i < desc.hdr.bh1.num_pkts; ++i) {
        constexpr size_t address_at = TPACKET_ALIGN(sizeof(tpacket3_hdr));
        if (offset < sizeof desc || offset + address_at + sizeof(sockaddr_ll) > RING_BLOCK_SIZE) return;
        tpacket3_hdr header;
        std::memcpy(&header, block + offset, sizeof header);
        sockaddr_ll from;
        std::memcpy(&from, block + offset + address_at, sizeof from);
        // tp_snaplen is what the block holds of the frame's tp_len bytes.
        const size_t length = std::min<size_t>(header.tp_snaplen, RECV_BUFFER_SIZE);
        if (header.tp_mac > RING_BLOCK_SIZE - offset || length > RING_BLOCK_SIZE - offset - header.tp_mac) return;
        handle_frame(names, from, Bytes(block + offset + header.tp_mac, length), state);
        if (header.tp_next_offset == 0) return;
        offset += header.tp_next_offset;
    }
}

// Whether the kernel has handed `block` over to the program.
bool owned_by_user(const uint8_t* block) {
    const auto* desc = reinterpret_cast<const tpacket_block_desc*>(block);
    return (__atomic_load_n(&desc->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) != 0;
}

[[noreturn]] void receive_by_blocks(int fd, const RxRing& ring, IfaceNames& names, LanState& state) {
    unsigned current = 0;
    for (;;) {
        uint8_t* block = ring.blocks + size_t(current) * RING_BLOCK_SIZE;
        if (!owned_by_user(block)) {
            pollfd ready{fd, POLLIN, 0};
            const int n = ::poll(&ready, 1, -1);
            if (n > 0 && (ready.revents & POLLERR)) {
                // The error a receive would have returned (and cleared).
                int error = 0;
                socklen_t error_len = sizeof error;
                (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len);
            }
            // A failed wait, an error, or a wake-up that brought no block: as
            // a receive that failed or returned nothing.
            if (n <= 0 || (ready.revents & POLLERR) || !owned_by_user(block))
                sleep_monotonic(RECV_RETRY_DELAY);
            continue;
        }
        refresh_iface_names(names);
        handle_block(names, block, state);
        auto* desc = reinterpret_cast<tpacket_block_desc*>(block);
        __atomic_store_n(&desc->hdr.bh1.block_status, uint32_t(TP_STATUS_KERNEL), __ATOMIC_RELEASE);
        current = (current + 1) % RING_BLOCK_COUNT;
    }
}

}  // namespace

// ---- the listener thread ----

std::string listen(const std::shared_ptr<LanState>& state, const ListenerOptions& options) {
    CompiledFilter filter = compile_filter(CAPTURE_FILTER);
    if (!filter.ok()) return filter.error;

    // Opened once and never closed: it stays open until the process exits,
    // also when attaching the filter fails. Opened for no protocol, it takes
    // in nothing until it is bound below, with its filter (and ring) in place.
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) return "packet socket: " + os_error_text(errno);

    // The program the kernel runs; it lives as long as this thread.
    std::vector<sock_filter> program = std::move(filter.program);
    if (program.size() > USHRT_MAX) return "attach filter: " + os_error_text(EINVAL);
    sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0)
        return "attach filter: " + os_error_text(errno);

    const auto ring = options.ring_off_for_test ? std::nullopt : set_up_ring(fd);
    // Subscribed before the socket takes in any frame, so that no change to
    // a name asked later goes unnoticed.
    IfaceNames names = open_iface_names(fd);

    sockaddr_ll everywhere{};
    everywhere.sll_family = AF_PACKET;
    everywhere.sll_protocol = htons(ETH_P_ALL);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&everywhere), sizeof everywhere) != 0)
        return "packet socket: " + os_error_text(errno);

    if (ring) receive_by_blocks(fd, *ring, names, *state);
    receive_one_by_one(fd, names, *state);
}

void listener_thread(std::shared_ptr<LanState> state, ListenerOptions options) {
    lan_set_error(*state, listen(state, options));
}

}  // namespace tarvi
