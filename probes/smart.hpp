// Disk health: one smartctl run per whole disk, reduced to a fixed record of
// identity, wear and error counters with warning texts and a verdict.
#pragma once

#include "probes/util.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvi {

inline constexpr std::chrono::seconds SMARTCTL_TIMEOUT{20};
// Bytes per NVMe data unit ("data_units_written" counts these).
inline constexpr uint64_t NVME_DATA_UNIT = 512000;
// Block devices with these name prefixes are never whole disks.
inline constexpr std::string_view NON_DISK_PREFIXES[] = {"loop", "zram", "ram", "dm-",
                                                         "nbd",  "md",   "sr",  "fd"};
inline constexpr const char* SMARTCTL = "smartctl";

// What an ATA attribute sets in the record.
enum class AtaAction {
    copy_raw,         // the raw value as it stands (null when the entry has none)
    wear_from_value,  // 100 - normalised value, once, while "wear_pct" is null
    sectors_written,  // raw x 512 bytes, when the raw value is an unsigned non-zero integer
};

struct AtaAttributeRule {
    int64_t id;
    std::string_view member;
    AtaAction action;
};

inline constexpr AtaAttributeRule ATA_ATTRIBUTE_RULES[] = {
    {5, "reallocated", AtaAction::copy_raw},
    {197, "pending", AtaAction::copy_raw},
    {177, "wear_pct", AtaAction::wear_from_value},
    {231, "wear_pct", AtaAction::wear_from_value},
    {233, "wear_pct", AtaAction::wear_from_value},
    {241, "written_bytes", AtaAction::sectors_written},
};

// How a health rule tests its member; only numbers (compared as doubles)
// and, for is_false, the boolean false ever match.
enum class HealthTest { is_false, at_least, below, non_zero };

struct HealthRule {
    std::string_view member;
    HealthTest test;
    double limit;
    std::string_view text;  // "{}" stands for the member's compact JSON text
};

inline constexpr HealthRule HEALTH_RULES[] = {
    {"passed", HealthTest::is_false, 0, "SMART self-assessment FAILED"},
    {"wear_pct", HealthTest::at_least, 90, "{}% of rated wear used"},
    {"spare_pct", HealthTest::below, 10, "spare blocks low ({}%)"},
    {"media_errors", HealthTest::non_zero, 0, "{} media errors"},
    {"reallocated", HealthTest::non_zero, 0, "{} reallocated sectors"},
    {"pending", HealthTest::non_zero, 0, "{} sectors pending reallocation"},
};

// False for the NON_DISK_PREFIXES; otherwise whether `block_dir`/name/device
// can be stat'ed (links followed).
bool is_whole_disk(std::string_view name, const std::filesystem::path& block_dir = SYS_BLOCK_DIR);

// The UTF-8 entry names of `block_dir` that are whole disks, sorted bytewise;
// empty when it cannot be listed.
std::vector<std::string> list_disks(const std::filesystem::path& block_dir = SYS_BLOCK_DIR);

// A copy of the value at the JSON Pointer, or null when it finds nothing.
json::value json_at(const json::value& value, std::string_view pointer);

// The "string" members (null where absent) of the elements that are objects
// with "severity" exactly "error", in order.
json::array smartctl_errors(const json::array& messages);

// The 16-member health record of one smartctl output object (anything but
// an object gives a record of nulls). Never fails:
// what the output lacks stays null. A written-bytes product past 2^64-1
// saturates at 2^64-1.
json::object disk_record(const json::value& output);

// The record of a disk that smartctl left alone in standby.
json::object standby_record(std::string_view name);

// Disk name to record for every whole disk under `machine.sys_block` whose
// SMARTCTL run gave a JSON object; none when the tool is not found in
// `machine`, or when its path is not UTF-8 and a whole disk exists. Runs the
// tool once per disk, one after another.
std::optional<json::object> smart_probe(const MachinePaths& machine = {});

// The value of "smart.json": {"ts": now, taken first, "disks": the probe's
// object or null}.
json::object smart_snapshot(const MachinePaths& machine = {});

}  // namespace tarvi
