#include "probes/smart.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>

namespace tarvi {

namespace {

const json::value* find_at(const json::value& value, std::string_view pointer) {
    std::error_code ec;
    return value.find_pointer(pointer, ec);
}

constexpr uint64_t ATA_SECTOR_BYTES = 512;
// smartctl's exit-status bit for "device open failed or in a low-power mode".
constexpr int32_t SMARTCTL_OPEN_FAILED_BIT = 2;

// Any JSON number as a double (integers rounded to the nearest one).
std::optional<double> number_of(const json::value& v) {
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    if (v.is_double()) return v.get_double();
    return std::nullopt;
}

// A non-negative integer.
std::optional<uint64_t> unsigned_of(const json::value& v) {
    if (v.is_uint64()) return v.get_uint64();
    if (v.is_int64() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
    return std::nullopt;
}

// An integer that fits signed 64-bit.
std::optional<int64_t> signed_of(const json::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64() && v.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(v.get_uint64());
    return std::nullopt;
}

// Wear used from a normalised "value" that counts down from 100: 100 - v,
// 0 above 100 and for floats or integers past the signed range. Worked in
// unsigned arithmetic, so even the most negative v gives its exact result.
uint64_t wear_from_value(const json::value& v) {
    auto n = signed_of(v);
    if (!n || *n > 100) return 0;
    return uint64_t{100} - static_cast<uint64_t>(*n);
}

void apply_ata_rule(json::object& record, const AtaAttributeRule& rule, const json::value& entry) {
    json::value raw = json_at(entry, "/raw/value");
    switch (rule.action) {
    case AtaAction::copy_raw:
        record[rule.member] = std::move(raw);
        break;
    case AtaAction::wear_from_value: {
        if (!record[rule.member].is_null()) break;
        const json::value* value = entry.as_object().if_contains("value");
        if (value && value->is_number()) record[rule.member] = wear_from_value(*value);
        break;
    }
    case AtaAction::sectors_written:
        if (auto n = unsigned_of(raw); n && *n != 0)
            record[rule.member] = saturating_mul(*n, ATA_SECTOR_BYTES);
        break;
    }
}

bool rule_matches(const HealthRule& rule, const json::value& v) {
    if (rule.test == HealthTest::is_false) return v.is_bool() && !v.get_bool();
    auto n = number_of(v);
    if (!n) return false;
    switch (rule.test) {
    case HealthTest::at_least: return *n >= rule.limit;
    case HealthTest::below: return *n < rule.limit;
    case HealthTest::non_zero: return *n != 0;
    case HealthTest::is_false: break;
    }
    return false;
}

std::string warning_text(std::string_view text, const json::value& v) {
    std::string out(text);
    if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, json_text(v));
    return out;
}

}  // namespace

bool is_whole_disk(std::string_view name, const std::filesystem::path& block_dir) {
    for (std::string_view prefix : NON_DISK_PREFIXES)
        if (name.starts_with(prefix)) return false;
    // The name is text in "{block_dir}/{name}/device": a leading '/' must
    // not replace the directory, and a NUL byte names no file at all.
    if (name.find('\0') != std::string_view::npos) return false;
    const std::string device = block_dir.native() + "/" + std::string(name) + "/device";
    struct stat st;
    return ::stat(device.c_str(), &st) == 0;
}

std::vector<std::string> list_disks(const std::filesystem::path& block_dir) {
    std::vector<std::string> disks;
    std::error_code ec;
    std::filesystem::directory_iterator it(block_dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().native();
        if (is_valid_utf8(name) && is_whole_disk(name, block_dir)) disks.push_back(std::move(name));
    }
    std::sort(disks.begin(), disks.end());
    return disks;
}

json::value json_at(const json::value& value, std::string_view pointer) {
    const json::value* found = find_at(value, pointer);
    return found ? *found : json::value();
}

json::array smartctl_errors(const json::array& messages) {
    json::array errors;
    for (const json::value& message : messages) {
        const json::object* m = message.if_object();
        if (!m) continue;
        const json::value* severity = m->if_contains("severity");
        if (!severity || !severity->is_string() || severity->get_string() != "error") continue;
        const json::value* text = m->if_contains("string");
        errors.push_back(text ? *text : json::value());
    }
    return errors;
}

json::object disk_record(const json::value& output) {
        json::object record;
    record["device"] = json_at(output, "/device/name");
    record["model"] = json_at(output, "/model_name");
    record["serial"] = json_at(output, "/serial_number");
    record["passed"] = json_at(output, "/smart_status/passed");
    record["hours"] = json_at(output, "/power_on_time/hours");
    record["temp"] = json_at(output, "/temperature/current");
    for (const char* member : {"wear_pct", "spare_pct", "media_errors", "reallocated", "pending",
                               "unsafe_shutdowns", "written_bytes"})
        record[member] = nullptr;
    const json::value* messages = find_at(output, "/smartctl/messages");
    record["messages"] = messages && messages->is_array() ? smartctl_errors(messages->get_array()) : json::array();

    // NVMe disks report wear and counters in their health log.
    const json::object* top = output.if_object();
    if (const json::value* log = top ? top->if_contains("nvme_smart_health_information_log") : nullptr;
        log && log->is_object()) {
        record["wear_pct"] = json_at(*log, "/percentage_used");
        record["spare_pct"] = json_at(*log, "/available_spare");
        record["media_errors"] = json_at(*log, "/media_errors");
        record["unsafe_shutdowns"] = json_at(*log, "/unsafe_shutdowns");
        uint64_t units = unsigned_of(json_at(*log, "/data_units_written")).value_or(0);
        record["written_bytes"] = saturating_mul(units, NVME_DATA_UNIT);
    }

    // ATA disks report them as attributes; later entries of one id win,
    // except for wear, which the first qualifying entry sets.
    if (const json::value* table = find_at(output, "/ata_smart_attributes/table"); table && table->is_array()) {
        for (const json::value& entry : table->get_array()) {
            const json::object* e = entry.if_object();
            const json::value* id_value = e ? e->if_contains("id") : nullptr;
            std::optional<int64_t> id = id_value ? signed_of(*id_value) : std::nullopt;
            if (!id) continue;
            for (const AtaAttributeRule& rule : ATA_ATTRIBUTE_RULES)
                if (rule.id == *id) apply_ata_rule(record, rule, entry);
        }
    }

    json::array warnings;
    for (const HealthRule& rule : HEALTH_RULES) {
        const json::value& v = record.at(rule.member);
        if (rule_matches(rule, v)) warnings.emplace_back(warning_text(rule.text, v));
    }
    const json::value& passed = record.at("passed");
    std::string_view health = passed.is_bool() && !passed.get_bool() ? "failing"
                              : !warnings.empty()                    ? "warning"
                              : passed.is_bool()                     ? "good"
                                                                     : "unknown";
    record["warnings"] = std::move(warnings);
    record["health"] = health;
    return record;
}

json::object standby_record(std::string_view name) {
    json::object record;
    record["device"] = "/dev/" + std::string(name);
    record["health"] = "unknown";
    record["warnings"] = json::array();
    record["standby"] = true;
    return record;
}

std::optional<json::object> smart_probe(const MachinePaths& machine) {
    std::optional<std::filesystem::path> found = find_tool(SMARTCTL, machine);
    if (!found) return std::nullopt;
    json::object disks;
    for (const std::string& name : list_disks(machine.sys_block)) {
        std::string device = "/dev/" + name;
        const std::string& program = found->native();
        if (!is_valid_utf8(program)) return std::nullopt;
        std::optional<ToolOutput> run =
            run_tool(program, {"-j", "-a", "-n", "standby", device}, SMARTCTL_TIMEOUT, machine);
        if (!run) continue;
        const std::optional<json::value> output = parse_tool_json(run->output);
        if (!output || !output->is_object() || output->get_object().empty()) continue;
        const json::value& parsed = *output;
        bool standby = (run->exit_code & SMARTCTL_OPEN_FAILED_BIT) != 0 &&
                       !parsed.get_object().contains("smart_status");
        disks[name] = standby ? json::value(standby_record(name)) : json::value(disk_record(parsed));
    }
    return disks;
}

json::object smart_snapshot(const MachinePaths& machine) {
    json::object snapshot;
    snapshot["ts"] = json_float(now_secs());
    std::optional<json::object> disks = smart_probe(machine);
    snapshot["disks"] = disks ? json::value(std::move(*disks)) : json::value();
    return snapshot;
}

}  // namespace tarvi
