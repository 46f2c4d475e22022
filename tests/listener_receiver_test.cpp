#include "helper/listener.hpp"
#include "tests/frames.hpp"
#include "tests/lan_json.hpp"
#include "tests/veth_link.hpp"
#include "tool_hiding.hpp"

#include "tests/daemon_harness.hpp"
#include "tests/pipe_reading.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

using namespace tarvi;
using namespace tarvi::frames;
using tarvi::lan_json::settle_times;
namespace fs = std::filesystem;


namespace {
// ---- the daemon on a live link ----
//
// The daemon runs in network namespace A, joined by a veth pair to B, from
// where the test sends raw frames.

std::string live_skip_reason() {
    if (::geteuid() != 0) return "needs root for network namespaces and packet sockets";
    if (!find_tool("ip")) return "needs ip from iproute2";
    return "";
}

struct TempDir {
    fs::path path;
    explicit TempDir(std::string_view tag)
        : path(fs::temp_directory_path() / ("tarvi-listener-" + std::string(tag) + "-" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The built daemon, stopped with SIGTERM (SIGKILL after 5 s) on every path.
struct Daemon {
    pid_t pid = -1;
    // `netns`: a namespace to run in, or ""; `hide_tools`: no outside tool.
    Daemon(const fs::path& dir, const std::string& path_value, const std::string& netns, bool hide_tools) {
        std::vector<std::string> env = {"TARVI_RUN_DIR=" + (dir / "run").native(), "PATH=" + path_value,
                                        "TARVI_HELPER_SEC=1"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string bin = TARVI_HELPER_BIN;
        char* argv[] = {bin.data(), nullptr};
        const int ns_fd = netns.empty() ? -1 : ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (!netns.empty() && ns_fd < 0) return;
        pid = ::fork();
        if (pid == 0) {
            const int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            if (ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNET) != 0) ::_exit(126);
            if (hide_tools && !hide_system_tools()) ::_exit(126);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        if (ns_fd >= 0) ::close(ns_fd);
    }
    ~Daemon() {
        if (pid > 0) harness::terminate_and_reap(pid);
    }
};

// Whether `pid` holds a packet socket bound to every protocol, as its
// namespace's /proc/net/packet lists it ("Proto" 0003, "R" 1: running). The
// listener binds only once its filter is attached, so from then on every
// frame meets the filter.
bool holds_bound_packet_socket(pid_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).native();
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    const auto table = read_file(proc / "net" / "packet");
    if (!table) return false;
    for (std::string_view line : split_lines(*table)) {
        // sk RefCnt Type Proto Iface R Rmem User Inode
        const auto fields = split_white_space(line);
        if (fields.size() == 9 && fields[3] == "0003" && fields[5] == "1" && inodes.contains(std::string(fields[8])))
            return true;
    }
    return false;
}

// The first "lan.json" within `timeout` for which `ready` holds; null if none.
json::value wait_for_lan(const fs::path& dir, const std::function<bool(const json::value&)>& ready,
                         std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (auto text = read_file(dir / "run" / "lan.json")) {
            boost::system::error_code ec;
            json::value v = json::parse(*text, ec);
            if (!ec && ready(v)) return v;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return nullptr;
}

// The "count" of `proto` on `iface`, or -1 when there is none.
int64_t count_of(const json::value& lan, std::string_view iface, std::string_view proto) {
    const auto* i = lan.at("ifaces").as_object().if_contains(iface);
    if (!i) return -1;
    const auto* p = i->at("protocols").as_object().if_contains(proto);
    return p ? p->at("count").to_number<int64_t>() : -1;
}

// Sends `frames` out of `iface` in namespace `netns`, from a thread of its own
// (a namespace switch holds for the calling thread only), `gap` apart.
bool send_frames(const std::string& netns, const std::string& iface, const std::vector<std::vector<uint8_t>>& frames,
                 std::chrono::milliseconds gap = std::chrono::milliseconds(20)) {
    bool sent = false;
    std::thread sender([&] {
        UniqueFd ns(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
        UniqueFd sock(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
        const unsigned index = ::if_nametoindex(iface.c_str());
        if (!sock || index == 0) return;
        for (const auto& frame : frames) {
            sockaddr_ll to{};
            to.sll_family = AF_PACKET;
            to.sll_ifindex = int(index);
            to.sll_halen = 6;
            std::copy_n(frame.begin(), 6, to.sll_addr);
            if (::sendto(sock.get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
                ssize_t(frame.size()))
                return;
            std::this_thread::sleep_for(gap);
        }
        sent = true;
    });
    sender.join();
    return sent;
}


// LLDP from a switch: chassis MAC, port name, time to live, port and system
// texts, capabilities (bridge and router enabled), management address
// 10.9.0.20, port VLAN 100, end.
Frame lldp_frame() {
    return cat({{0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e}, mac_b(8), be16(0x88cc),
                lldp_tlv(1, Frame{4} + mac_b(0x20)), lldp_tlv(2, Frame{5} + text("eth1")), lldp_tlv(3, be16(120)),
                lldp_tlv(4, text("uplink")), lldp_tlv(5, text("sw1")), lldp_tlv(6, text("Switch OS 1.2")),
                lldp_tlv(7, be16(0x0014) + be16(0x0014)),
                lldp_tlv(8, Frame{5, 1, 10, 9, 0, 20, 2, 0, 0, 0, 1, 0}),
                lldp_tlv(127, Frame{0x00, 0x80, 0xc2, 1} + be16(100)), lldp_tlv(0, {})});
}

// CDP from a router: device ID, one IPv4 address 10.9.0.30, port,
// capabilities router, bridge and igmp, a two-line software version,
// platform, native VLAN 10.
Frame cdp_frame() {
    return llc_frame(CDP_DEST, mac_b(9),
                     cat({CDP_SNAP, {0x02, 0xb4, 0, 0}, cdp_tlv(1, text("router1")),
                          cdp_tlv(2, be32(1) + Frame{1, 1, 0xcc} + be16(4) + Frame{10, 9, 0, 30}),
                          cdp_tlv(3, text("GigabitEthernet0/1")), cdp_tlv(4, be32(0x29)),
                          cdp_tlv(5, text("Cisco IOS Software, Version 15.2\r\nCopyright (c) 1986-2024")),
                          cdp_tlv(6, text("cisco WS-C2960")), cdp_tlv(10, be16(10))}));
}

// A rapid spanning-tree BPDU: root 32769/00:11:22:33:44:55 at cost 20000,
// bridge 32769/02:00:00:00:0b:0a, port 0x8002.
Frame stp_frame() {
    return llc_frame(STP_DEST, mac_b(10),
                     cat({{0x42, 0x42, 0x03, 0x00, 0x00, 0x02, 0x02, 0x3c}, be16(0x8001),
                          {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, be32(20000), be16(0x8001), mac_b(10), be16(0x8002),
                          be16(0), be16(20 << 8), be16(2 << 8), be16(15 << 8), {0}}));
}

// A DHCP acknowledgement from 10.9.0.1 to client 02:00:00:00:0b:0c with its
// host name and vendor class.
Frame dhcp_ack_frame() {
    const Frame options = cat({{53, 1, 5}, {54, 4, 10, 9, 0, 1}, {51, 4}, be32(3600), {3, 4, 10, 9, 0, 1},
                               {6, 8, 10, 9, 0, 53, 10, 9, 0, 54}, {15, 3}, text("lan"), {12, 6}, text("laptop"),
                               {60, 8}, text("MSFT 5.0"), {255}});
    return udp_frame(BROADCAST, mac_b(11), {10, 9, 0, 1}, {255, 255, 255, 255}, 67, 68,
                     dhcp_message(options, {10, 9, 0, 50}, mac_b(12)));
}

// An mDNS response from 10.9.0.7, names compressed: PTR _ipp._tcp.local to
// its instance, TXT of the instance with a model, A records of printer.local
// (the source) and scanner.local (another host), PTR of the service list to
// _printer._tcp.local.
Frame mdns_frame() {
    Dns m(0, 5);
    const uint16_t ipp = uint16_t(m.b.size());
    const uint16_t local = uint16_t(ipp + 10);  // behind the labels _ipp and _tcp
    const Frame instance_name = Dns::name("Office Printer", ipp);
    m.record(Dns::name("_ipp._tcp.local"), 12, instance_name);
    const uint16_t instance = uint16_t(m.b.size() - instance_name.size());
    m.record(Dns::name("", instance), 16, Dns::txt_data({"txtvers=1", "note=", "ty=Brother HL-L2350DW"}));
    m.record(Dns::name("printer", local), 1, {10, 9, 0, 7});
    m.record(Dns::name("scanner", local), 1, {10, 9, 0, 70});
    m.record(Dns::name("_services._dns-sd._udp", local), 12, Dns::name("_printer._tcp", local));
    return udp_frame({0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}, mac_b(13), {10, 9, 0, 7}, {224, 0, 0, 251}, 5353, 5353,
                     m.b);
}

Frame ssdp_notify_frame() {
    return udp_frame({0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa}, mac_b(14), {10, 9, 0, 8}, {239, 255, 255, 250}, 1900, 1900,
                     text("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
                          "LOCATION: http://10.9.0.8:49152/desc.xml\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n"
                          "SERVER: Linux/5.10 UPnP/1.0 MiniUPnPd/2.2\r\nUSN: uuid:1234::upnp:rootdevice\r\n\r\n"));
}

std::vector<Frame> neighbour_frames() {
    return {
        // ARP request from 10.9.0.2.
        arp_frame(mac_b(1), 1, mac_b(1), {10, 9, 0, 2}, {10, 9, 0, 1}),
        // Gratuitous ARP for 10.9.0.3, announcing another hardware address.
        arp_frame(mac_b(2), 2, mac_b(3), {10, 9, 0, 3}, {10, 9, 0, 3}),
        // Router advertisement from fe80::1: lifetime 1800, prefix 2001:db8:1::/64.
        cat({{0x33, 0x33, 0, 0, 0, 1}, mac_b(4), {0x86, 0xdd},
             {0x60, 0, 0, 0, 0, 48, 58, 255}, FE80_1, FF02_1,
             {134, 0, 0, 0, 64, 0, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0},
             {3, 4, 64, 0xc0, 0, 0x27, 0x8d, 0, 0, 0x09, 0x3a, 0x80, 0, 0, 0, 0},
             {0x20, 0x01, 0x0d, 0xb8, 0, 1}, zeros(10)}),
        // Router solicitation from fe80::2.
        cat({{0x33, 0x33, 0, 0, 0, 2}, mac_b(5), {0x86, 0xdd}, {0x60, 0, 0, 0, 0, 8, 58, 255}, FE80_2, FF02_2,
             {133, 0, 0, 0, 0, 0, 0, 0}}),
        // A later fragment of a UDP datagram whose bytes read as ports 68 -> 67:
        // the classifier would call it DHCP, the filter lets no fragment through.
        udp_frame(BROADCAST, mac_b(6), {10, 9, 0, 6}, {255, 255, 255, 255}, 68, 67, zeros(20), 0x0010),
        lldp_frame(),
        cdp_frame(),
        stp_frame(),
        dhcp_ack_frame(),
        mdns_frame(),
        ssdp_notify_frame(),
        // An LLMNR query from 10.9.0.10: counted, stored nowhere.
        udp_frame({0x01, 0x00, 0x5e, 0x00, 0x00, 0xfc}, mac_b(15), {10, 9, 0, 10}, {224, 0, 0, 252}, 50000, 5355,
                  Dns(1).question("printer").b),
        // A NetBIOS name query from 10.9.0.9 for the server FILESRV.
        udp_frame(BROADCAST, mac_b(16), {10, 9, 0, 9}, {10, 9, 255, 255}, 137, 137, netbios_query("FILESRV")),
    };
}


// What neighbour_frames leave in the interface's object of "lan.json",
// member by member in their order, times settled.
const std::pair<std::string_view, std::string_view> HEARD[] = {
    {"protocols",
     R"({"ARP":{"count":2,"last":0,"senders":2},"IPv6 RA":{"count":1,"last":0,"senders":1},)"
     R"("IPv6 RS":{"count":1,"last":0,"senders":1},"LLDP":{"count":1,"last":0,"senders":1},)"
     R"("CDP":{"count":1,"last":0,"senders":1},"STP":{"count":1,"last":0,"senders":1},)"
     R"("DHCP":{"count":1,"last":0,"senders":1},"mDNS":{"count":1,"last":0,"senders":1},)"
     R"("SSDP":{"count":1,"last":0,"senders":1},"LLMNR":{"count":1,"last":0,"senders":1},)"
     R"("NetBIOS":{"count":1,"last":0,"senders":1}})"},
    {"lldp",
     R"({"02:00:00:00:0b:08":{"chassis":"02:00:00:00:0b:20","port":"eth1","port_desc":"uplink","name":"sw1",)"
     R"("desc":"Switch OS 1.2","caps":["bridge","router"],"mgmt":"10.9.0.20","vlan":100,)"
     R"("mac":"02:00:00:00:0b:08","last":0}})"},
    {"cdp",
     R"({"02:00:00:00:0b:09":{"name":"router1","mgmt":"10.9.0.30","port":"GigabitEthernet0/1",)"
     R"("caps":["bridge","igmp","router"],"desc":"Cisco IOS Software, Version 15.2",)"
     R"("platform":"cisco WS-C2960","vlan":10,"mac":"02:00:00:00:0b:09","last":0}})"},
    {"stp",
     R"({"version":2,"root":"32769/00:11:22:33:44:55","cost":20000,"bridge":"32769/02:00:00:00:0b:0a",)"
     R"("port":32770,"last":0})"},
    {"dhcp",
     R"({"10.9.0.1":{"router":"10.9.0.1","dns":["10.9.0.53","10.9.0.54"],"domain":"lan","lease":3600,)"
     R"("mac":"02:00:00:00:0b:0b","last":0}})"},
    {"ra",
     R"({"fe80::1":{"router":"fe80::1","mac":"02:00:00:00:0b:04","prefixes":["2001:db8:1::/64"],"lifetime":1800,)"
     R"("last":0}})"},
    {"mdns",
     R"({"10.9.0.7":{"names":["printer"],"services":["_ipp._tcp","_printer._tcp"],"mac":"02:00:00:00:0b:0d",)"
     R"("model":"Brother HL-L2350DW","last":0}})"},
    {"ssdp",
     R"({"10.9.0.8":{"server":"Linux/5.10 UPnP/1.0 MiniUPnPd/2.2","location":"http://10.9.0.8:49152/desc.xml",)"
     R"("mac":"02:00:00:00:0b:0e","last":0}})"},
    {"netbios", R"({"10.9.0.9":{"name":"FILESRV","mac":"02:00:00:00:0b:10","last":0}})"},
    {"dhcp_names", R"({"02:00:00:00:0b:0c":{"name":"laptop","vendor_class":"MSFT 5.0","last":0}})"},
    {"arp",
     R"({"10.9.0.2":{"mac":"02:00:00:00:0b:01","last":0},"10.9.0.3":{"mac":"02:00:00:00:0b:03","last":0}})"},
};

// Takes CAP_NET_RAW out of this process's capability sets.
bool drop_raw_socket_privilege() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t net_raw = 1u << CAP_NET_RAW;
    data[0].effective &= ~net_raw;
    data[0].permitted &= ~net_raw;
    data[0].inheritable &= ~net_raw;
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(Listener, WithoutRawSocketPrivilegeStoresThePacketSocketError) {
    TempDir dir("noraw");
    fs::create_directories(dir.path / "bin");
    {
        std::ofstream(dir.path / "bin" / "tcpdump") << "#!/bin/sh\necho '{ 0x6, 0, 0, 0x00040000 },'\n";
    }
    fs::permissions(dir.path / "bin" / "tcpdump", fs::perms::owner_all);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        ::setenv("PATH", (dir.path / "bin").c_str(), 1);
        if (::geteuid() == 0 && !drop_raw_socket_privilege()) ::_exit(2);
        auto state = std::make_shared<LanState>();
        listener_thread(state);  // returns once its set-up failed
        const std::string seen = state->error.value_or("(no error)") + (state->ifaces.empty() ? "" : " (ifaces)");
        (void)!::write(fds[1], seen.data(), seen.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    const std::string seen = read_pipe_to_end(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop CAP_NET_RAW";
    EXPECT_EQ(seen, "packet socket: Operation not permitted (os error 1)");
}

TEST(LiveDaemon, HearsWhatNeighboursAnnounceThroughItsFilter) {
    if (auto why = live_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    if (!find_tool("tcpdump")) GTEST_SKIP() << "needs tcpdump";
    TempDir dir("live");
    VethLink link("tarvi-listener", "tl");
    ASSERT_TRUE(link.ok) << "cannot build the namespaces and the veth pair";
    Daemon daemon(dir.path, std::getenv("PATH") ? std::getenv("PATH") : "", link.ns_a, false);
    ASSERT_GT(daemon.pid, 0);

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!holds_bound_packet_socket(daemon.pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(holds_bound_packet_socket(daemon.pid)) << "the listener never bound its socket";

    const double since = now_secs();
    // A frame the daemon's own host sends is never counted. It is queued as
    // it leaves, so the neighbours' frames, sent after it, mark that it has
    // been handled once the last of them shows.
    ASSERT_TRUE(send_frames(link.ns_a, link.if_a, {arp_frame(mac_b(7), 1, mac_b(7), {10, 9, 0, 9}, {10, 9, 0, 2})}));
    ASSERT_TRUE(send_frames(link.ns_b, link.if_b, neighbour_frames()));

    // NetBIOS: the last of the neighbours' frames.
    json::value lan = wait_for_lan(
        dir.path, [&](const json::value& v) { return count_of(v, link.if_a, "NetBIOS") >= 1; },
        std::chrono::seconds(25));
    ASSERT_FALSE(lan.is_null()) << "no lan.json after the frames";
    settle_times(lan, since);
    EXPECT_TRUE(lan.at("error").is_null());
    const json::object& ifaces = lan.at("ifaces").as_object();
    ASSERT_EQ(ifaces.size(), 1u) << json_text(ifaces);
    ASSERT_TRUE(ifaces.contains(link.if_a)) << json_text(ifaces);
    const json::object& iface = ifaces.at(link.if_a).as_object();
    std::vector<std::string_view> members, expected_members;
    for (const auto& member : iface) members.push_back(member.key());
    for (const auto& [member, text] : HEARD) {
        expected_members.push_back(member);
        EXPECT_EQ(iface.contains(member) ? json_text(iface.at(member)) : "(missing)", text) << member;
    }
    EXPECT_EQ(members, expected_members);
}

// ---- the receiving thread on a live link ----

// `listener_thread` in a child process inside namespace `netns` (with the
// receive ring, or forced to receive one frame at a time), its table read
// through a socket pair; killed and reaped on every path.
class ListenerChild {
public:
    ListenerChild(const std::string& netns, bool ring) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            serve(netns, ring, fds[1]);
        }
        ::close(fds[1]);
        control_ = UniqueFd(fds[0]);
    }
    ~ListenerChild() {
        if (pid_ <= 0) return;
        harness::kill_and_wait(pid_);
    }
    ListenerChild(const ListenerChild&) = delete;
    ListenerChild& operator=(const ListenerChild&) = delete;

    bool started() const { return pid_ > 0; }

    // The child's "lan.json" value; null when it cannot be read.
    json::value lan() {
        uint32_t size = 0;
        if (::write(control_.get(), "r", 1) != 1 || !read_all(&size, sizeof size)) return nullptr;
        std::string text(size, '\0');
        if (!read_all(text.data(), size)) return nullptr;
        return json::parse(text);
    }

    // The first value within 10 s for which `ready` holds; null if none.
    json::value wait_for(const std::function<bool(const json::value&)>& ready) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            json::value v = lan();
            if (!v.is_null() && ready(v)) return v;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return nullptr;
    }

private:
    [[noreturn]] static void serve(const std::string& netns, bool ring, int control) {
        try {
            UniqueFd ns(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
            if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) ::_exit(126);
            auto state = std::make_shared<LanState>();
            std::thread(listener_thread, state, ListenerOptions{.ring_off_for_test = !ring}).detach();
            char c;
            while (::read(control, &c, 1) == 1) {
                const std::string text = json_text(lan_snapshot(*state));
                const uint32_t size = uint32_t(text.size());
                if (::write(control, &size, sizeof size) != ssize_t(sizeof size)) break;
                for (size_t done = 0; done < text.size();) {
                    const ssize_t n = ::write(control, text.data() + done, text.size() - done);
                    if (n <= 0) ::_exit(1);
                    done += size_t(n);
                }
            }
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }

    bool read_all(void* into, size_t size) {
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::read(control_.get(), static_cast<char*>(into) + done, size - done);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }

    pid_t pid_ = -1;
    UniqueFd control_;
};

std::vector<std::string> iface_names(const json::value& lan) {
    std::vector<std::string> names;
    for (const auto& member : lan.at("ifaces").as_object()) names.emplace_back(member.key());
    return names;
}

// The capture filter takes in this much of a frame (the snapshot length it
// is compiled for): the kernel cuts a longer frame there before any receive.
constexpr size_t FILTER_SNAP_LENGTH = 65535;

// An LLDP frame of 65541 bytes, filler TLVs then a system-name TLV whose
// value "sw1XYZ" has "sw" before byte FILTER_SNAP_LENGTH, "1" at it (the last
// byte of the receive buffer) and "XYZ" beyond the buffer.
Frame long_lldp_frame() {
    static_assert(FILTER_SNAP_LENGTH + 1 == RECV_BUFFER_SIZE);
    constexpr unsigned FILLER = 100;  // a reserved TLV type no decoder reads
    constexpr size_t MAX_TLV = 2 + 511;
    Frame f = cat({{0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e}, mac_b(8), be16(0x88cc),
                   lldp_tlv(1, Frame{4} + mac_b(0x20)), lldp_tlv(2, Frame{5} + text("eth1")), lldp_tlv(3, be16(120))});
    const size_t name_at = RECV_BUFFER_SIZE - 2 - 3;
    while (name_at - f.size() > 2 * MAX_TLV) f = f + lldp_tlv(FILLER, zeros(MAX_TLV - 2));
    const size_t rest = name_at - f.size();
    f = f + lldp_tlv(FILLER, zeros(rest / 2 - 2)) + lldp_tlv(FILLER, zeros(rest - rest / 2 - 2));
    return f + lldp_tlv(5, text("sw1XYZ")) + lldp_tlv(0, {});
}

Frame arp_from(int i) {
    const Frame mac = {0x02, 0x00, 0x00, 0x01, uint8_t(i >> 8), uint8_t(i)};
    return arp_frame(mac, 1, mac, {10, 9, uint8_t(1 + (i >> 8)), uint8_t(i)}, {10, 9, 0, 1});
}

class ReceiverPath : public ::testing::TestWithParam<bool> {};

// What reaches the table: incoming Ethernet frames only, long ones cut (by
// the filter, before the receive buffer could), many frames in a row each
// once, and every frame under the name its interface has when it is handled
// ("lo" never).
TEST_P(ReceiverPath, KeepsTheDropRulesCutsLongFramesAndFollowsRenames) {
    if (auto why = live_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    if (!find_tool("tcpdump")) GTEST_SKIP() << "needs tcpdump";
    VethLink link("tarvi-receiver", "tr");
    ASSERT_TRUE(link.ok) << "cannot build the namespaces and the veth pair";
    // Room for the long frame; the loopback renamed so that "lo" can name a
    // veth later, and up so that frames can be sent on it.
    ASSERT_EQ(quiet("ip -n " + link.ns_a + " link set " + link.if_a + " mtu 65535"), 0);
    ASSERT_EQ(quiet("ip -n " + link.ns_b + " link set " + link.if_b + " mtu 65535"), 0);
    ASSERT_EQ(quiet("ip -n " + link.ns_a + " link set lo name lo7"), 0);
    ASSERT_EQ(quiet("ip -n " + link.ns_a + " link set lo7 up"), 0);
    // A second pair inside A: a frame sent on one end and heard on the other
    // marks that the listener has handled everything received before it.
    const std::string mark_a = "mk" + std::to_string(::getpid() % 1000000) + "a";
    const std::string mark_b = mark_a.substr(0, mark_a.size() - 1) + "b";
    // Its indexes are given, to be given again to another pair below.
    ASSERT_EQ(quiet("ip -n " + link.ns_a + " link add " + mark_a + " index 1000 type veth peer name " + mark_b +
                    " index 1001"),
              0);
    ASSERT_EQ(quiet("ip -n " + link.ns_a + " link set " + mark_a + " up"), 0);
    ASSERT_EQ(quiet("ip -n " + link.ns_a + " link set " + mark_b + " up"), 0);
    ListenerChild listener(link.ns_a, GetParam());
    ASSERT_TRUE(listener.started());

    // Ready once an STP frame from B shows.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    json::value lan;
    do {
        ASSERT_TRUE(send_frames(link.ns_b, link.if_b, {stp_frame()}));
        lan = listener.lan();
    } while ((lan.is_null() || count_of(lan, link.if_a, "STP") < 1) && std::chrono::steady_clock::now() < until);
    ASSERT_GE(count_of(lan, link.if_a, "STP"), 1) << "the listener never heard a frame";

    constexpr int BURST = 150;  // well within a plain socket's receive queue
    std::vector<Frame> burst;
    for (int i = 0; i < BURST; ++i) burst.push_back(arp_from(i));
    // Outgoing on the veth, then on the loopback (not Ethernet), then the burst
    // and the long frame from B.
    ASSERT_TRUE(send_frames(link.ns_a, link.if_a, {arp_from(1000)}));
    ASSERT_TRUE(send_frames(link.ns_a, "lo7", {arp_from(1001)}));
    ASSERT_TRUE(send_frames(link.ns_b, link.if_b, burst, std::chrono::milliseconds(0)));
    ASSERT_TRUE(send_frames(link.ns_b, link.if_b, {long_lldp_frame()}));
    lan = listener.wait_for([&](const json::value& v) { return count_of(v, link.if_a, "LLDP") >= 1; });
    ASSERT_FALSE(lan.is_null()) << "the long frame never arrived";
    EXPECT_EQ(iface_names(lan), std::vector<std::string>{link.if_a});
    EXPECT_EQ(count_of(lan, link.if_a, "ARP"), BURST);
    EXPECT_EQ(json_text(lan.at("ifaces").at(link.if_a).at("lldp").at("02:00:00:00:0b:08").at("name")), "\"sw\"");

    // Renamed "lo": dropped; then renamed "lo0": filed under that name.
    ASSERT_EQ(quiet("ip -n " + link.ns_a + " link set dev " + link.if_a + " name lo"), 0);
    ASSERT_TRUE(send_frames(link.ns_b, link.if_b, {arp_from(2000), arp_from(2001)}));
    ASSERT_TRUE(send_frames(link.ns_a, mark_b, {stp_frame()}));
    ASSERT_FALSE(listener.wait_for([&](const json::value& v) { return count_of(v, mark_a, "STP") >= 1; }).is_null());
    ASSERT_EQ(quiet("ip -n " + link.ns_a + " link set dev lo name lo0"), 0);
    ASSERT_TRUE(send_frames(link.ns_b, link.if_b, {arp_from(2002), lldp_frame()}));
    lan = listener.wait_for([&](const json::value& v) { return count_of(v, "lo0", "LLDP") >= 1; });
    ASSERT_FALSE(lan.is_null()) << "nothing filed under the new name";
    EXPECT_EQ(iface_names(lan), (std::vector<std::string>{"lo0", mark_a, link.if_a}));
    EXPECT_EQ(count_of(lan, "lo0", "ARP"), 1);
    EXPECT_EQ(count_of(lan, link.if_a, "ARP"), BURST);

    // The marking pair removed and its indexes given to another pair: filed
    // under the new name.
    const std::string reuse_a = "ru" + mark_a.substr(2), reuse_b = "ru" + mark_b.substr(2);
    ASSERT_EQ(quiet("ip -n " + link.ns_a + " link del " + mark_a), 0);
    ASSERT_EQ(quiet("ip -n " + link.ns_a + " link add " + reuse_a + " index 1000 type veth peer name " + reuse_b +
                    " index 1001"),
              0);
    ASSERT_EQ(quiet("ip -n " + link.ns_a + " link set " + reuse_a + " up"), 0);
    ASSERT_EQ(quiet("ip -n " + link.ns_a + " link set " + reuse_b + " up"), 0);
    ASSERT_TRUE(send_frames(link.ns_a, reuse_b, {stp_frame()}));
    lan = listener.wait_for([&](const json::value& v) { return count_of(v, reuse_a, "STP") >= 1; });
    ASSERT_FALSE(lan.is_null()) << "nothing filed under the name the index was given again";
    EXPECT_EQ(count_of(lan, mark_a, "STP"), 1);
}

INSTANTIATE_TEST_SUITE_P(RingAndPlain, ReceiverPath, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Ring" : "PlainReceives"; });

TEST(LiveDaemon, ReportsMissingTcpdumpInLanJson) {
    if (auto why = live_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir("notool");
    fs::create_directories(dir.path / "bin");
    Daemon daemon(dir.path, (dir.path / "bin").native(), "", true);
    ASSERT_GT(daemon.pid, 0);
    json::value lan = wait_for_lan(
        dir.path, [](const json::value& v) { return !v.at("error").is_null(); }, std::chrono::seconds(25));
    ASSERT_FALSE(lan.is_null()) << "no lan.json with an error";
    EXPECT_EQ(lan.at("error"), json::value("tcpdump is not installed"));
    EXPECT_EQ(json_text(lan.at("ifaces")), "{}");
}

}  // namespace
