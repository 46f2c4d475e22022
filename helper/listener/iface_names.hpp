// The names of the interfaces frames arrive on, by interface index: each is
// asked of the kernel (SIOCGIFNAME) when its index is first seen and kept
// until the kernel's link notifications (rtnetlink), read before frames are
// handled, mention that interface (renamed, changed, gone, its index taken
// by another). Used by the listener thread alone.
#pragma once

#include "probes/lanproto/bytes.hpp"
#include "probes/util.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvi {

// Bytes of one read of link notifications; a longer datagram counts as lost
// notifications.
inline constexpr size_t LINK_NOTICE_BUFFER_SIZE = 32768;

struct IfaceNames {
    int ask_fd = -1;      // the socket SIOCGIFNAME is asked on
    UniqueFd notices;     // subscribed to link notifications; closed when there are none
    std::unordered_map<int, std::string> names;  // by index; only while `notices` is open
    std::string asked;    // without notices: the latest name asked
    std::vector<uint8_t> buffer;                 // LINK_NOTICE_BUFFER_SIZE bytes for reading notices
};

// Subscribes to the kernel's link notifications before any name is asked;
// when that is refused, every lookup asks the kernel. `ask_fd` is any open
// socket of the network namespace whose interfaces are named.
IfaceNames open_iface_names(int ask_fd);

// Reads the notifications that arrived since the last call (one receive when
// none did) and forgets the name of every interface they mention; forgets
// every name when notifications were lost. When the notifications cannot be
// read any longer, it gives them up: every lookup asks the kernel from then.
void refresh_iface_names(IfaceNames& names);

// The name interface `index` has, as lossy UTF-8 text: as kept since the
// last refresh, else asked of the kernel (one system call); none when no
// interface has that index. The view is valid until the next call.
std::optional<std::string_view> iface_name(IfaceNames& names, int index);

// The interface index of every link message (RTM_NEWLINK, RTM_DELLINK) in
// one datagram of rtnetlink messages, in order; other messages are skipped.
// None when a message does not fit the datagram, or a link message is too
// short to name its interface.
std::optional<std::vector<int>> link_notice_indexes(Bytes datagram);

}  // namespace tarvi
