// The library's shared helpers, one header per concern under probes/util/:
// text (UTF-8, White_Space, lines, numbers), json_text (writer, tool-JSON
// reader), files (reads, pids, descriptors), clock (wall and monotonic
// clocks, the sleep), snapshot (run directory, write_json), safe_path
// (directories reached by a path no other user can change), tools (find,
// spawn, time-limited runs), threads (internal failures, detached threads,
// poisonable locks), addr (IPv4/IPv6 texts), procs (the per-process metrics
// of "procs.json") and machine (where the probes meet the machine: file
// trees, tool search, run directory).
// Including this header includes them all.
#pragma once

#include "probes/util/addr.hpp"
#include "probes/util/clock.hpp"
#include "probes/util/files.hpp"
#include "probes/util/json_text.hpp"
#include "probes/util/machine.hpp"
#include "probes/util/procs.hpp"
#include "probes/util/safe_path.hpp"
#include "probes/util/snapshot.hpp"
#include "probes/util/text.hpp"
#include "probes/util/threads.hpp"
#include "probes/util/tools.hpp"
