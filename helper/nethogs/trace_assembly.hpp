// The tables of a `nethogs` trace: lines in, the table to publish out. Keeps
// no clock and does no input or output; first arguments come from the
// lookup and the list it is given.
//
// `nethogs` prints a process's first argument raw, so a name may hold line
// feeds, and with them whole trace lines and "Refreshing:" lines of its own.
// Every well-formed trace line is a row and every refresh line commits the
// rows before it, except lines shown to be part of a name: when a line ends
// the record of a live process whose first argument holds line feeds, and
// the lines before it match that argument line by line, those lines lose
// what they did (their rows are taken back, their commits undone and their
// blocks read on as one) and the record stands as one row. A line that is
// the record of a process named as a whole by it is a row, even when it
// begins with "Refreshing:".
//
// A commit is held until no name can still reach back over it: it is
// published once none of the names in flight (a live process's first
// argument whose lines match the latest lines and the unfinished one) starts
// at or before its refresh line. A first argument too long to match whole
// (over NETHOGS_MAX_LINE bytes) could reach back over anything: while one
// lives, nothing is published, and its record takes back everything held.
#pragma once

#include "helper/nethogs/trace_line.hpp"
#include "probes/util/json_text.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvi {

// A process's first argument as the trace shows it: the bytes of its
// command line up to the first NUL, each CR before a LF dropped.
struct FirstArgument {
    std::string text;
    bool cut = false;  // longer than NETHOGS_MAX_LINE bytes: `text` is its start
};

// The first argument of a live process; none when the process is gone or the
// argument is empty.
using FirstArgumentLookup = std::function<std::optional<FirstArgument>(int64_t pid)>;

class TraceAssembly {
public:
    explicit TraceAssembly(FirstArgumentLookup lookup);

    // One line of the trace, without its line feed and the CR before it. The
    // lookup is asked at most once per process id per block.
    void take(std::string_view line);

    // A commit waits to be published.
    bool holds_commit() const;

    // The table of the latest commit that no name in flight can reach back
    // over, once; none when there is none. `partial` is the unfinished line
    // read so far; `live_names` are the first arguments of the processes
    // alive now that hold a line feed or are cut (others are passed over).
    std::optional<json::object> take_publishable(std::string_view partial,
                                                  std::span<const FirstArgument> live_names);

private:
    // The rows of one block that a record may still take back, in line order,
    // after those it no longer can.
    struct Row {
        uint64_t first_line;  // the record's first line
        TraceLine line;
    };
    struct Block {
        json::object settled;
        std::vector<Row> recent;
    };
    struct Commit {
        uint64_t line;  // the refresh line
        Block block;
    };
    struct Record {
        uint64_t first_line;
        std::optional<TraceLine> row;  // none when the name holds a tab
    };
    enum class Kind { plain, record, carrier_too_long };

    Kind classify(std::string_view line, uint64_t index, Record& record);
    const std::optional<FirstArgument>& name_of(int64_t pid);
    void undo_from(uint64_t first_line);
    void drop_held();
    void remember(std::string_view line);
    std::optional<uint64_t> in_flight_from(std::string_view name, std::string_view text, size_t partial_start) const;

    FirstArgumentLookup lookup_;
    std::unordered_map<int64_t, std::optional<FirstArgument>> names_;  // this block's lookups
    uint64_t next_line_ = 0;
    std::deque<std::string> history_;  // the latest lines, see remember()
    size_t history_bytes_ = 0;
    Block pending_;                          // the block being read
    std::deque<Commit> commits_;             // held, refresh line still in the history
    std::optional<Commit> settled_commit_;   // held, out of reach of every name that can be matched
};

}  // namespace tarvi
