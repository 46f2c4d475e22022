#include "probes/lanproto/stp.hpp"

#include "probes/lanproto/fields.hpp"
#include "probes/util/addr.hpp"

#include <optional>
#include <string>

namespace tarvi {

using namespace detail;

namespace {

constexpr size_t STP_MIN_LEN = 38;
constexpr uint8_t LLC_SAP_STP = 0x42;

// "{priority}/{mac}" of the 8-byte bridge identifier at the reader.
std::optional<std::string> bridge_id(ByteReader& r) {
    const auto priority = r.be16();
    const auto mac = r.take(6);
    if (!priority || !mac) return std::nullopt;
    return std::to_string(*priority) + "/" + format_mac(*mac);
}

constexpr uint8_t STP_BPDU_TOPOLOGY_CHANGE = 0x80;  // BPDU type of a topology-change notice

}  // namespace

std::optional<json::object> decode_stp(Bytes d) {
    if (d.size() < STP_MIN_LEN) return std::nullopt;
    // Offsets count from the LLC header; the other fields are read as they
    // stand.
    ByteReader r(d);
    const auto dsap = r.u8(), ssap = r.u8();
    r.skip(3);  // LLC control, protocol identifier
    const auto version = r.u8();
    const auto bpdu_type = r.u8();
    r.skip(1);  // flags
    const auto root = bridge_id(r);
    const auto cost = r.be32();
    const auto bridge = bridge_id(r);
    const auto port = r.be16();
    if (dsap != LLC_SAP_STP || ssap != LLC_SAP_STP || !version || !root || !cost || !bridge || !port)
        return std::nullopt;
    // A topology-change notice is four bytes and names no root or bridge:
    // what follows it is padding, not a bridge's data.
    if (bpdu_type == STP_BPDU_TOPOLOGY_CHANGE) return std::nullopt;
    return json::object{
        {"version", unsigned_value(*version)},
        {"root", std::move(*root)},
        {"cost", unsigned_value(*cost)},
        {"bridge", std::move(*bridge)},
        {"port", unsigned_value(*port)},
    };
}

}  // namespace tarvi
