// What the LAN tests compare in "lan.json": times replaced by 0 once checked.
#pragma once

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace tarvi::lan_json {

namespace json = boost::json;

// Every "last" and "ts" in `v` must be a number not before `since`; each is
// replaced by 0 so that whole texts can be compared.
inline void settle_times(json::value& v, double since) {
    if (json::object* o = v.if_object()) {
        for (auto& member : *o) {
            if (member.key() == "last" || member.key() == "ts") {
                ASSERT_TRUE(member.value().is_double()) << member.key();
                EXPECT_GE(member.value().get_double(), since);
                member.value() = 0;
            } else {
                settle_times(member.value(), since);
            }
        }
    } else if (json::array* a = v.if_array()) {
        for (auto& item : *a) settle_times(item, since);
    }
}

}  // namespace tarvi::lan_json
