// Parses arbitrary bytes as JSON the way the disk probe reads smartctl
// output and builds the health record of whatever value results. The record
// must always hold its 16 members in order, and its warnings and verdict
// must agree with each other.
#include "fuzz/fuzz_check.hpp"
#include "probes/smart.hpp"

#include <cstdint>

namespace {

using namespace tarvi;

bool is_text(const json::value& value, std::string_view text) {
    return value.is_string() && value.get_string() == text;
}

constexpr std::string_view RECORD_MEMBERS[] = {
    "device",      "model",   "serial",           "passed",        "hours",    "temp",
    "wear_pct",    "spare_pct", "media_errors",   "reallocated",   "pending",  "unsafe_shutdowns",
    "written_bytes", "messages", "warnings",      "health",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::optional<json::value> parsed =
        parse_tool_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const json::value& output = *parsed;

    const json::object record = disk_record(output);
    FUZZ_CHECK(record.size() == std::size(RECORD_MEMBERS));
    size_t i = 0;
    for (const auto& member : record) FUZZ_CHECK(member.key() == RECORD_MEMBERS[i++]);

    const json::value& written = record.at("written_bytes");
    FUZZ_CHECK(written.is_null() || written.is_uint64());
    FUZZ_CHECK(record.at("messages").is_array());
    const json::array& warnings = record.at("warnings").as_array();
    FUZZ_CHECK(warnings.size() <= std::size(HEALTH_RULES));
    for (const json::value& warning : warnings) fuzz::check_text(warning);

    const json::value& passed = record.at("passed");
    const bool failed = passed.is_bool() && !passed.get_bool();
    const json::value& health = record.at("health");
    if (failed) {
        FUZZ_CHECK(is_text(health, "failing"));
        FUZZ_CHECK(!warnings.empty() && is_text(warnings.front(), "SMART self-assessment FAILED"));
    } else if (!warnings.empty()) {
        FUZZ_CHECK(is_text(health, "warning"));
    } else {
        FUZZ_CHECK(is_text(health, passed.is_bool() ? "good" : "unknown"));
    }
    if (!output.is_object()) {
        for (const auto& member : record)
            if (member.key() != "messages" && member.key() != "warnings" && member.key() != "health")
                FUZZ_CHECK(member.value().is_null());
    }
    fuzz::check_written(record);
    return 0;
}
