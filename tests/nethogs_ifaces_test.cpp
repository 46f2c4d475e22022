// The up interfaces, read from sysfs trees of the test's own.
#include "helper/nethogs/ifaces.hpp"
#include "tests/daemon_harness.hpp"
#include "tests/iface_tree.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvi {
namespace {

namespace fs = std::filesystem;

struct IfaceCase {
    const char* name;
    const char* flags;
    const char* operstate;
    bool up;
};

const IfaceCase IFACE_CASES[] = {
    {"eth0", "0x43\n", "up\n", true},
    {"eth0", "0x42\n", "up\n", false},
    {"eth0", "0x43\n", "down\n", false},
    {"eth0", "0x43\n", "dormant\n", false},
    {"eth0", "0x43\n", "lowerlayerdown\n", false},
    {"eth0", "0x43\n", "UP\n", false},
    {"eth0", "0x43", " up \n", true},
    {"tun0", "0x1091\n", "unknown\n", true},
    {"eth0", "0X43\n", "up\n", false},
    {"eth0", "0x0x1\n", "up\n", true},
    {"eth0", "1003\n", "up\n", true},
    {"eth0", "0x+1\n", "up\n", true},
    {"eth0", "0x-1\n", "up\n", false},
    {"eth0", "0x\n", "up\n", false},
    {"eth0", "0x00000000001\n", "up\n", true},
    {"eth0", "0x100000001\n", "up\n", false},
    {"eth0", "0x1 0\n", "up\n", false},
    {"eth0", nullptr, "up\n", false},
    {"eth0", "0x43\n", nullptr, false},
    {"eth0", "0x43\n", "up\xff\n", false},
    {"lo", "0x9\n", "unknown\n", false},
    {"lo0", "0x9\n", "unknown\n", true},
};

TEST(UpIfaces, JudgesFlagsAndOperationalState) {
    for (const IfaceCase& c : IFACE_CASES) {
        SCOPED_TRACE(std::string(c.name) + " flags=" + (c.flags ? c.flags : "(none)") +
                     " operstate=" + (c.operstate ? c.operstate : "(none)"));
        harness::TempDir root{"tarvi-nethogs-test"};
        harness::add_iface(root.path, c.name, c.flags, c.operstate);
        const auto got = is_up_iface(c.name, root.path);
        if (c.up) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.name);
        } else {
            EXPECT_FALSE(got.has_value());
        }
    }
}

TEST(UpIfaces, ListsUpEntriesSortedByBytesWithoutLoopback) {
    const IfaceSet got = list_up_ifaces(fs::path(TARVI_FIXTURES) / "nethogs/net");
    EXPECT_EQ(got, (IfaceSet{"br-lan", "dummy0", "eth0", "lo0", "wlan0"}));
}

TEST(UpIfaces, UnreadableDirectoryGivesEmptySet) {
    EXPECT_TRUE(list_up_ifaces("/nonexistent/tarvi-net").empty());
}

}  // namespace
}  // namespace tarvi
