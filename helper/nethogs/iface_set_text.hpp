// The set of up interfaces as the "interfaces changed" message shows it:
// {"eth0", "wlan0"}, each name quoted, with the characters that cannot be
// seen shown by code point. A pure function of the set.
#pragma once

#include "helper/nethogs/ifaces.hpp"

#include <string>

namespace tarvi {

// The names in set order between braces, separated by ", ", each between
// double quotes: a double quote and a backslash get a backslash before them,
// tab, CR, LF and NUL are written \t, \r, \n and \0, other characters that do
// not print (controls, separators but the blank, format characters, private
// use, unassigned code points) and combining marks \u{X} with X the code
// point in lower-case hexadecimal, and every other character stands as it
// is. {} for no names. The names are valid UTF-8, as list_up_ifaces gives
// them.
std::string iface_set_text(const IfaceSet& set);

}  // namespace tarvi
