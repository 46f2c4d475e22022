// Feeds arbitrary bytes to the reader of the kernel's link notifications as
// if they were one datagram. Besides the sanitizers' own findings it aborts
// when a result names more interfaces than the datagram can hold messages.
#include "helper/listener/iface_names.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto indexes = tarvi::link_notice_indexes(tarvi::Bytes(data, size));
    if (indexes && indexes->size() > size / NLMSG_LENGTH(sizeof(ifinfomsg))) std::abort();
    return 0;
}
