#include "probes/smart.hpp"
#include "tests/daemon_harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tarvi {
namespace {

namespace fs = std::filesystem;

json::value parse(std::string_view text) { return json::parse(text); }

json::value fixture(const std::string& name) {
    auto text = read_file(fs::path(TARVI_FIXTURES) / "smart" / name);
    EXPECT_TRUE(text) << name;
    return parse(text.value_or("null"));
}

std::string member_text(const json::object& record, std::string_view member) {
    const json::value* v = record.if_contains(member);
    return v ? json_text(*v) : "<absent>";
}

// ---- records of whole outputs ----

TEST(DiskRecord, NvmeOutputGivesHealthLogFigures) {
    EXPECT_EQ(json_text(disk_record(fixture("nvme.json"))),
              R"({"device":"/dev/nvme0n1","model":"Samsung SSD 980 PRO 1TB","serial":"S5GXNF0R123456A",)"
              R"("passed":true,"hours":4321,"temp":38,"wear_pct":3,"spare_pct":100,"media_errors":0,)"
              R"("reallocated":null,"pending":null,"unsafe_shutdowns":42,"written_bytes":12009875968000,)"
              R"("messages":[],"warnings":[],"health":"good"})");
}

TEST(DiskRecord, AtaOutputGivesAttributeFiguresAndErrorMessages) {
    EXPECT_EQ(json_text(disk_record(fixture("ata.json"))),
              R"({"device":"/dev/sda","model":"Samsung SSD 860 EVO 500GB","serial":"S3Z1NB0K654321X",)"
              R"("passed":true,"hours":12345,"temp":31,"wear_pct":3,"spare_pct":null,"media_errors":null,)"
              R"("reallocated":8,"pending":2,"unsafe_shutdowns":null,"written_bytes":6320987597312,)"
              R"("messages":["Read SMART Self-test Log failed: scsi error aborted command"],)"
              R"("warnings":["8 reallocated sectors","2 sectors pending reallocation"],"health":"warning"})");
}

TEST(DiskRecord, EmptyOutputGivesNullsAndUnknown) {
    EXPECT_EQ(json_text(disk_record(json::object())),
              R"({"device":null,"model":null,"serial":null,"passed":null,"hours":null,"temp":null,)"
              R"("wear_pct":null,"spare_pct":null,"media_errors":null,"reallocated":null,"pending":null,)"
              R"("unsafe_shutdowns":null,"written_bytes":null,"messages":[],"warnings":[],"health":"unknown"})");
}

TEST(DiskRecord, IdentityMembersAreCopiedWhateverTheirKind) {
    json::object r = disk_record(parse(
        R"({"device":{"name":[1,{"a":2}]},"model_name":-7,"serial_number":1e300,)"
        R"("power_on_time":{"hours":18446744073709551615},"temperature":{"current":36.5}})"));
    EXPECT_EQ(member_text(r, "device"), R"([1,{"a":2}])");
    EXPECT_EQ(member_text(r, "model"), "-7");
    EXPECT_EQ(member_text(r, "serial"), "1e300");
    EXPECT_EQ(member_text(r, "hours"), "18446744073709551615");
    EXPECT_EQ(member_text(r, "temp"), "36.5");
}

TEST(StandbyRecord, NamesTheDevicePathAndHasNoVerdict) {
    EXPECT_EQ(json_text(standby_record("sda")),
              R"({"device":"/dev/sda","health":"unknown","warnings":[],"standby":true})");
}

// ---- wear and counter rules ----

struct MemberCase {
    const char* name;
    const char* output;
    const char* member;
    const char* expected;
};

class MemberRule : public ::testing::TestWithParam<MemberCase> {};

TEST_P(MemberRule, SetsMember) {
    const MemberCase& c = GetParam();
    EXPECT_EQ(member_text(disk_record(parse(c.output)), c.member), c.expected) << c.output;
}

const MemberCase MEMBER_CASES[] = {
    {"WearFrom177", R"({"ata_smart_attributes":{"table":[{"id":177,"value":95}]}})", "wear_pct", "5"},
    {"WearFrom231", R"({"ata_smart_attributes":{"table":[{"id":231,"value":40}]}})", "wear_pct", "60"},
    {"WearFrom233", R"({"ata_smart_attributes":{"table":[{"id":233,"value":100}]}})", "wear_pct", "0"},
    {"WearValueAbove100IsZero", R"({"ata_smart_attributes":{"table":[{"id":177,"value":120}]}})", "wear_pct",
     "0"},
    {"WearFloatValueIsZero", R"({"ata_smart_attributes":{"table":[{"id":177,"value":95.5}]}})", "wear_pct", "0"},
    {"WearNegativeValueCountsUp", R"({"ata_smart_attributes":{"table":[{"id":177,"value":-5}]}})", "wear_pct",
     "105"},
    {"WearMostNegativeValueIsExact",
     R"({"ata_smart_attributes":{"table":[{"id":177,"value":-9223372036854775808}]}})", "wear_pct",
     "9223372036854775908"},
    {"WearUnsignedPastSignedRangeIsZero",
     R"({"ata_smart_attributes":{"table":[{"id":177,"value":9223372036854775808}]}})", "wear_pct", "0"},
    {"FirstQualifyingWearEntryWins",
     R"({"ata_smart_attributes":{"table":[{"id":177,"value":95},{"id":231,"value":50}]}})", "wear_pct", "5"},
    {"WearEntryWithoutNumberIsPassedOver",
     R"({"ata_smart_attributes":{"table":[{"id":177},{"id":233,"value":"9"},{"id":231,"value":80}]}})",
     "wear_pct", "20"},
    {"NvmeWearIsNotOverwritten",
     R"({"nvme_smart_health_information_log":{"percentage_used":7},)"
     R"("ata_smart_attributes":{"table":[{"id":177,"value":50}]}})",
     "wear_pct", "7"},
    {"NvmeLogWithoutWearLeavesItToAttributes",
     R"({"nvme_smart_health_information_log":{},"ata_smart_attributes":{"table":[{"id":177,"value":60}]}})",
     "wear_pct", "40"},
    {"NoWearSourceLeavesNull", R"({"ata_smart_attributes":{"table":[{"id":9,"value":60}]}})", "wear_pct", "null"},
    {"ReallocatedIsRawCopied", R"({"ata_smart_attributes":{"table":[{"id":5,"raw":{"value":3.5}}]}})",
     "reallocated", "3.5"},
    {"LaterReallocatedEntryOverwrites",
     R"({"ata_smart_attributes":{"table":[{"id":5,"raw":{"value":3}},{"id":5,"raw":{"value":4}}]}})",
     "reallocated", "4"},
    {"ReallocatedWithoutRawIsNull", R"({"ata_smart_attributes":{"table":[{"id":5,"raw":{"value":3}},{"id":5}]}})",
     "reallocated", "null"},
    {"PendingIsRawCopied", R"({"ata_smart_attributes":{"table":[{"id":197,"raw":{"value":12}}]}})", "pending",
     "12"},
    {"IdThatIsNotAnIntegerIsSkipped",
     R"({"ata_smart_attributes":{"table":[{"id":"5","raw":{"value":3}},{"id":5.0,"raw":{"value":4}},7]}})",
     "reallocated", "null"},
    {"Attribute241CountsSectors", R"({"ata_smart_attributes":{"table":[{"id":241,"raw":{"value":2000}}]}})",
     "written_bytes", "1024000"},
    {"Attribute241ZeroLeavesNull", R"({"ata_smart_attributes":{"table":[{"id":241,"raw":{"value":0}}]}})",
     "written_bytes", "null"},
    {"Attribute241NegativeLeavesNull", R"({"ata_smart_attributes":{"table":[{"id":241,"raw":{"value":-2}}]}})",
     "written_bytes", "null"},
    {"Attribute241ReplacesNvmeFigure",
     R"({"nvme_smart_health_information_log":{"data_units_written":1000},)"
     R"("ata_smart_attributes":{"table":[{"id":241,"raw":{"value":2000}}]}})",
     "written_bytes", "1024000"},
    {"Attribute241ZeroKeepsNvmeFigure",
     R"({"nvme_smart_health_information_log":{"data_units_written":1000},)"
     R"("ata_smart_attributes":{"table":[{"id":241,"raw":{"value":0}}]}})",
     "written_bytes", "512000000"},
    {"Attribute241OverflowSaturates",
     R"({"ata_smart_attributes":{"table":[{"id":241,"raw":{"value":36028797018963968}}]}})", "written_bytes",
     "18446744073709551615"},
    {"NvmeDataUnitsCountHalfMegabytes", R"({"nvme_smart_health_information_log":{"data_units_written":1000}})",
     "written_bytes", "512000000"},
    {"NvmeLogWithoutDataUnitsGivesZero", R"({"nvme_smart_health_information_log":{}})", "written_bytes", "0"},
    {"NvmeNegativeDataUnitsGiveZero", R"({"nvme_smart_health_information_log":{"data_units_written":-1}})",
     "written_bytes", "0"},
    {"NvmeFloatDataUnitsGiveZero", R"({"nvme_smart_health_information_log":{"data_units_written":1000.0}})",
     "written_bytes", "0"},
    {"NvmeDataUnitsOverflowSaturates",
     R"({"nvme_smart_health_information_log":{"data_units_written":36028797018964}})", "written_bytes",
     "18446744073709551615"},
    {"NvmeLogThatIsNotAnObjectIsIgnored", R"({"nvme_smart_health_information_log":[1]})", "written_bytes",
     "null"},
    {"NvmeCountersAreCopied",
     R"({"nvme_smart_health_information_log":{"available_spare":"x","media_errors":-1,"unsafe_shutdowns":2.5}})",
     "unsafe_shutdowns", "2.5"},
    {"NvmeMissingCounterIsNull", R"({"nvme_smart_health_information_log":{"media_errors":1}})", "spare_pct",
     "null"},
    {"AttributeTableThatIsNotAnArrayIsIgnored", R"({"ata_smart_attributes":{"table":{"id":5}}})", "reallocated",
     "null"},
};

INSTANTIATE_TEST_SUITE_P(Rules, MemberRule, ::testing::ValuesIn(MEMBER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- warnings and verdict ----

struct HealthCase {
    const char* name;
    const char* output;
    const char* warnings;
    const char* health;
};

class HealthVerdict : public ::testing::TestWithParam<HealthCase> {};

TEST_P(HealthVerdict, GivesWarningsAndVerdict) {
    const HealthCase& c = GetParam();
    json::object r = disk_record(parse(c.output));
    EXPECT_EQ(member_text(r, "warnings"), c.warnings) << c.output;
    EXPECT_EQ(json_text(r.at("health")), "\"" + std::string(c.health) + "\"") << c.output;
}

#define LOG(members) R"({"nvme_smart_health_information_log":{)" members "}}"
#define PASSED_LOG(passed, members) \
    R"({"smart_status":{"passed":)" passed R"(},"nvme_smart_health_information_log":{)" members "}}"

const HealthCase HEALTH_CASES[] = {
    {"WearAt90Warns", LOG(R"("percentage_used":90)"), R"(["90% of rated wear used"])", "warning"},
    {"WearAt89IsQuiet", LOG(R"("percentage_used":89)"), "[]", "unknown"},
    {"FloatWearKeepsItsForm", LOG(R"("percentage_used":90.0)"), R"(["90.0% of rated wear used"])", "warning"},
    {"FloatWearJustBelowIsQuiet", LOG(R"("percentage_used":89.99)"), "[]", "unknown"},
    {"SpareAt10IsQuiet", LOG(R"("available_spare":10)"), "[]", "unknown"},
    {"SpareAt9Warns", LOG(R"("available_spare":9)"), R"x(["spare blocks low (9%)"])x", "warning"},
    {"FloatSpareWarns", LOG(R"("available_spare":9.5)"), R"x(["spare blocks low (9.5%)"])x", "warning"},
    {"NegativeSpareWarns", LOG(R"("available_spare":-1)"), R"x(["spare blocks low (-1%)"])x", "warning"},
    {"MediaErrorsWarn", LOG(R"("media_errors":3)"), R"(["3 media errors"])", "warning"},
    {"FloatMediaErrorsKeepTheirForm", LOG(R"("media_errors":3.0)"), R"(["3.0 media errors"])", "warning"},
    {"ZeroMediaErrorsAreQuiet", LOG(R"("media_errors":0)"), "[]", "unknown"},
    {"FloatZeroMediaErrorsAreQuiet", LOG(R"("media_errors":0.0)"), "[]", "unknown"},
    {"TextMediaErrorsAreQuiet", LOG(R"("media_errors":"3")"), "[]", "unknown"},
    {"HugeMediaErrorsWarn", LOG(R"("media_errors":18446744073709551615)"),
     R"(["18446744073709551615 media errors"])", "warning"},
    {"ReallocatedWarns", R"({"ata_smart_attributes":{"table":[{"id":5,"raw":{"value":8}}]}})",
     R"(["8 reallocated sectors"])", "warning"},
    {"PendingWarns", R"({"ata_smart_attributes":{"table":[{"id":197,"raw":{"value":2}}]}})",
     R"(["2 sectors pending reallocation"])", "warning"},
    {"HighWearFromAttributeWarns", R"({"ata_smart_attributes":{"table":[{"id":177,"value":5}]}})",
     R"(["95% of rated wear used"])", "warning"},
    {"FailedComesFirstAndDecides", PASSED_LOG("false", R"("media_errors":3,"available_spare":1)"),
     R"x(["SMART self-assessment FAILED","spare blocks low (1%)","3 media errors"])x", "failing"},
    {"FailedAloneIsFailing", R"({"smart_status":{"passed":false}})", R"(["SMART self-assessment FAILED"])",
     "failing"},
    {"PassedWithoutWarningsIsGood", R"({"smart_status":{"passed":true}})", "[]", "good"},
    {"PassedWithWarningIsWarning", PASSED_LOG("true", R"("percentage_used":100)"),
     R"(["100% of rated wear used"])", "warning"},
    {"PassedAsTextIsUnknown", R"({"smart_status":{"passed":"false"}})", "[]", "unknown"},
    {"AllRulesInOrder",
     R"({"smart_status":{"passed":false},"nvme_smart_health_information_log":{"percentage_used":99,)"
     R"("available_spare":0,"media_errors":1},"ata_smart_attributes":{"table":[)"
     R"({"id":197,"raw":{"value":6}},{"id":5,"raw":{"value":4}}]}})",
     R"x(["SMART self-assessment FAILED","99% of rated wear used","spare blocks low (0%)","1 media errors",)x"
     R"("4 reallocated sectors","6 sectors pending reallocation"])",
     "failing"},
};

#undef LOG
#undef PASSED_LOG

INSTANTIATE_TEST_SUITE_P(Rules, HealthVerdict, ::testing::ValuesIn(HEALTH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- messages ----

TEST(SmartctlErrors, KeepsOnlyExactErrorSeverityInOrder) {
    json::value messages = parse(
        R"([{"severity":"warning","string":"w"},{"severity":"Error","string":"E"},{"string":"e1","severity":"error"},)"
        R"({"severity":"error"},5,"error",{"severity":["error"],"string":"x"},{"severity":"error","string":{"n":1}}])");
    EXPECT_EQ(json_text(smartctl_errors(messages.get_array())), R"(["e1",null,{"n":1}])");
}

TEST(SmartctlErrors, MessagesThatAreNotAnArrayGiveNone) {
    json::object r = disk_record(parse(R"({"smartctl":{"messages":{"severity":"error","string":"e"}}})"));
    EXPECT_EQ(member_text(r, "messages"), "[]");
}

TEST(JsonAt, FollowsPointerOrGivesNull) {
    json::value v = parse(R"({"a":{"b/c":[10,{"~d":true}]}})");
    EXPECT_EQ(json_text(json_at(v, "/a/b~1c/1/~0d")), "true");
    EXPECT_EQ(json_text(json_at(v, "/a/b~1c/0")), "10");
    EXPECT_EQ(json_text(json_at(v, "/a/b~1c/2")), "null");
    EXPECT_EQ(json_text(json_at(v, "/a/x")), "null");
    EXPECT_EQ(json_text(json_at(v, "/a/b~1c/0/deeper")), "null");
    EXPECT_EQ(json_text(json_at(parse("7"), "/a")), "null");
}

// ---- the machine: block devices and smartctl runs ----

using harness::TempDir;

void write_text(const fs::path& path, std::string_view text, fs::perms perms = fs::perms::owner_read |
                                                                                 fs::perms::owner_write) {
    harness::write_text(path, text);
    fs::permissions(path, perms);
}

// A block directory of disks with "device" entries, non-disks and a few
// that lack a usable "device".
void make_block_dir(const fs::path& block, std::initializer_list<std::string_view> disks) {
    fs::create_directories(block / "devices" / "real");
    for (std::string_view name : disks) fs::create_directories(block / name / "device");
}

TEST(ListDisks, KeepsWholeDisksSortedByBytes) {
    TempDir tmp;
    fs::path block = tmp.path / "block";
    make_block_dir(block, {"sdb", "sda", "mmcblk0", "loop0", "loop7", "zram0", "ram1", "dm-3", "nbd0", "md127",
                           "md0", "sr0", "fd0", "Vda"});
    fs::create_directories(block / "nvme0n1");
    fs::create_directory_symlink("../devices/real", block / "nvme0n1" / "device");
    fs::create_directories(block / "sdc");  // no device entry
    fs::create_directories(block / "sdd");
    fs::create_directory_symlink("../devices/gone", block / "sdd" / "device");
    fs::create_directories(block / "sd\xff");
    fs::create_directories(block / "sd\xff" / "device");

    std::vector<std::string> expected = {"Vda", "mmcblk0", "nvme0n1", "sda", "sdb"};
    EXPECT_EQ(list_disks(block), expected);
    EXPECT_TRUE(is_whole_disk("sda", block));
    EXPECT_FALSE(is_whole_disk("md127", block));
    EXPECT_FALSE(is_whole_disk("sdc", block));
    EXPECT_FALSE(is_whole_disk("sdd", block));
}

TEST(IsWholeDisk, NameStaysInsideTheBlockDirectory) {
    TempDir tmp;
    const fs::path block = tmp.path / "block", elsewhere = tmp.path / "elsewhere";
    make_block_dir(block, {"sda"});
    fs::create_directories(elsewhere / "device");
    const struct {
        std::string name;
        bool whole;
    } cases[] = {
        {"sda", true},
        {elsewhere.string(), false},            // an absolute name is no entry of the block directory
        {"../elsewhere", true},                 // a relative one stays relative to it
        {std::string("sda\0x", 5), false},      // no file has a NUL byte in its name
        {std::string("sda\0", 4), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_whole_disk(c.name, block), c.whole) << c.name;
}

TEST(ListDisks, UnlistableDirectoryGivesNone) {
    TempDir tmp;
    EXPECT_TRUE(list_disks(tmp.path / "missing").empty());
}

// A fake smartctl first on PATH: it logs its arguments and answers per
// device path.
constexpr const char* FAKE_SMARTCTL = R"(#!/bin/sh
printf '%s|' "$@" >> "$(dirname "$0")/args.log"
echo >> "$(dirname "$0")/args.log"
case "$5" in
/dev/sda) echo '{"device":{"name":"/dev/sda"},"smart_status":{"passed":true}}' ;;
/dev/sdb) exec sleep 60 ;;
/dev/sdc) echo '[{"device":{"name":"/dev/sdc"}}]' ;;
/dev/sdd) echo '{}' ;;
/dev/sde) echo 'Smartctl open device: /dev/sde failed' ;;
/dev/sdf) echo '{"device":{"name":"/dev/sdf"}}'; exit 2 ;;
/dev/sdg) echo '{"smart_status":{"passed":false}}'; exit 2 ;;
/dev/sdh) echo '{"a":1} {"b":2}' ;;
/dev/sdi) printf '{"model_name":"x"}'; exit 4 ;;
esac
)";

class FakeSmartctl : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path block, bin;
    MachinePaths machine;  // the block tree and the fake tool alone

    void SetUp() override {
        ASSERT_FALSE(tmp.path.empty());
        block = tmp.path / "block";
        bin = tmp.path / "bin";
        fs::create_directories(bin);
        write_text(bin / "smartctl", FAKE_SMARTCTL, fs::perms::owner_all);
        machine.sys_block = block;
        machine.tool_dirs = {bin};
    }

    std::string args_log() { return read_file(bin / "args.log").value_or(""); }
};

TEST_F(FakeSmartctl, OutputThatIsNotANonEmptyObjectIsSkipped) {
    make_block_dir(block, {"sda", "sdc", "sdd", "sde", "sdh", "sdz", "loop0"});
    auto disks = smart_probe(machine);
    ASSERT_TRUE(disks);
    EXPECT_EQ(json_text(*disks), R"({"sda":{"device":"/dev/sda","model":null,"serial":null,"passed":true,)"
                                 R"("hours":null,"temp":null,"wear_pct":null,"spare_pct":null,"media_errors":null,)"
                                 R"("reallocated":null,"pending":null,"unsafe_shutdowns":null,)"
                                 R"("written_bytes":null,"messages":[],"warnings":[],"health":"good"}})");
    EXPECT_EQ(args_log(), "-j|-a|-n|standby|/dev/sda|\n-j|-a|-n|standby|/dev/sdc|\n-j|-a|-n|standby|/dev/sdd|\n"
                          "-j|-a|-n|standby|/dev/sde|\n-j|-a|-n|standby|/dev/sdh|\n-j|-a|-n|standby|/dev/sdz|\n");
}

TEST_F(FakeSmartctl, OpenFailedBitWithoutStatusGivesStandbyRecord) {
    make_block_dir(block, {"sdf", "sdg", "sdi"});
    auto disks = smart_probe(machine);
    ASSERT_TRUE(disks);
    EXPECT_EQ(member_text(*disks, "sdf"), R"({"device":"/dev/sdf","health":"unknown","warnings":[],"standby":true})");
    ASSERT_TRUE(disks->contains("sdg"));
    EXPECT_EQ(member_text(disks->at("sdg").as_object(), "health"), "\"failing\"");
    ASSERT_TRUE(disks->contains("sdi"));
    EXPECT_EQ(member_text(disks->at("sdi").as_object(), "model"), "\"x\"");
}

TEST_F(FakeSmartctl, DiskPastTheTimeOutIsAbsentAndOthersPresent) {
    make_block_dir(block, {"sda", "sdb", "sdf"});
    auto disks = smart_probe(machine);
    ASSERT_TRUE(disks);
    EXPECT_TRUE(disks->contains("sda"));
    EXPECT_FALSE(disks->contains("sdb"));
    EXPECT_TRUE(disks->contains("sdf"));
    EXPECT_EQ(disks->size(), 2u);
}

TEST_F(FakeSmartctl, NoWholeDiskGivesEmptyObject) {
    make_block_dir(block, {"loop0", "sr0"});
    EXPECT_EQ(json_text(smart_snapshot(machine).at("disks")), "{}");
    EXPECT_EQ(args_log(), "");
}

TEST_F(FakeSmartctl, MissingToolGivesNullDisks) {
    make_block_dir(block, {"sda"});
    machine.tool_dirs = std::vector<fs::path>{};  // no tool directory at all
    json::object snapshot = smart_snapshot(machine);
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot.begin()->key(), "ts");
    EXPECT_TRUE(snapshot.at("ts").is_double());
    EXPECT_GT(snapshot.at("ts").get_double(), 0.0);
    EXPECT_TRUE(snapshot.at("disks").is_null());
    EXPECT_EQ(args_log(), "");
}

TEST_F(FakeSmartctl, ToolPathThatIsNotUtf8GivesNullDisksOnlyWithADisk) {
    fs::path odd = tmp.path / "bin\xff";
    fs::create_directories(odd);
    write_text(odd / "smartctl", FAKE_SMARTCTL, fs::perms::owner_all);
    machine.tool_dirs = {odd};
    make_block_dir(block, {"loop0"});
    EXPECT_EQ(json_text(smart_snapshot(machine).at("disks")), "{}");
    make_block_dir(block, {"sda"});
    EXPECT_TRUE(smart_snapshot(machine).at("disks").is_null());
}

// The real smartctl on this machine, whatever disks it has.
TEST(RealSmartctl, SnapshotIsWrittenAndParses) {
    if (!find_tool("smartctl")) GTEST_SKIP() << "smartctl is not installed";
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    write_json("smart.json", smart_snapshot(), MachinePaths{.run_dir = tmp.path});

    auto text = read_file(tmp.path / "smart.json");
    ASSERT_TRUE(text);
    std::error_code ec;
    json::value file = json::parse(*text, ec);
    ASSERT_FALSE(ec) << *text;
    ASSERT_TRUE(file.is_object());
    EXPECT_TRUE(file.at("ts").is_double());
    ASSERT_TRUE(file.at("disks").is_object()) << *text;
    std::vector<std::string> disks = list_disks();
    for (const auto& [name, record] : file.at("disks").as_object()) {
        EXPECT_NE(std::find(disks.begin(), disks.end(), std::string(name)), disks.end()) << name;
        EXPECT_TRUE(record.as_object().contains("health")) << name;
    }
}

// The daemon's first pass starts the disk-health writer thread, which writes
// a record for every whole disk of this machine; the exit path removes it.
TEST(Daemon, WritesSmartJsonInItsFirstPass) {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const fs::path run = tmp.path / "run", bin = tmp.path / "bin";
    fs::create_directories(bin);
    write_text(bin / "smartctl", "#!/bin/sh\necho '{\"device\":{\"name\":\"'\"$5\"'\"},\"smart_status\":{\"passed\":true}}'\n",
               fs::perms::owner_all);
    const std::string path = harness::path_with(bin);

    harness::Daemon daemon(run, {{"PATH", path}});
    ASSERT_TRUE(daemon.started());
    const std::optional<std::string> text = daemon.wait_for_file("smart.json", std::chrono::seconds(60));
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_FALSE(fs::exists(run / "smart.json"));

    ASSERT_TRUE(text) << "no smart.json within 60 s";
    json::value file = parse(*text);
    ASSERT_EQ(file.as_object().size(), 2u);
    EXPECT_TRUE(file.at("ts").is_double());
    std::vector<std::string> keys;
    for (const auto& [name, record] : file.at("disks").as_object()) {
        keys.emplace_back(name);
        EXPECT_EQ(json_text(record.at("device")), "\"/dev/" + std::string(name) + "\"");
        EXPECT_EQ(json_text(record.at("health")), "\"good\"");
    }
    EXPECT_EQ(keys, list_disks());
}

}  // namespace
}  // namespace tarvi
