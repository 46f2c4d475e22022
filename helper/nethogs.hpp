// The nethogs module, per-application traffic: runs `nethogs` in trace mode
// on a reader thread of its own, folds its trace into per-process tables of
// sent and received totals, and restarts the tool when it ends or when the
// set of up interfaces changes; the main loop writes "net.json" from the
// latest table. One header per concern under helper/nethogs/: trace_line
// (one line of the trace), trace_fold (the tables the trace commits), ifaces
// (the up interfaces), iface_set_text (the set in the interface message) and
// supervisor (the reader thread, its shared state and "net.json"). Including
// this header includes them all.
#pragma once

#include "helper/nethogs/iface_set_text.hpp"
#include "helper/nethogs/ifaces.hpp"
#include "helper/nethogs/supervisor.hpp"
#include "helper/nethogs/trace_fold.hpp"
#include "helper/nethogs/trace_line.hpp"
