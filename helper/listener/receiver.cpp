#include "helper/listener/receiver.hpp"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

namespace tarvi {

namespace {

// ---- the packet socket ----

// What listen tells the frame loop about one received frame: its interface
// name when it is an incoming Ethernet frame on an interface other than
// "lo", else none.
std::optional<std::string> receiving_iface(const sockaddr_ll& from) {
    if (from.sll_hatype != ARPHRD_ETHER) return std::nullopt;
    if (from.sll_pkttype == PACKET_OUTGOING) return std::nullopt;
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(unsigned(from.sll_ifindex), name)) return std::nullopt;
    std::string iface = lossy_utf8(std::string_view(name, ::strnlen(name, sizeof name)));
    if (iface == "lo") return std::nullopt;
    return iface;
}

}  // namespace

// ---- the listener thread ----

std::string listen(const std::shared_ptr<LanState>& state) {
    CompiledFilter filter = compile_filter(CAPTURE_FILTER);
    if (!filter.ok()) return filter.error;

    // Opened once and never closed: it stays open until the process exits,
    // also when attaching the filter fails.
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) return "packet socket: " + os_error_text(errno);

    // The program the kernel runs; it lives as long as this thread.
    std::vector<sock_filter> program = std::move(filter.program);
    if (program.size() > USHRT_MAX) return "attach filter: " + os_error_text(EINVAL);
    sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0)
        return "attach filter: " + os_error_text(errno);

    std::vector<uint8_t> buffer(RECV_BUFFER_SIZE);
    for (;;) {
        sockaddr_ll from{};
        socklen_t from_len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) {
            std::this_thread::sleep_for(RECV_RETRY_DELAY);
            continue;
        }
        const auto iface = receiving_iface(from);
        if (!iface) continue;
        auto observation = decode_frame(Bytes(buffer.data(), size_t(n)));
        if (!observation || !observation->proto) continue;
        lan_update(*state, *iface, std::move(*observation));
    }
}

void listener_thread(std::shared_ptr<LanState> state) {
    lan_set_error(*state, listen(state));
}

}  // namespace tarvi
