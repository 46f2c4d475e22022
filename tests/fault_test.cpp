// The whole daemon under faults: outside tools that hang, crash, print
// garbage or fail; the run directory removed under it; stop signals at
// random moments. It must keep running, stop cleanly with status 0 and never
// show a reader a partial file.
#include "tests/daemon_harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>

namespace tarvi {
namespace {

namespace fs = std::filesystem;
using harness::Daemon;
using harness::TempDir;

// Fake tools whose behaviour the variable TARVI_FAULT picks: "hang", "crash"
// (killed by a signal of its own), "garbage" (random bytes, then success) or
// "fail" (exit status 1, no output).
constexpr const char* FAKE_TOOL = R"(case "$TARVI_FAULT" in
  hang) echo $$ >> "$(dirname "$0")/hung.pids"; exec sleep 30 ;;
  crash) kill -SEGV $$ ;;
  garbage) head -c 3000 /dev/urandom; printf 'Refreshing:\n{"x":\n\x00\xff\n' ; exit 0 ;;
  *) exit 1 ;;
esac)";

constexpr const char* FAULTS[] = {"hang", "crash", "garbage", "fail"};

void make_fake_tools(const fs::path& bin) {
    for (const char* tool : {"smartctl", "vtysh", "birdc", "nethogs", "tcpdump"})
        harness::write_script(bin / tool, FAKE_TOOL);
}

// Reads every snapshot file over and over until told to stop; counts the
// reads that found a file that is not one complete JSON object.
struct Reader {
    fs::path run;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, partial{0};
    std::string last_bad;
    std::thread thread;

    explicit Reader(fs::path dir) : run(std::move(dir)) {
        thread = std::thread([this] {
            while (!stop.load()) {
                for (const char* name : harness::SNAPSHOT_FILES) {
                    auto text = read_file(run / name);
                    if (!text) continue;
                    ++reads;
                    boost::system::error_code ec;
                    json::value v = json::parse(*text, ec);
                    if (ec || !v.is_object()) {
                        ++partial;
                        last_bad = std::string(name) + ": " + text->substr(0, 200);
                    }
                }
            }
        });
    }
    // Stops the reading; the counts and `last_bad` are final after it.
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    ~Reader() { finish(); }
};

// One run: start under `fault`, wait for the banner, let it run `delay`,
// stop it. Returns a text describing what went wrong, empty when all held.
std::string one_run(const char* fault, std::chrono::milliseconds delay) {
    TempDir tmp("tarvi-fault");
    const fs::path bin = tmp.path / "bin", run = tmp.path / "run";
    make_fake_tools(bin);
    Reader reader(run);
    // Whenever the stop comes, nothing is left in the temporary directory.
    const fs::path temp = tmp.path / "tmp";
    fs::create_directories(temp);
    Daemon daemon(run, {{"PATH", harness::path_with(bin)},
                        {"TARVI_FAULT", fault},
                        {"TARVI_HELPER_SEC", "1"},
                        {"TMPDIR", temp.string()}});
    if (!daemon.started()) return "the daemon did not start";
    const std::string banner = daemon.read_line();
    if (banner.rfind("tarvi-helper 4.0.1:", 0) != 0) return "no banner: " + banner;
    std::this_thread::sleep_for(delay);
    if (::kill(daemon.pid, 0) != 0) return "the daemon stopped early";
    const int status = daemon.stop();
    // The exit path ends every tool still running; each hanging one is the
    // leader of its own process group.
    bool outlived = false;
    if (auto pids = read_file(bin / "hung.pids"))
        for (std::string_view line : split_lines(*pids))
            if (auto pid = parse_pid(line)) outlived = !harness::group_ends(*pid) || outlived;
    if (status != 0) return "exit status " + std::to_string(status);
    if (outlived) return "a hanging tool outlived the daemon";
    if (!fs::is_empty(temp)) return "left behind in TMPDIR: " + fs::directory_iterator(temp)->path().string();
    // Only a disk-health or routing writer thread may publish after the
    // deletions.
    for (const char* name : {"procs.json", "conns.json", "lan.json", "net.json"})
        if (fs::exists(run / name)) return std::string(name) + " left behind";
    reader.finish();
    if (reader.partial) return "a reader saw a partial file: " + reader.last_bad;
    return "";
}

TEST(Faults, ToolsThatHangCrashOrPrintGarbageAndStopSignalsAtRandomMoments) {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_ms(0, 2500);
    constexpr int RUNS = 24, AT_ONCE = 6;
    for (int first = 0; first < RUNS; first += AT_ONCE) {
        std::vector<std::future<std::string>> runs;
        for (int i = first; i < first + AT_ONCE; ++i)
            runs.push_back(std::async(std::launch::async, one_run, FAULTS[i % 4],
                                      std::chrono::milliseconds(delay_ms(random))));
        for (int i = 0; i < AT_ONCE; ++i)
            EXPECT_EQ(runs[static_cast<size_t>(i)].get(), "") << "run " << first + i << " with "
                                                               << FAULTS[(first + i) % 4];
    }
}

// Removes `dir` while the daemon may be writing into it: a file it creates
// between the listing and the final rmdir makes one attempt fail.
bool remove_under_writer(const fs::path& dir) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (!fs::exists(dir)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Faults, RunDirectoryRemovedAndRecreatedWhileRunning) {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
    TempDir tmp("tarvi-fault");
    const fs::path run = tmp.path / "run";
    Reader reader(run);
    Daemon daemon(run, {{"TARVI_HELPER_SEC", "1"}});
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.wait_for_file("procs.json"));
    ASSERT_TRUE(remove_under_writer(run));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(fs::exists(run)) << "the daemon must not create the directory again";
    EXPECT_EQ(::kill(daemon.pid, 0), 0) << "the daemon stopped";
    fs::create_directories(run);
    EXPECT_TRUE(daemon.wait_for_file("procs.json", std::chrono::seconds(5))) << "writes did not resume";
    ASSERT_TRUE(remove_under_writer(run));
    EXPECT_EQ(daemon.stop(), 0);
    reader.finish();
    EXPECT_GT(reader.reads, 0);
    EXPECT_EQ(reader.partial, 0) << reader.last_bad;
}

}  // namespace
}  // namespace tarvi
