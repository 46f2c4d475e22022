// DNS messages as mDNS and LLMNR carry them: names with compression, the
// questions and records a LAN table uses, and the mDNS summary. Pure
// functions of their arguments; none fails.
#pragma once

#include "probes/lanproto/bytes.hpp"
#include "probes/util.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace tarvi {

inline constexpr size_t LLMNR_MAX_QUESTIONS = 3;
inline constexpr unsigned MAX_NAME_POINTERS = 19;  // a 20th pointer ends the name
// A name ends with the label that brings its text to this many bytes or more.
// No name of a well-formed message comes near it (at most 255 bytes on the
// wire); it stops compression loops from turning one frame into megabytes.
inline constexpr size_t DNS_NAME_MAX_BYTES = 1024;
inline constexpr size_t MDNS_MAX_NAMES = 5;
inline constexpr size_t MDNS_MAX_SERVICES = 12;
// A service type is kept up to the longest that DNS-SD allows (".local"
// removed): a subtype label, "._sub.", the service name (an underscore and at
// most 15 characters), then "._tcp" or "._udp", as in
// "_printer._sub._http._tcp".
inline constexpr size_t DNS_LABEL_MAX_BYTES = 63;
inline constexpr size_t DNS_SD_SERVICE_NAME_MAX_BYTES = 1 + 15;
inline constexpr size_t MDNS_SERVICE_MAX_BYTES = DNS_LABEL_MAX_BYTES + std::string_view("._sub.").size() +
                                                 DNS_SD_SERVICE_NAME_MAX_BYTES + std::string_view("._tcp").size();
inline constexpr size_t MDNS_MODEL_MAX_CHARS = 60;
// Members of the mDNS detail: "names", "services", "model" and the sender's "ip".
inline constexpr size_t MDNS_SUMMARY_MEMBERS = 4;
// TXT keys that name a device's model; none ranks before another.
inline constexpr std::array<std::string_view, 4> MDNS_MODEL_KEYS = {"model", "md", "ty", "fn"};

// Records of one kind in a DNS message. A message carries few of each kind:
// the first ones are kept inline, so that a small message costs no heap
// block for its lists.
inline constexpr size_t DNS_INLINE_RECORDS = 2;
template <class T>
using DnsRecords = boost::container::small_vector<T, DNS_INLINE_RECORDS>;

// The question names of a DNS message: one per question the header counts,
// in message order. A header may claim up to 65535 questions with nothing
// behind it; the questions that start at or past the end of the message have
// the empty name and are kept as a count, not as strings.
struct DnsQuestions {
    std::vector<std::string> names;  // the questions that start within the message
    size_t empty_tail = 0;           // the empty-named questions after them

    size_t size() const { return names.size() + empty_tail; }
    std::string_view operator[](size_t i) const { return i < names.size() ? names[i] : std::string_view(); }
    // The first min(n, size()) names.
    std::vector<std::string> head(size_t n) const;
};

// One TXT record: its owner and its character-strings.
struct DnsTxtRecord {
    std::string owner;
    std::vector<std::string> strings;
};

// What one DNS message (mDNS or LLMNR) says: question names, PTR records,
// A and AAAA addresses and TXT records, each kind in message order (flat, so
// that a small message costs no node per owner). Names
// are lossy-UTF-8 labels joined with '.', without a final dot.
struct DnsMessage {
    DnsQuestions questions;
    DnsRecords<std::pair<std::string, std::string>> ptr_records;  // (owner, target)
    DnsRecords<std::pair<std::string, std::string>> addresses;    // (owner, A/AAAA text)
    DnsRecords<DnsTxtRecord> txt_records;                         // every TXT; an owner's last one counts
};

// Parses a DNS message; never fails. Under 12 bytes it is empty; the record
// walk stops at the first record whose fixed part or data does not fit.
DnsMessage parse_dns_message(Bytes message);

struct DnsName {
    std::string name;
    size_t next = 0;  // where reading goes on after the name
};

// Reads the name at `offset`, following at most MAX_NAME_POINTERS compression
// pointers and ending at DNS_NAME_MAX_BYTES; labels cut by the end of the
// message are kept cut. After a pointer, `next` is the offset just behind the
// first one (unless its second byte is missing: then the message length).
DnsName read_dns_name(Bytes message, size_t offset);

// {"names", "services", "model"} of an mDNS message: the host names whose A or
// AAAA records carry `src_ip`, the announced service types and a model text;
// each name cut to LAN_TEXT_MAX_BYTES and each service type to
// MDNS_SERVICE_MAX_BYTES, at a character boundary, a control character
// counted as its escape in "lan.json".
json::object summarize_mdns(const DnsMessage& message, std::string_view src_ip);

// The first `n` of `names` (ascending, without repeats) that are not empty
// and do not end in ".arpa".
json::array pick_host_names(std::span<const std::string_view> names, size_t n);

// `name` with every ".local" removed, found left to right in one pass.
std::string remove_local_domain(std::string_view name);

}  // namespace tarvi
