#pragma once

// Processes as the system shows them, ours or not: the table and the words
// of each process from /proc, whether one still runs (and is still the one a
// record named), the running executable, and a pidfd that pins one process
// so that a signal through it can reach no other.
//
// A process not our child is signalled only through a pidfd opened before
// the check that it is ours (`signal_if_ours`: this store's, running what
// we mean to end), never as 0, 1 or ourselves. Our own children are killed
// by `common::process::Child`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/fd.h"

namespace common::proc {

// The one reader of a process id written as text: /proc's own entries, a
// pid file, a listener's card, a variable set for a child. ASCII digits
// only, no sign, blank or base prefix; `range` and `width` say which of
// them a caller takes.
enum class PidRange {
  Any,         // every 32-bit id, 0 and 1 among them: an id to look up
  Signalable,  // 2 to INT_MAX: kill() reads 0 and negative ids as groups, 1 is init
};
enum class PidWidth {
  Kernel,  // ten digits at most, as the kernel writes an id
  Padded,  // leading zeros without end
};
[[nodiscard]]
std::optional<uint32_t> parse_pid(std::string_view text, PidRange range, PidWidth width);

// One row of the process table: parent id and the names the process goes by
// (its short name and the base name of its argv[0]: Claude Code may show as
// `node` with a `claude` title).
struct ProcessRow {
  uint32_t parent = 0;
  std::vector<std::string> names;
};
using ProcessTable = std::map<uint32_t, ProcessRow>;

// The ids of the processes /proc lists.
std::vector<uint32_t> process_ids();
// The live process table, read from /proc.
ProcessTable process_table();
// The Claude Code process this process runs under: the first ancestor within
// ten steps whose name holds "claude" in any case, else the immediate parent.
[[nodiscard]]
std::optional<uint32_t> get_parent_pid();
[[nodiscard]]
std::optional<uint32_t> find_claude_ancestor(const ProcessTable& table, uint32_t self);
// Whether the process goes by a name holding "claude" in any case (see
// `ProcessRow`); false when it cannot be read.
bool is_claude_code(uint32_t pid);
// Whether `ancestor` started `pid`, or started a process that did, within
// a few generations; false for `pid` itself and when /proc cannot tell.
bool descends_from(uint32_t pid, uint32_t ancestor);
// Whether a process with this id exists and is not a zombie. Pid 0 and ids
// beyond the positive pid range are never alive.
bool is_process_alive(uint32_t pid);
// The argument words of a running process (its /proc/PID/cmdline).
[[nodiscard]]
std::optional<std::vector<std::string>> process_argv(uint32_t pid);
// The session id of a process (from /proc/PID/stat).
[[nodiscard]]
std::optional<uint32_t> session_of(uint32_t pid);

// A pidfd: it names one process for as long as it is held, so a signal
// through it can reach no other process that takes the id later, and it
// turns readable once that process ends. It starts invalid, closes on
// destruction and moves.
class Pidfd {
 public:
  Pidfd() = default;
  // A pidfd that pins `pid` (close-on-exec by the kernel's own choice);
  // invalid, with errno set, when there is no such process.
  [[nodiscard]]
  static Pidfd open(uint32_t pid);

  int get() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  explicit operator bool() const { return valid(); }
  // Sends `sig` through it; false, with errno set, when it was not sent.
  bool signal(int sig) const;

 private:
  explicit Pidfd(int fd) : fd_(fd) {}
  fd::Fd fd_;
};

// A pidfd of process `pid` (not necessarily ours), readable once it ends,
// to watch it; invalid for 0, 1, ids above INT_MAX, a process that is gone,
// or a kernel without pidfds.
Pidfd watch_process(uint32_t pid);
// What one of our processes is there for, told by its argument words
// (argv[0] first): the poll of a perch, the wrapper of an agent, ...
using Command = std::function<bool(const std::vector<std::string>& argv)>;
// Whether `pid` is one of this store's processes doing `what`: not 0, 1 or
// our own id, running (no zombie), `what` accepts its words, it runs as our
// user (real and effective), and its store is ours. Its store is resolved
// from the environment it was started with, by our own rules
// (`env::zek_home_in`, its uid standing in for ours), and counted the same
// folder only by device and inode. Anything that cannot be read says no.
bool is_ours(uint32_t pid, const Command& what);
// Sends `sig` to `pid` only when `is_ours` accepts it, holding a pidfd from
// before the check to the send so that an id recycled in between is never
// hit. True when the signal was sent.
bool signal_if_ours(uint32_t pid, int sig, const Command& what);

// When the process started, in clock ticks since boot (/proc/PID/stat field
// 22): with the id, it names one process of this boot. Nothing when gone.
[[nodiscard]]
std::optional<uint64_t> process_start_time(uint32_t pid);
// /proc/sys/kernel/random/boot_id, or nothing when unreadable.
[[nodiscard]]
std::optional<std::string> current_boot_id();
// The inode of our pid namespace (/proc/self/ns/pid), or nothing.
[[nodiscard]]
std::optional<uint64_t> own_pid_namespace();
// Whether /proc is the one of our pid namespace, so that the ids we go by
// name there the processes they name for us. Without --mount-proc, a new
// pid namespace still sees the /proc of its parent's: pid 2 there is
// another process (`kthreadd`) than our pid 2.
bool proc_is_our_namespaces();

// A process as a record names it: its id, and what it recorded to tell the
// process apart from a later one with the same id.
struct RecordedProcess {
  uint32_t pid = 0;
  std::optional<uint64_t> start;
  std::optional<std::string> boot_id;
  std::optional<uint64_t> pid_ns;
  bool operator==(const RecordedProcess&) const = default;
  // Spelled out: libc++ 16's optional has no three-way comparison.
  bool operator<(const RecordedProcess& o) const {
    return std::tie(pid, start, boot_id, pid_ns) < std::tie(o.pid, o.start, o.boot_id, o.pid_ns);
  }
};
// What has become of the process a record names.
enum class Presence {
  Runs,   // it runs, and as far as the record tells it is the same process
  Ended,  // gone, or its id now names another process
  // Pid 1, as counted in its namespace, recorded without its start: init,
  // which took over a recorder whose parent had ended. It names nobody that
  // could end (Claude Code as the first process of a container has its
  // start recorded, and is judged like any other).
  Untold,
};
// Another boot means ended. An id counted in another pid namespace is
// looked up there (a process of that namespace whose innermost id it is)
// and is ended when none is seen from here. Without a start time only the
// id is tested.
Presence presence(const RecordedProcess& p);
inline bool is_recorded_process_alive(const RecordedProcess& p) {
  return presence(p) == Presence::Runs;
}

// The running executable, from /proc/self/exe; nothing when it cannot be
// read.
[[nodiscard]]
std::optional<std::filesystem::path> running_executable();
// The running executable to start copies of ourselves with: " (deleted)"
// dropped when it was replaced in place, "vell" when it cannot be read.
std::filesystem::path current_exe();

}  // namespace common::proc
