#include "probes/lanproto.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <tuple>

using namespace tarvi;
namespace fs = std::filesystem;

namespace {

using Insn = std::tuple<uint16_t, uint8_t, uint8_t, uint32_t>;

std::vector<Insn> insns(const std::vector<sock_filter>& program) {
    std::vector<Insn> out;
    for (const sock_filter& f : program) out.emplace_back(f.code, f.jt, f.jf, f.k);
    return out;
}

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) { return read_file(path).value_or("<missing>"); }

const std::string PCAP_ETHERNET_HEADER("\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                       "\xff\xff\x00\x00\x01\x00\x00\x00",
                                       24);

// A fake tcpdump in the one tool directory searched, in a directory of the
// test's own. The fake records its arguments and the capture it read on its
// standard input, prints root/out.txt and root/err.txt and exits with
// root/status.
class FakeTcpdump : public testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("tarvi-filter-test-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "bin");
        machine.tool_dirs = std::vector<fs::path>{root / "bin"};
        write_text(root / "status", "0");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void install(std::string_view out, std::string_view err, int status = 0,
                 fs::perms mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read) {
        write_text(root / "out.txt", out);
        write_text(root / "err.txt", err);
        write_text(root / "status", std::to_string(status));
        install_script("d=\"$(dirname \"$0\")/..\"\n"
                       "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                       "cat > \"$d/seen.pcap\"\n"
                       "cat \"$d/out.txt\"; cat \"$d/err.txt\" >&2\n"
                       "exit $(cat \"$d/status\")",
                       mode);
    }
    void install_script(std::string_view body, fs::perms mode = fs::perms::owner_all) {
        const fs::path script = root / "bin" / "tcpdump";
        write_text(script, "#!/bin/sh\n" + std::string(body) + "\n");
        fs::permissions(script, mode);
    }

    fs::path root;
    MachinePaths machine;
};

struct ListingCase {
    const char* name;
    std::string out;
    std::string err;
    int status;
    std::vector<Insn> program;
    std::string error;  // when the program is empty
};

class Listing : public FakeTcpdump, public testing::WithParamInterface<ListingCase> {};

TEST_P(Listing, IsReadAsTheRulesSay) {
    const ListingCase& c = GetParam();
    install(c.out, c.err, c.status);
    const CompiledFilter result = compile_filter("arp", machine);
    EXPECT_EQ(insns(result.program), c.program);
    EXPECT_EQ(result.ok(), !c.program.empty());
    if (!result.ok()) {
        EXPECT_EQ(result.error, c.error);
    }
}

const std::string VALID_LISTING =
    "{ 0x28, 0, 0, 0x0000000c },\n{ 0x15, 0, 3, 0x000088cc },\n{ 0x6, 0, 0, 0x00040000 },\n";

std::string repeated(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const ListingCase LISTING_CASES[] = {
    {"ValidListingWithFailureStatusIsUsed", VALID_LISTING, "warning", 1,
     {{0x28, 0, 0, 12}, {0x15, 0, 3, 0x88cc}, {0x6, 0, 0, 0x40000}}, ""},
    {"UpperCaseHexLineIsLeftOut", "{ 0x28, 0, 0, 0x0000000C },\n{ 0x6, 0, 0, 0x00040000 },\n", "", 0,
     {{0x6, 0, 0, 0x40000}}, ""},
    {"OutOfRangeFieldsAreLeftOutInOrder",
     "{ 0x28, 0, 0, 0x100000000 },\n{ 0x15, 256, 0, 0x1 },\n{ 0x15, 0, 255, 0x1 },\n"
     "{ 0x10000, 0, 0, 0x0 },\n{ 0xffff, 0, 0, 0xffffffff },\n",
     "", 0, {{0x15, 0, 255, 1}, {0xffff, 0, 0, 0xffffffff}}, ""},
    {"UnicodeWhiteSpaceSeparatesFields", "{\u00a00x6,\u2003 1,\t2,\n0x7\u2028}{ 0x6, 1 2, 0x7 }{0x1,0,0,0x2}", "", 0,
     {{0x6, 1, 2, 7}, {0x1, 0, 0, 2}}, ""},
    {"EmptyOutputGivesTheEmptyMessage", "", "", 0, {}, ""},
    {"RejectedExpressionGivesTrimmedErrorOutput", "",
     "reading from file x\ntcpdump: syntax error in filter expression\n\n", 1, {},
     "reading from file x\ntcpdump: syntax error in filter expression"},
    {"LongErrorOutputIsCutToCharactersWithBadBytesReplaced", "junk { 0x1 }", " \xff" + repeated("\u00e9", 250), 1,
     {}, "\ufffd" + repeated("\u00e9", 199)},
};

INSTANTIATE_TEST_SUITE_P(CaptureFilter, Listing, testing::ValuesIn(LISTING_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeTcpdump, ToolReadsAnEmptyEthernetCaptureOnItsStandardInput) {
    install(VALID_LISTING, "");
    const CompiledFilter result = compile_filter("ether proto 0x88cc", machine);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(read_text(root / "args"), "-r\n-\n-dd\nether proto 0x88cc\n");
    EXPECT_EQ(read_text(root / "seen.pcap"), PCAP_ETHERNET_HEADER);
}

// Runs of tcpdump that give no listing at all, each named in its message.
struct FailedRunCase {
    const char* name;
    const char* script;  // none: no tcpdump
    fs::perms mode;
    std::string error;
};

class FailedRun : public FakeTcpdump, public testing::WithParamInterface<FailedRunCase> {};

TEST_P(FailedRun, NamesWhatFailed) {
    const FailedRunCase& c = GetParam();
    if (c.script) install_script(c.script, c.mode);
    const CompiledFilter result = compile_filter("arp", machine);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error, c.error);
}

const FailedRunCase FAILED_RUN_CASES[] = {
    {"Missing", nullptr, fs::perms::none, "tcpdump is not installed"},
    {"NotExecutable", "exit 0", fs::perms::owner_read | fs::perms::owner_write, "Permission denied (os error 13)"},
    // A listing printed, but a process it left behind holds its output: the
    // listener must neither wait for it nor store an empty message.
    {"DescendantHoldsTheOutput", "echo '{ 0x6, 0, 0, 0x00040000 },'; sleep 100000 & exit 0", fs::perms::owner_all,
     "tcpdump: its output stayed open after it exited"},
    {"DescendantHoldsTheErrorOutput", "echo '{ 0x6, 0, 0, 0x00040000 },'; sleep 100000 >&2 & exit 0",
     fs::perms::owner_all, "tcpdump: its output stayed open after it exited"},
    {"EndlessOutput", "exec yes '{ 0x6, 0, 0, 0x00040000 },'", fs::perms::owner_all,
     "tcpdump: printed more than " + std::to_string(TOOL_OUTPUT_MAX) + " bytes"},
};

INSTANTIATE_TEST_SUITE_P(CaptureFilter, FailedRun, testing::ValuesIn(FAILED_RUN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureFilter, ExpressionAndPatternAreTheFixedTexts) {
    EXPECT_EQ(CAPTURE_FILTER.size(), 234u);
    EXPECT_EQ(BPF_LINE_PATTERN.size(), 58u);
}

TEST(CaptureFilter, PcapHeaderIsLittleEndianVersionTwoFour) {
    const auto h = pcap_header(1, 65535);
    EXPECT_EQ(std::string(h.begin(), h.end()), PCAP_ETHERNET_HEADER);
    const auto other = pcap_header(0x01020304, 0x0a0b0c0d);
    EXPECT_EQ(std::vector<uint8_t>(other.begin() + 16, other.end()),
              (std::vector<uint8_t>{0x0d, 0x0c, 0x0b, 0x0a, 0x04, 0x03, 0x02, 0x01}));
}

TEST(CaptureFilter, InstructionFieldsTakeLeadingZerosUpToTheirRange) {
    auto insn = [](std::string_view c, std::string_view t, std::string_view f, std::string_view k) {
        auto r = parse_bpf_instruction(c, t, f, k);
        return r ? std::optional<Insn>(Insn{r->code, r->jt, r->jf, r->k}) : std::nullopt;
    };
    EXPECT_EQ(insn("0x0028", "000", "7", "0x0000000c"), Insn(0x28, 0, 7, 12));
    EXPECT_EQ(insn("0xffff", "255", "255", "0xffffffff"), Insn(0xffff, 255, 255, 0xffffffff));
    EXPECT_EQ(insn("0x10000", "0", "0", "0x0"), std::nullopt);
    EXPECT_EQ(insn("0x1", "0", "256", "0x0"), std::nullopt);
    EXPECT_EQ(insn("0x1", "0", "0", "0x+1"), std::nullopt);
}

TEST(CaptureFilter, ListingOfTheLongestProgramIsReadWhole) {
    // 65535 instructions, spaced out the widest way the pattern allows, with
    // stray braces between them.
    std::string text;
    for (uint32_t i = 0; i < 65535; ++i)
        text += "{ \u3000" + std::string("0x15,\u2003 0,\u2003 ") + std::to_string(i % 256) + ",\n 0x" +
                std::to_string(i) + "\u00a0 }, {{\n";
    const std::vector<sock_filter> program = parse_bpf_listing(text);
    ASSERT_EQ(program.size(), 65535u);
    EXPECT_EQ(insns({program.back()}), (std::vector<Insn>{{0x15, 0, 254, 0x65534}}));
}

TEST(CaptureFilter, RealTcpdumpCompilesTheCaptureFilter) {
    if (!find_tool("tcpdump")) GTEST_SKIP() << "tcpdump is not installed";
    const CompiledFilter result = compile_filter(CAPTURE_FILTER);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(insns({result.program.front()}), (std::vector<Insn>{{0x28, 0, 0, 12}}));  // ldh [12]
    EXPECT_EQ(result.program.back().code, 0x6);                                     // ret

    // The listing of the same capture read from a file, read with the
    // pattern itself, gives the same program.
    const fs::path capture = fs::temp_directory_path() / ("tarvi-filter-real-" + std::to_string(::getpid()));
    write_text(capture, PCAP_ETHERNET_HEADER);
    auto listing = run_tool("tcpdump", {"-r", capture.native(), "-dd", std::string(CAPTURE_FILTER)},
                            std::chrono::seconds(30));
    fs::remove(capture);
    ASSERT_TRUE(listing);
    const std::regex pattern{std::string(BPF_LINE_PATTERN)};
    std::vector<Insn> expected;
    for (std::sregex_iterator m(listing->output.begin(), listing->output.end(), pattern), end; m != end; ++m) {
        auto f = parse_bpf_instruction((*m)[1].str(), (*m)[2].str(), (*m)[3].str(), (*m)[4].str());
        ASSERT_TRUE(f);
        expected.emplace_back(f->code, f->jt, f->jf, f->k);
    }
    EXPECT_EQ(insns(result.program), expected);
}

}  // namespace
