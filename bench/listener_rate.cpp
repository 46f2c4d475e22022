// The LAN listener on a live link against a plain packet receiver.
//
// Builds two network namespaces joined by a veth pair (as root), then for
// each load (LLDP from one sender, ARP from 10,000 senders, mDNS from 1,000
// senders) runs, one after the other and repeatedly (A B A B ...):
//   A: the daemon's listener thread (`listener_thread` with a `LanState`),
//      counted by the growth of the load's protocol "count" in lan_snapshot;
//   B: a plain receiver: one packet socket with the same capture filter, one
//      recvfrom per frame, counted by the frames received.
// Each receiver runs in a child process of its own, inside the receiving
// namespace, with its receiving thread pinned to one CPU; a sender thread
// pinned to another CPU pushes frames prepared in advance with sendmmsg as
// fast as it can. Per run it prints frames/s, the thread's CPU time per frame
// (its CPU clock) and the ratios of the two receivers, and how busy each
// receiving thread was (CPU time per second: under 100% while frames are lost
// means its CPU was shared); per load the medians and ranges.
//
// Usage: listener_rate [--seconds S] [--reps N] [--rx-cpu C] [--tx-cpu C]
// Skips (status 0) when not root. Deletes its namespaces and ends its
// children on every path, SIGINT and SIGTERM included.
#include "helper/listener.hpp"
#include "probes/lanproto.hpp"
#include "probes/util.hpp"
#include "tests/child_process.hpp"
#include "tests/frames.hpp"
#include "tests/veth_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

using namespace tarvi;
using namespace tarvi::frames;
using Clock = std::chrono::steady_clock;

namespace {

// Frames handed to one sendmmsg.
constexpr size_t SEND_BATCH = 64;
// Senders of the ARP load and of the mDNS load.
constexpr int ARP_SENDERS = 10000;
constexpr int MDNS_SENDERS = 1000;
// How long a receiver may take to count its first frame.
constexpr auto START_TIMEOUT = std::chrono::seconds(10);
// Frames go on for this long after the first one counted, before measuring.
constexpr auto WARM_UP = std::chrono::milliseconds(300);
constexpr auto POLL_STEP = std::chrono::milliseconds(20);
constexpr size_t ERROR_TEXT_MAX = 200;

std::atomic<bool> interrupted{false};

void on_signal(int) { interrupted.store(true); }

bool pin_to_cpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

bool enter_netns(const std::string& name) {
    UniqueFd ns(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    return ns && ::setns(ns.get(), CLONE_NEWNET) == 0;
}

uint64_t cpu_clock_ns(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

// ---- the link ----

// Frames go from namespace A (the sender's) to namespace B (the receivers').
using Link = VethLink;

// ---- the loads ----

Frame host_mac(int i) { return {0x02, 0x00, 0x00, 0x01, uint8_t(i >> 8), uint8_t(i)}; }
Frame host_ip(int i) { return {10, 1, uint8_t(i >> 8), uint8_t(i)}; }

uint16_t ipv4_header_checksum(const Frame& header) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < header.size(); i += 2) sum += uint32_t(header[i] << 8 | header[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// A UDP datagram in an IPv4 packet with a valid header checksum (UDP
// checksum 0), padded to the Ethernet minimum.
Frame ipv4_udp(const Frame& dst_mac, const Frame& src_mac, const Frame& src_ip, const Frame& dst_ip,
               uint16_t port, const Frame& payload) {
    const uint16_t udp_len = uint16_t(8 + payload.size());
    Frame ip = cat({{0x45, 0}, be16(uint16_t(20 + udp_len)), {0, 0, 0x40, 0, 255, 17, 0, 0}, src_ip, dst_ip});
    const uint16_t sum = ipv4_header_checksum(ip);
    ip[10] = uint8_t(sum >> 8);
    ip[11] = uint8_t(sum);
    return pad_to(cat({dst_mac, src_mac, be16(0x0800), ip, be16(port), be16(port), be16(udp_len), {0, 0}, payload}),
                  60);
}

// LLDP from one switch: chassis MAC, port name, time to live, system name,
// end; 60 bytes with padding.
std::vector<Frame> lldp_load() {
    const Frame mac = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};
    return {pad_to(cat({{0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e}, mac, be16(0x88cc), lldp_tlv(1, Frame{4} + mac),
                        lldp_tlv(2, Frame{5} + text("ge0")), lldp_tlv(3, be16(120)), lldp_tlv(5, text("sw1")),
                        lldp_tlv(0, {})}),
                   60)};
}

// ARP requests, one from each of ARP_SENDERS hosts (MAC and IPv4 address of
// their own); 60 bytes with padding.
std::vector<Frame> arp_load() {
    std::vector<Frame> frames;
    for (int i = 0; i < ARP_SENDERS; ++i)
        frames.push_back(pad_to(cat({BROADCAST, host_mac(i), {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0, 1},
                                     host_mac(i), host_ip(i), zeros(6), {10, 1, 255, 254}}),
                                60));
    return frames;
}

// mDNS announcements, one from each of MDNS_SENDERS hosts: a web service
// instance, its model text and the host's address.
std::vector<Frame> mdns_load() {
    std::vector<Frame> frames;
    for (int i = 0; i < MDNS_SENDERS; ++i) {
        const std::string host = "host" + std::to_string(i);
        const std::string instance = host + "._http._tcp.local";
        Dns m(0, 3);
        m.ptr("_http._tcp.local", instance);
        m.txt(instance, {"model=Bench Box"});
        m.a(host + ".local", host_ip(i));
        frames.push_back(
            ipv4_udp({0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}, host_mac(i), host_ip(i), {224, 0, 0, 251}, 5353, m.b));
    }
    return frames;
}

struct Load {
    const char* title;
    std::string_view proto;  // whose "count" the daemon's listener grows
    std::vector<Frame> frames;
};

// ---- the sender ----

// Sends `frames` round and round out of the link's end A, from a thread
// pinned to `cpu`, until destroyed; counts what the kernel took.
class Sender {
public:
    Sender(const Link& link, const std::vector<Frame>& frames, int cpu)
        : thread_([this, &link, &frames, cpu] {
              try {
                  run(link, frames, cpu);
              } catch (...) {
                  fail("sender failed");
              }
          }) {}
    ~Sender() {
        stop_.store(true);
        thread_.join();
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
    // The failure that ended the sender early, or "".
    std::string error() const { return failed_.load() ? error_ : std::string(); }

private:
    void fail(std::string text) {
        error_ = std::move(text);
        failed_.store(true);
    }

    void run(const Link& link, const std::vector<Frame>& frames, int cpu) {
        if (!enter_netns(link.ns_a)) return fail("sender: cannot enter " + link.ns_a);
        if (!pin_to_cpu(cpu)) return fail("sender: cannot pin to CPU " + std::to_string(cpu));
        UniqueFd sock(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
        if (!sock) return fail("sender: packet socket: " + os_error_text(errno));
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_ifindex = int(::if_nametoindex(link.if_a.c_str()));
        if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
            return fail("sender: bind: " + os_error_text(errno));
        const int bypass = 1;
        ::setsockopt(sock.get(), SOL_PACKET, PACKET_QDISC_BYPASS, &bypass, sizeof bypass);

        // Message i sends frame i mod n; the first SEND_BATCH repeat at the
        // end so that every batch is one run of the array.
        const size_t n = frames.size();
        std::vector<iovec> iov(n);
        for (size_t i = 0; i < n; ++i) iov[i] = {const_cast<uint8_t*>(frames[i].data()), frames[i].size()};
        std::vector<mmsghdr> msgs(n + SEND_BATCH);
        for (size_t i = 0; i < msgs.size(); ++i) {
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i % n];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        uint64_t sent = 0;
        size_t next = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
            const int k = ::sendmmsg(sock.get(), &msgs[next], SEND_BATCH, 0);
            if (k < 0) {
                if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) continue;
                return fail("sender: sendmmsg: " + os_error_text(errno));
            }
            sent += unsigned(k);
            sent_.store(sent, std::memory_order_relaxed);
            next = (next + unsigned(k)) % n;
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::atomic<bool> failed_{false};
    std::string error_;
    std::thread thread_;
};

// ---- the receivers ----

enum class Receiver { daemon, plain };

// What a receiver has counted so far, and its receiving thread's CPU time.
struct Reading {
    uint64_t frames = 0;
    uint64_t cpu_ns = 0;
    char error[ERROR_TEXT_MAX + 1] = {};  // the receiver's set-up failure, or ""
};

// What the plain receiver shares with the thread that reads it.
struct PlainCount {
    std::atomic<uint64_t> frames{0};
    std::atomic<bool> failed{false};  // `error` is set and stays so
    std::string error;
};

// One packet socket with `program` attached, one recvfrom per frame into a
// buffer of the daemon's size; every frame counts. Returns only when its
// set-up fails.
void plain_receive(const std::vector<sock_filter>& program, PlainCount& count) {
    const auto fail = [&](std::string error) {
        count.error = std::move(error);
        count.failed.store(true);
    };
    UniqueFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    if (!fd) return fail("packet socket: " + os_error_text(errno));
    sock_fprog fprog{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0)
        return fail("attach filter: " + os_error_text(errno));
    std::vector<uint8_t> buffer(RECV_BUFFER_SIZE);
    uint64_t frames = 0;
    for (;;) {
        sockaddr_ll from{};
        socklen_t from_len = sizeof from;
        if (::recvfrom(fd.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len) > 0)
            count.frames.store(++frames, std::memory_order_relaxed);
    }
}

// The sum of the protocol's "count" over every interface of the table.
uint64_t protocol_count(LanState& state, std::string_view proto) {
    const json::value snap = lan_snapshot(state);
    uint64_t total = 0;
    for (const auto& iface : snap.at("ifaces").as_object()) {
        const json::value* count = iface.value().as_object().at("protocols").as_object().if_contains(proto);
        if (count) total += count->at("count").to_number<uint64_t>();
    }
    return total;
}

// The child's body: the receiver on a thread pinned to `cpu` in namespace
// `netns`; answers each byte read from `control` with a Reading. Never
// returns.
[[noreturn]] void receiver_child(Receiver kind, const std::string& netns, int cpu, std::string_view proto,
                                 const std::vector<sock_filter>& program, int control) {
    try {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!enter_netns(netns) || !pin_to_cpu(cpu)) ::_exit(2);
        auto state = std::make_shared<LanState>();
        auto plain = std::make_shared<PlainCount>();
        std::thread receiving;
        if (kind == Receiver::daemon)
            receiving = std::thread([state] {
                try {
                    listener_thread(state);
                } catch (...) {
                    ::_exit(3);
                }
            });
        else
            receiving = std::thread([plain, &program] {
                try {
                    plain_receive(program, *plain);
                } catch (...) {
                    ::_exit(3);
                }
            });
        clockid_t clock{};
        ::pthread_getcpuclockid(receiving.native_handle(), &clock);
        receiving.detach();
        for (char command; ::read(control, &command, 1) == 1;) {
            Reading r;
            r.cpu_ns = cpu_clock_ns(clock);
            std::optional<std::string> error;
            if (kind == Receiver::daemon) {
                r.frames = protocol_count(*state, proto);
                PoisonGuard lock(state->mutex, "LanState");
                error = state->error;
            } else {
                r.frames = plain->frames.load(std::memory_order_relaxed);
                if (plain->failed.load()) error = plain->error;
            }
            if (error) std::snprintf(r.error, sizeof r.error, "%s", error->empty() ? "(no message)" : error->c_str());
            if (::write(control, &r, sizeof r) != ssize_t(sizeof r)) break;
        }
    } catch (...) {
        ::_exit(1);
    }
    ::_exit(0);
}

// A receiver child, killed and reaped on every path.
class ReceiverProcess {
public:
    ReceiverProcess(Receiver kind, const Link& link, int cpu, std::string_view proto,
                    const std::vector<sock_filter>& program) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
        UniqueFd ours(fds[0]), theirs(fds[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            ours = UniqueFd();
            receiver_child(kind, link.ns_b, cpu, proto, program, theirs.get());
        }
        if (pid_ > 0) control_ = std::move(ours);
    }
    ~ReceiverProcess() {
        if (pid_ <= 0) return;
        harness::kill_and_wait(pid_);
    }
    ReceiverProcess(const ReceiverProcess&) = delete;
    ReceiverProcess& operator=(const ReceiverProcess&) = delete;

    bool started() const { return bool(control_); }

    std::optional<Reading> read() {
        Reading r;
        if (::write(control_.get(), "r", 1) != 1) return std::nullopt;
        if (::read(control_.get(), &r, sizeof r) != ssize_t(sizeof r)) return std::nullopt;
        return r;
    }

private:
    pid_t pid_ = -1;
    UniqueFd control_;
};

// ---- one measured run ----

struct Run {
    double sent_per_s = 0;
    double frames_per_s = 0;
    double cpu_ns_per_frame = 0;
    double busy = 0;  // the receiving thread's CPU time per second of the window
};

struct Setup {
    const Link& link;
    const std::vector<sock_filter>& program;
    double seconds;
    int rx_cpu;
    int tx_cpu;
};

// Sleeps `d` unless interrupted first; whether it slept the whole time.
bool pause_for(Clock::duration d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
        if (interrupted.load()) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(POLL_STEP, until - Clock::now()));
    }
    return !interrupted.load();
}

// One receiver under the load: started, fed until it counts, warmed up, then
// measured for `seconds`. A message on failure.
std::variant<Run, std::string> measure(const Setup& setup, Receiver kind, const Load& load) {
    const char* who = kind == Receiver::daemon ? "daemon listener" : "plain receiver";
    ReceiverProcess receiver(kind, setup.link, setup.rx_cpu, load.proto, setup.program);
    if (!receiver.started()) return std::string(who) + ": cannot start: " + os_error_text(errno);
    Sender sender(setup.link, load.frames, setup.tx_cpu);

    const auto deadline = Clock::now() + START_TIMEOUT;
    for (;;) {
        const auto r = receiver.read();
        if (!r) return std::string(who) + ": ended unexpectedly";
        if (r->error[0]) return std::string(who) + ": " + r->error;
        if (!sender.error().empty()) return sender.error();
        if (r->frames > 0) break;
        if (Clock::now() > deadline) return std::string(who) + ": counted nothing in 10 s";
        if (!pause_for(POLL_STEP)) return "interrupted";
    }
    if (!pause_for(WARM_UP)) return "interrupted";

    const auto r0 = receiver.read();
    const uint64_t s0 = sender.sent();
    const auto t0 = Clock::now();
    if (!pause_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(setup.seconds))))
        return "interrupted";
    const auto r1 = receiver.read();
    const uint64_t s1 = sender.sent();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r0 || !r1) return std::string(who) + ": ended unexpectedly";
    if (!sender.error().empty()) return sender.error();
    const uint64_t frames = r1->frames - r0->frames;
    Run run;
    run.sent_per_s = double(s1 - s0) / elapsed;
    run.frames_per_s = double(frames) / elapsed;
    run.cpu_ns_per_frame = frames ? double(r1->cpu_ns - r0->cpu_ns) / double(frames) : 0.0;
    run.busy = double(r1->cpu_ns - r0->cpu_ns) / 1e9 / elapsed;
    return run;
}

// ---- report ----

struct Stat {
    double median, low, high;
};

Stat stat_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

// "what: median M  range L - H" with `digits` decimals.
void print_stat(const char* what, const std::vector<double>& v, int digits) {
    const Stat s = stat_of(v);
    std::printf("  %-28s median %.*f  range %.*f - %.*f\n", what, digits, s.median, digits, s.low, digits, s.high);
}

struct Options {
    double seconds = 1.0;
    int reps = 3;
    int rx_cpu = 2;
    int tx_cpu = 3;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const char* value = argv[i + 1];
        char* end = nullptr;
        if (flag == "--seconds")
            o.seconds = std::strtod(value, &end);
        else if (flag == "--reps")
            o.reps = int(std::strtol(value, &end, 10));
        else if (flag == "--rx-cpu")
            o.rx_cpu = int(std::strtol(value, &end, 10));
        else if (flag == "--tx-cpu")
            o.tx_cpu = int(std::strtol(value, &end, 10));
        else
            return std::nullopt;
        if (!end || *end) return std::nullopt;
    }
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (argc % 2 == 0 || !(o.seconds > 0) || o.reps < 1 || o.rx_cpu < 0 || o.tx_cpu < 0 || o.rx_cpu >= cpus ||
        o.tx_cpu >= cpus || o.rx_cpu == o.tx_cpu)
        return std::nullopt;
    return o;
}

// Runs the two receivers `reps` times each, interleaved, and prints every
// run and the summary. False when a run failed.
bool run_load(const Setup& setup, int reps, const Load& load) {
    std::printf("\n%s: %d x %.1f s per receiver, receivers on CPU %d, sender on CPU %d\n", load.title, reps,
                setup.seconds, setup.rx_cpu, setup.tx_cpu);
    std::printf("  %-4s %10s %10s %10s %6s %12s %11s %6s %12s\n", "run", "sent/s", "daemon/s", "plain/s", "ratio",
                "daemon ns/fr", "plain ns/fr", "ratio", "busy d / p");
    std::vector<double> sent, daemon, plain, rate_ratio, daemon_cpu, plain_cpu, cpu_ratio;
    for (int rep = 1; rep <= reps; ++rep) {
        Run runs[2];
        const Receiver order[2] = {Receiver::daemon, Receiver::plain};
        for (int i = 0; i < 2; ++i) {
            auto result = measure(setup, order[i], load);
            if (auto* message = std::get_if<std::string>(&result)) {
                std::fprintf(stderr, "listener_rate: %s: %s\n", load.title,
                             interrupted.load() ? "interrupted" : message->c_str());
                return false;
            }
            runs[i] = std::get<Run>(result);
        }
        const Run& a = runs[0];
        const Run& b = runs[1];
        sent.push_back((a.sent_per_s + b.sent_per_s) / 2);
        daemon.push_back(a.frames_per_s);
        plain.push_back(b.frames_per_s);
        rate_ratio.push_back(b.frames_per_s > 0 ? a.frames_per_s / b.frames_per_s : 0);
        daemon_cpu.push_back(a.cpu_ns_per_frame);
        plain_cpu.push_back(b.cpu_ns_per_frame);
        cpu_ratio.push_back(b.cpu_ns_per_frame > 0 ? a.cpu_ns_per_frame / b.cpu_ns_per_frame : 0);
        std::printf("  %-4d %10.0f %10.0f %10.0f %6.2f %12.0f %11.0f %6.2f %5.0f%% /%4.0f%%\n", rep, sent.back(),
                    a.frames_per_s, b.frames_per_s, rate_ratio.back(), a.cpu_ns_per_frame, b.cpu_ns_per_frame,
                    cpu_ratio.back(), 100 * a.busy, 100 * b.busy);
        std::fflush(stdout);
    }
    print_stat("sent frames/s", sent, 0);
    print_stat("daemon listener frames/s", daemon, 0);
    print_stat("plain receiver frames/s", plain, 0);
    print_stat("frames/s ratio", rate_ratio, 2);
    print_stat("daemon listener ns/frame", daemon_cpu, 0);
    print_stat("plain receiver ns/frame", plain_cpu, 0);
    print_stat("CPU per frame ratio", cpu_ratio, 2);
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: listener_rate [--seconds S] [--reps N] [--rx-cpu C] [--tx-cpu C]"
                     " (two different online CPUs)\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::printf("listener_rate: skipped: needs root for network namespaces and packet sockets\n");
        return 0;
    }
    if (!find_tool("ip")) {
        std::printf("listener_rate: skipped: needs ip from iproute2\n");
        return 0;
    }
    // The daemon's own filter, for the plain receiver.
    CompiledFilter filter = compile_filter(CAPTURE_FILTER);
    if (!filter.ok()) {
        std::fprintf(stderr, "listener_rate: cannot compile the capture filter: %s\n", filter.error.c_str());
        return 1;
    }
    if (filter.program.size() > USHRT_MAX) {
        std::fprintf(stderr, "listener_rate: the capture filter is too long\n");
        return 1;
    }

    struct sigaction action{};
    action.sa_handler = on_signal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const Link link("tarvi-rate", "tr");
    if (!link.ok) {
        std::fprintf(stderr, "listener_rate: cannot build the namespaces and the veth pair\n");
        return 1;
    }
    const Setup setup{link, filter.program, options->seconds, options->rx_cpu, options->tx_cpu};
    const Load loads[] = {
        {"LLDP from one sender (60-byte frames)", "LLDP", lldp_load()},
        {"ARP from 10,000 senders (60-byte frames)", "ARP", arp_load()},
        {"mDNS from 1,000 senders", "mDNS", mdns_load()},
    };
    for (const Load& load : loads)
        if (!run_load(setup, options->reps, load)) return 1;
    return 0;
}
