#include "probes/lanproto/ra.hpp"

#include "probes/lanproto/fields.hpp"
#include "probes/util/addr.hpp"

#include <string>

namespace tarvi {

using namespace detail;

namespace {

constexpr size_t RA_OPTIONS_OFFSET = 16;
constexpr uint8_t RA_OPT_PREFIX_INFO = 3;

}  // namespace

void decode_router_advert(Bytes q, std::string router, Observation& obs) {
    ByteReader head(q);
    head.skip(6);  // type, code, checksum, hop limit, flags
    const auto lifetime = head.be16();
    json::array prefixes;
    ByteReader options(q);
    if (options.skip(RA_OPTIONS_OFFSET)) {
        while (options.remaining() >= 2) {
            ByteReader option = options;
            const auto type = option.u8();
            const auto len8 = option.u8();
            if (!type || !len8 || *len8 == 0) break;
            // A prefix information option: type, length, prefix length,
            // flags, two lifetimes and a reserved word, then the prefix.
            const auto prefix_len = option.u8();
            option.skip(13);
            const auto prefix = option.array<16>();
            if (*len8 >= 4 && *type == RA_OPT_PREFIX_INFO && prefix_len && prefix &&
                prefixes.size() < RA_MAX_PREFIXES)
                prefixes.emplace_back(ipv6_text(*prefix) + "/" + std::to_string(*prefix_len));
            if (!options.skip(8 * size_t(*len8))) break;
        }
    }
    obs.proto = "IPv6 RA";
    obs.detail = json::object{
        {"router", std::move(router)},
        {"mac", mac_text(obs.sender).view()},
        {"prefixes", std::move(prefixes)},
        {"lifetime", lifetime ? unsigned_value(*lifetime) : json::value(nullptr)},
    };
}

}  // namespace tarvi
