// collect_conns against `ss -tunap` with 20,000 loopback sockets held by this
// process and a child of it.
#include "probes/conns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <vector>

namespace tarvi {
namespace {

constexpr size_t TCP_PAIRS = 5000;  // a client and its accepted peer each
constexpr size_t UDP_SOCKETS = 9999;
constexpr size_t SOCKETS = 2 * TCP_PAIRS + 1 + UDP_SOCKETS;  // 20,000

UniqueFd bound(int family, int type) {
    UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    int ok = -1;
    if (family == AF_INET) {
        sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
        ok = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        ok = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    return ok == 0 ? std::move(fd) : UniqueFd();
}

// UDP sockets on 127.0.0.1 and ::1, alternately, until `fds` holds `count`.
bool add_udp(std::vector<UniqueFd>& fds, size_t count) {
    while (fds.size() < count) {
        UniqueFd udp = bound(fds.size() % 2 ? AF_INET : AF_INET6, SOCK_DGRAM);
        if (!udp) return false;
        fds.push_back(std::move(udp));
    }
    return true;
}

// A child process holding UDP_SOCKETS sockets until this process ends: the
// descriptor limit here may stop one process from holding all of them.
struct UdpHolder {
    pid_t pid = -1;
    UniqueFd hold;  // the child leaves when this closes

    ~UdpHolder() {
        hold = UniqueFd();
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

bool start_udp_holder(UdpHolder& holder) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return false;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        std::vector<UniqueFd> fds;
        fds.reserve(UDP_SOCKETS);
        char ok = add_udp(fds, UDP_SOCKETS) ? 1 : 0;
        (void)!::write(ready[1], &ok, 1);
        char byte;
        while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {}
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    UniqueFd ready_end(ready[0]);
    holder.hold = UniqueFd(hold[1]);
    holder.pid = pid;
    if (pid < 0) return false;
    char ok = 0;
    return ::read(ready_end.get(), &ok, 1) == 1 && ok == 1;
}

// Opens the sockets once: one TCP listener with TCP_PAIRS loopback
// connections to it (both ends) in this process, and the UDP sockets in a
// child. Empty when they cannot all be opened.
const std::vector<UniqueFd>& held_sockets() {
    static UdpHolder udp_holder;
    static const std::vector<UniqueFd> held = [] {
        std::vector<UniqueFd> fds;
        if (!start_udp_holder(udp_holder)) return fds;
        fds.reserve(2 * TCP_PAIRS + 1);
        UniqueFd listener = bound(AF_INET, SOCK_STREAM);
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (!listener || ::listen(listener.get(), 128) != 0 ||
            ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return fds;
        for (size_t i = 0; i < TCP_PAIRS; ++i) {
            UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (!client || ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return fds;
            UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!server) return fds;
            fds.push_back(std::move(client));
            fds.push_back(std::move(server));
        }
        fds.push_back(std::move(listener));
        return fds;
    }();
    return held;
}

bool ready(benchmark::State& state) {
    if (held_sockets().size() == 2 * TCP_PAIRS + 1) return true;
    state.SkipWithError("could not open 20,000 sockets on loopback");
    return false;
}

void BM_CollectConns(benchmark::State& state) {
    if (!ready(state)) return;
    size_t rows = 0;
    for (auto _ : state) {
        auto conns = collect_conns();
        rows = conns.size();
        benchmark::DoNotOptimize(conns);
    }
    state.counters["rows"] = double(rows);
}
BENCHMARK(BM_CollectConns)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CollectConnsJson(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state) {
        json::array rows;
        for (const Conn& c : collect_conns()) rows.push_back(conn_to_json(c));
        std::string text = json_text(json::object{{"ts", json_float(now_secs())}, {"conns", std::move(rows)}});
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_CollectConnsJson)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SsTunap(benchmark::State& state) {
    if (!ready(state)) return;
    if (!find_tool("ss")) {
        state.SkipWithError("ss (iproute2) is not installed");
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        auto out = run_tool("ss", {"-tunap"}, std::chrono::seconds(60));
        bytes = out ? out->output.size() : 0;
        benchmark::DoNotOptimize(out);
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_SsTunap)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvi
