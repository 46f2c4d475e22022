#include "probes/lanproto/dns.hpp"

#include "probes/lanproto/fields.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <boost/container/small_vector.hpp>

namespace tarvi {

using namespace detail;

namespace {

constexpr size_t DNS_HEADER_LEN = 12;
constexpr uint16_t DNS_TYPE_A = 1;
constexpr uint16_t DNS_TYPE_PTR = 12;
constexpr uint16_t DNS_TYPE_TXT = 16;
constexpr uint16_t DNS_TYPE_AAAA = 28;

// The character-strings of a TXT record's data; a length that runs past the
// data is cut at its end.
std::vector<std::string> txt_strings(Bytes rdata) {
    std::vector<std::string> strings;
    ByteReader r(rdata);
    while (const auto len = r.u8()) strings.push_back(lossy_text(r.take_at_most(*len)));
    return strings;
}

// Host names of one mDNS message, sorted; a message names few.
using HostNames = boost::container::small_vector<std::string_view, MDNS_MAX_NAMES>;

// Service types of one mDNS message, sorted; a message names few.
using ServiceTypes = boost::container::small_vector<std::string, MDNS_MAX_SERVICES>;

bool is_service_type(std::string_view name) {
    return name.starts_with('_') && name.find("._") != std::string_view::npos;
}

// The model text of the first TXT string "key=value" whose key is a model key
// and whose value is not empty, looking at the last TXT record of each owner,
// owners in byte order.
std::optional<std::string> mdns_model(const DnsMessage& m) {
    boost::container::small_vector<const DnsTxtRecord*, 4> records;
    for (const DnsTxtRecord& t : m.txt_records) records.push_back(&t);
    // Within an owner, the later record first: it is the one that counts.
    std::sort(records.begin(), records.end(), [](const DnsTxtRecord* a, const DnsTxtRecord* b) {
        return a->owner < b->owner || (a->owner == b->owner && a > b);
    });
    for (size_t i = 0; i < records.size(); ++i) {
        if (i > 0 && records[i]->owner == records[i - 1]->owner) continue;
        for (const std::string& s : records[i]->strings) {
            size_t eq = s.find('=');
            if (eq == std::string::npos || eq + 1 == s.size()) continue;
            std::string_view key = std::string_view(s).substr(0, eq);
            if (std::find(MDNS_MODEL_KEYS.begin(), MDNS_MODEL_KEYS.end(), key) != MDNS_MODEL_KEYS.end())
                return truncate_chars(std::string_view(s).substr(eq + 1), MDNS_MODEL_MAX_CHARS);
        }
    }
    return std::nullopt;
}

// The text of a name as read_dns_name reads it, on the stack, so that a name
// costs one allocation however many labels it has. It holds every name that
// function makes: under DNS_NAME_MAX_BYTES before the last label, then a dot
// and a label of at most 255 bytes, each of which lossy UTF-8 may turn into a
// 3-byte U+FFFD.
class NameText {
public:
    static constexpr size_t CAPACITY = DNS_NAME_MAX_BYTES + 3 * 255;

    // Adds a dot unless this is the first label, then the text of `label`:
    // as it is when it is ASCII, else lossy.
    void add_label(Bytes label) {
        if (!first_label_) put('.');
        first_label_ = false;
        const std::string_view text(reinterpret_cast<const char*>(label.data()), label.size());
        if (ascii_prefix_length(text) == text.size()) {  // most labels
            const size_t n = std::min(text.size(), room());
            std::copy_n(text.begin(), n, text_.begin() + size_);
            size_ += n;
            return;
        }
        const std::string lossy = lossy_text(label);
        const size_t m = std::min(lossy.size(), room());
        std::copy_n(lossy.begin(), m, text_.begin() + size_);
        size_ += m;
    }
    size_t size() const { return size_; }
    std::string text() const { return std::string(text_.data(), size_); }

private:
    size_t room() const { return CAPACITY - size_; }
    void put(char c) {
        if (room() > 0) text_[size_++] = c;
    }

    std::array<char, CAPACITY> text_;  // the first size_ bytes are the text
    size_t size_ = 0;
    bool first_label_ = true;
};

}  // namespace

DnsName read_dns_name(Bytes m, size_t offset) {
    const size_t n = m.size();
    if (offset >= n) return {"", offset};
    NameText name;
    std::optional<size_t> resume;  // just behind the first pointer
    unsigned pointers = 0;
    ByteReader r(m);  // one reader for the whole name: pointers move it
    r.seek(offset);
    for (;;) {
        const size_t p = r.offset();
        const auto b = r.u8();
        if (!b) return {name.text(), resume.value_or(p)};
        if (*b == 0) return {name.text(), resume.value_or(r.offset())};
        if (*b >= 0xC0) {
            const auto low = r.u8();
            if (!low) return {name.text(), n};
            const size_t target = size_t(*b & 0x3F) << 8 | *low;
            if (!resume) resume = r.offset();
            if (pointers == MAX_NAME_POINTERS || !r.seek(target) || r.remaining() == 0)
                return {name.text(), *resume};
            ++pointers;
            continue;
        }
        // Lengths 64 to 191 are read as lengths too.
        name.add_label(r.take_at_most(*b));
        const size_t label_end = p + 1 + size_t(*b);  // past the end when the label is cut
        if (label_end >= n || name.size() >= DNS_NAME_MAX_BYTES) return {name.text(), resume.value_or(label_end)};
    }
}

std::vector<std::string> DnsQuestions::head(size_t n) const {
    std::vector<std::string> first(names.begin(), names.begin() + std::min(n, names.size()));
    first.resize(std::min(n, size()));
    return first;
}

DnsMessage parse_dns_message(Bytes m) {
    DnsMessage msg;
    const auto header_bytes = ByteReader(m).take(DNS_HEADER_LEN);
    if (!header_bytes) return msg;
    ByteReader header(*header_bytes);
    header.skip(4);  // id and flags
    const uint16_t question_count = header.be16().value_or(0);
    const size_t record_count =
        size_t(header.be16().value_or(0)) + header.be16().value_or(0) + header.be16().value_or(0);

    size_t p = DNS_HEADER_LEN;
    for (size_t i = 0; i < question_count; ++i) {
        if (p >= m.size()) {  // this and every later question: empty names
            msg.questions.empty_tail = question_count - i;
            p += 4 * msg.questions.empty_tail;
            break;
        }
        DnsName q = read_dns_name(m, p);
        msg.questions.names.push_back(std::move(q.name));
        p = q.next + 4;  // type and class are not read
    }

    for (size_t i = 0; i < record_count; ++i) {
        DnsName owner = read_dns_name(m, p);
        ByteReader record(m);
        record.skip(owner.next);
        const auto type = record.be16();
        record.skip(6);  // class and time to live
        const auto rdlength = record.be16();
        const size_t data_at = record.offset();
        const auto rdata = rdlength ? record.take(*rdlength) : std::nullopt;
        if (!type || !rdata) break;
        p = record.offset();
        ByteReader data(*rdata);
        if (*type == DNS_TYPE_A && rdata->size() == 4) {
            if (const auto a = data.array<4>()) msg.addresses.emplace_back(std::move(owner.name), ipv4_text(*a));
        } else if (*type == DNS_TYPE_AAAA && rdata->size() == 16) {
            if (const auto a = data.array<16>()) msg.addresses.emplace_back(std::move(owner.name), ipv6_text(*a));
        } else if (*type == DNS_TYPE_PTR) {
            // The target may point anywhere in the message; RDLENGTH does not bound it.
            std::string target = read_dns_name(m, data_at).name;
            msg.ptr_records.emplace_back(std::move(owner.name), std::move(target));
        } else if (*type == DNS_TYPE_TXT) {
            msg.txt_records.push_back({std::move(owner.name), txt_strings(*rdata)});
        }
    }
    return msg;
}

json::object summarize_mdns(const DnsMessage& m, std::string_view src_ip) {
    // The host names are owner names cut short: views into `m`.
    HostNames names;
    for (const auto& [owner, address] : m.addresses) {
        if (address != src_ip) continue;
        std::string_view name = owner;
        if (name.ends_with(".local")) name.remove_suffix(6);
        names.push_back(name.substr(0, bounded_size(name)));
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    ServiceTypes services;
    for (const auto& [owner, target] : m.ptr_records) {
        if (is_service_type(owner) && !owner.starts_with("_services"))
            services.push_back(bounded(remove_local_domain(owner), MDNS_SERVICE_MAX_BYTES));
        if (is_service_type(target))
            services.push_back(bounded(remove_local_domain(target), MDNS_SERVICE_MAX_BYTES));
    }
    std::sort(services.begin(), services.end());
    services.erase(std::unique(services.begin(), services.end()), services.end());
    json::object d;
    d.reserve(MDNS_SUMMARY_MEMBERS);
    d["names"] = pick_host_names(names, MDNS_MAX_NAMES);
    json::array first_services;
    first_services.reserve(std::min(services.size(), MDNS_MAX_SERVICES));
    for (const std::string& s : services) {
        if (first_services.size() == MDNS_MAX_SERVICES) break;
        first_services.emplace_back(s);
    }
    d["services"] = std::move(first_services);
    if (auto model = mdns_model(m))
        d["model"] = std::move(*model);
    else
        d["model"] = nullptr;
    return d;
}

json::array pick_host_names(std::span<const std::string_view> names, size_t n) {
    json::array picked;
    picked.reserve(std::min(n, names.size()));
    for (std::string_view name : names) {
        if (picked.size() == n) break;
        if (name.empty() || name.ends_with(".arpa")) continue;
        picked.emplace_back(name);
    }
    return picked;
}

std::string remove_local_domain(std::string_view name) {
    constexpr std::string_view LOCAL = ".local";
    std::string out;
    for (size_t at = name.find(LOCAL); at != std::string_view::npos; at = name.find(LOCAL)) {
        out += name.substr(0, at);
        name.remove_prefix(at + LOCAL.size());
    }
    out += name;
    return out;
}

}  // namespace tarvi
