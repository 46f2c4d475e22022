// The listener module: the LAN table behind "lan.json" and the listener
// thread that fills it from a raw packet socket.
#pragma once

#include "helper/listener/lan_table.hpp"
#include "helper/listener/receiver.hpp"
