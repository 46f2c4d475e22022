// Interface names kept by index and forgotten on the kernel's link
// notifications: the reading of notification datagrams, and the names
// followed through a rename, an index taken by another interface and a
// removal, in a network namespace of the test's own.
#include "helper/listener/iface_names.hpp"
#include "tests/veth_link.hpp"

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

using namespace tarvi;

namespace {

using Datagram = std::vector<uint8_t>;

// One rtnetlink message of `type` with `payload` behind its header, padded
// to 4 bytes unless `pad` is false; `claimed` overrides the header's length.
Datagram message(uint16_t type, const Datagram& payload, bool pad = true, std::optional<uint32_t> claimed = {}) {
    nlmsghdr header{};
    header.nlmsg_len = claimed.value_or(uint32_t(NLMSG_HDRLEN + payload.size()));
    header.nlmsg_type = type;
    Datagram out(NLMSG_HDRLEN);
    std::memcpy(out.data(), &header, sizeof header);
    out.insert(out.end(), payload.begin(), payload.end());
    if (pad) out.resize(NLMSG_ALIGN(out.size()));
    return out;
}

// A link message about interface `index`, with one attribute of 5 bytes
// behind it (so that it needs padding).
Datagram link_message(uint16_t type, int index, bool pad = true) {
    ifinfomsg info{};
    info.ifi_index = index;
    Datagram payload(sizeof info);
    std::memcpy(payload.data(), &info, sizeof info);
    const Datagram attribute = {9, 0, IFLA_IFNAME, 0, 'x'};
    payload.insert(payload.end(), attribute.begin(), attribute.end());
    return message(type, payload, pad);
}

Datagram operator+(Datagram a, const Datagram& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(IfaceNames, NoticeDatagramsNameTheInterfacesOfTheirLinkMessages) {
    const Datagram address_message = message(RTM_NEWADDR, Datagram(sizeof(ifaddrmsg), 0));
    struct Case {
        const char* what;
        Datagram datagram;
        std::optional<std::vector<int>> indexes;
    } cases[] = {
        {"nothing", {}, std::vector<int>{}},
        {"new and removed links among other messages",
         link_message(RTM_NEWLINK, 5) + address_message + link_message(RTM_DELLINK, 7),
         std::vector<int>{5, 7}},
        {"the last message without its padding", link_message(RTM_NEWLINK, 5) + link_message(RTM_NEWLINK, 9, false),
         std::vector<int>{5, 9}},
        {"a header cut short", link_message(RTM_NEWLINK, 5) + Datagram(8, 0), std::nullopt},
        {"a length past the datagram", message(RTM_NEWLINK, Datagram(16, 0), true, 200), std::nullopt},
        {"a length under the header's", message(RTM_NEWLINK, {}, true, 8), std::nullopt},
        {"a link message too short to name its interface", message(RTM_DELLINK, Datagram(4, 0)), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(link_notice_indexes(c.datagram), c.indexes) << c.what;
}

// Runs `body` on a thread of its own inside a new network namespace (gone
// with the thread), with names kept for it and the veth pair tv1 (index 40)
// and tv2 (index 41) in it, whose notices have been read; false when the
// namespace could not be made.
bool with_names_in_new_network_namespace(const std::function<void(IfaceNames&)>& body) {
    bool made = false;
    std::thread([&] {
        made = ::unshare(CLONE_NEWNET) == 0;
        if (!made) return;
        const UniqueFd ask_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(ask_fd);
        IfaceNames names = open_iface_names(ask_fd.get());
        ASSERT_TRUE(names.notices) << "no link notifications";
        ASSERT_EQ(quiet("ip link add tv1 index 40 type veth peer name tv2 index 41"), 0);
        refresh_iface_names(names);
        body(names);
    }).join();
    return made;
}

TEST(IfaceNames, NamesAreKeptUntilANoticeMentionsTheirInterface) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const bool made = with_names_in_new_network_namespace([](IfaceNames& names) {
        EXPECT_EQ(iface_name(names, 40), "tv1");

        // Renamed: the kept name holds until the notice is read.
        ASSERT_EQ(quiet("ip link set tv1 name tv3"), 0);
        EXPECT_EQ(iface_name(names, 40), "tv1");
        refresh_iface_names(names);
        EXPECT_EQ(iface_name(names, 40), "tv3");

        // Removed, and the index given to another interface.
        ASSERT_EQ(quiet("ip link del tv3"), 0);
        ASSERT_EQ(quiet("ip link add tv4 index 40 type veth peer name tv5 index 41"), 0);
        refresh_iface_names(names);
        EXPECT_EQ(iface_name(names, 40), "tv4");

        // Removed for good.
        ASSERT_EQ(quiet("ip link del tv4"), 0);
        refresh_iface_names(names);
        EXPECT_EQ(iface_name(names, 40), std::nullopt);
        EXPECT_EQ(iface_name(names, 1), "lo");
    });
    if (!made) GTEST_SKIP() << "cannot make a network namespace";
}

TEST(IfaceNames, LostNoticesForgetEveryName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const bool made = with_names_in_new_network_namespace([](IfaceNames& names) {
        EXPECT_EQ(iface_name(names, 40), "tv1");
        // A queue too small for the notices that follow: those of the other
        // end fill it, and the rename's is lost.
        const int smallest = 1;
        ASSERT_EQ(::setsockopt(names.notices.get(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0);
        for (int mtu = 1400; mtu < 1410; ++mtu) ASSERT_EQ(quiet("ip link set tv2 mtu " + std::to_string(mtu)), 0);
        ASSERT_EQ(quiet("ip link set tv1 name tv3"), 0);
        refresh_iface_names(names);
        EXPECT_EQ(iface_name(names, 40), "tv3");
    });
    if (!made) GTEST_SKIP() << "cannot make a network namespace";
}

}  // namespace
