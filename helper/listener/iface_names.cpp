#include "helper/listener/iface_names.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvi {

namespace {

// Receive queue asked for the notifications (the kernel grants at most
// net.core.rmem_max), so that a burst of link changes (a container host
// starting many) is kept; a longer burst is lost, and every name is asked
// again.
constexpr int LINK_NOTICE_QUEUE_BYTES = 1 << 20;

// Forgets every name and stops keeping any: every lookup asks the kernel.
void give_up_notices(IfaceNames& names) {
    names.notices = UniqueFd();
    names.names.clear();
}

}  // namespace

IfaceNames open_iface_names(int ask_fd) {
    IfaceNames names;
    names.ask_fd = ask_fd;
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!fd) return names;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &LINK_NOTICE_QUEUE_BYTES, sizeof LINK_NOTICE_QUEUE_BYTES);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return names;
    names.notices = std::move(fd);
    names.buffer.resize(LINK_NOTICE_BUFFER_SIZE);
    return names;
}

void refresh_iface_names(IfaceNames& names) {
    while (names.notices) {
        // MSG_TRUNC: the datagram's whole length, also when it did not fit.
        const ssize_t n = ::recv(names.notices.get(), names.buffer.data(), names.buffer.size(), MSG_TRUNC);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {  // the queue overflowed: notifications were lost
                names.names.clear();
                continue;
            }
            give_up_notices(names);
            return;
        }
        const auto indexes = size_t(n) <= names.buffer.size()
                                 ? link_notice_indexes(Bytes(names.buffer.data(), size_t(n)))
                                 : std::nullopt;
        if (!indexes) {
            names.names.clear();
            continue;
        }
        for (int index : *indexes) names.names.erase(index);
    }
}

std::optional<std::string_view> iface_name(IfaceNames& names, int index) {
    if (names.notices)
        if (auto kept = names.names.find(index); kept != names.names.end()) return kept->second;
    ifreq request{};
    request.ifr_ifindex = index;
    if (::ioctl(names.ask_fd, SIOCGIFNAME, &request) != 0) return std::nullopt;
    std::string name = lossy_utf8(std::string_view(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ)));
    if (!names.notices) {
        names.asked = std::move(name);
        return names.asked;
    }
    return names.names.insert_or_assign(index, std::move(name)).first->second;
}

std::optional<std::vector<int>> link_notice_indexes(Bytes datagram) {
    std::vector<int> indexes;
    size_t at = 0;
    while (at < datagram.size()) {
        nlmsghdr header;
        if (datagram.size() - at < sizeof header) return std::nullopt;
        std::memcpy(&header, datagram.data() + at, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size() - at) return std::nullopt;
        if (header.nlmsg_type == RTM_NEWLINK || header.nlmsg_type == RTM_DELLINK) {
            if (header.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return std::nullopt;
            ifinfomsg message;
            std::memcpy(&message, datagram.data() + at + NLMSG_HDRLEN, sizeof message);
            indexes.push_back(message.ifi_index);
        }
        // Messages start at 4-byte boundaries; the last may lack its padding.
        at += std::min<size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size() - at);
    }
    return indexes;
}

}  // namespace tarvi
