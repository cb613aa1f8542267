// A session that goes on with a live agent's conversation in a new Claude Code
// process: resumed, or forked (Claude Code's "Move to background and exit"
// forks the session into a background process with a new session id, and
// `claude attach` takes that one up, in the same process or in a new one
// that resumes it). The agent ended with the process that held it: the
// listener is gone with it, and the wrapper signs the psyche off once it
// sees the process gone. Nothing follows the conversation on a guess: the
// new session is told that the agent ended and how to take it up.
//
// The old session's transcript ends with a `continued-in` line naming the
// fork; the fork's transcript repeats the conversation, each copied line
// keeping the `session_id` it was written under (but it may be written only
// later). So both ends are read. Where neither tells at a fork's start, the
// session start leaves a note, `vellary/.forked/UUID` (empty), and the first
// prompt of that session takes it and looks again.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/fd.h"
#include "common/file.h"
#include "common/hook_io.h"
#include "common/id_validate.h"
#include "common/types.h"
#include "common/vellary/enumerate.h"
#include "common/vellary/home.h"
#include "common/vellary/liveness.h"
#include "vell/hooks.h"
#include "vell/perches.h"

namespace vell::hooks {
namespace {

namespace hook_io = common::hook_io;
namespace types = common::types;
namespace vellary = common::vellary;

// The end of a transcript read: the lines of the conversation just forked or
// resumed, however long the transcript has grown.
constexpr size_t TRANSCRIPT_TAIL_BYTES = 512 * 1024;
constexpr size_t MAX_SESSIONS = 16;

// The last `TRANSCRIPT_TAIL_BYTES` of the regular file at `file`, never
// through a link; nothing when it is anything else.
std::optional<std::string> read_tail(const std::string& file) {
  auto fd = common::fd::Fd::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 ||
      common::file::owned_regular(st) != common::file::Owned::Yes) {
    return std::nullopt;
  }
  auto size = static_cast<size_t>(st.st_size);
  size_t want = std::min(size, TRANSCRIPT_TAIL_BYTES);
  std::string out(want, '\0');
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd->get(), out.data() + got, want - got,
                        static_cast<off_t>(size - want + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

bool is_ended_live_self(const vellary::PerchEntry& e) {
  if (e.info.state != types::PerchState::Live) return false;
  if (!vellary::has_ready_marker(e.dir)) return true;
  return vellary::owner_liveness(e.info) == vellary::Liveness::SessionEnded;
}

}  // namespace

std::vector<std::string> transcript_session_ids(std::string_view text, std::string_view own) {
  constexpr std::string_view KEY = "\"session_id\":\"";
  std::vector<std::string> out;
  // From the end: the conversation just forked or resumed is the newest
  // one, however many others the transcript named before it.
  for (size_t at = text.rfind(KEY); at != std::string_view::npos && out.size() < MAX_SESSIONS;
       at = at == 0 ? std::string_view::npos : text.rfind(KEY, at - 1)) {
    auto value = text.substr(at + KEY.size(), 37);
    if (value.size() < 37 || value[36] != '"') continue;
    value.remove_suffix(1);
    if (!common::id_validate::is_uuid_shape(value) || value == own) continue;
    if (std::find(out.begin(), out.end(), value) != out.end()) continue;
    out.emplace_back(value);
  }
  return out;
}

std::optional<std::string> ended_agent_for(std::string_view session_id,
                                           std::string_view transcript_path, bool has_own_perch) {
  if (!common::id_validate::is_uuid_shape(session_id)) return std::nullopt;
  // A session that holds a perch of its own is told of that one.
  if (has_own_perch) return std::nullopt;
  std::vector<std::string> sessions{std::string(session_id)};
  if (!transcript_path.empty()) {
    if (auto tail = read_tail(std::string(transcript_path))) {
      for (auto& id : transcript_session_ids(*tail, session_id)) sessions.push_back(std::move(id));
    }
  }
  auto listing = vellary::list_perches();
  for (const auto& e : *listing) {
    if (std::find(sessions.begin(), sessions.end(), e.info.session_id) == sessions.end()) continue;
    if (is_ended_live_self(e) && common::id_validate::validate_id(e.id)) return e.id;
  }
  // The session moved away from says so at its end, before this one starts:
  // `{"type":"continued-in",…,"continuedInSessionId":"NEW"}`, in the same
  // folder of transcripts.
  if (transcript_path.empty()) return std::nullopt;
  std::string mark = "\"continuedInSessionId\":\"" + std::string(session_id) + "\"";
  auto folder = std::filesystem::path(std::string(transcript_path)).parent_path();
  for (const auto& e : *listing) {
    if (!common::id_validate::is_uuid_shape(e.info.session_id) || !is_ended_live_self(e)) continue;
    if (!common::id_validate::validate_id(e.id)) continue;
    auto tail = read_tail((folder / (e.info.session_id + ".jsonl")).string());
    if (tail && tail->find(mark) != std::string::npos) return e.id;
  }
  return std::nullopt;
}

namespace {

std::string text_or_empty(const hook_io::InputObject& input, const char* key) {
  auto value = hook_io::text_field(*input, key);
  return value && *value ? **value : std::string();
}

// Only where an agent has ended does a fork leave a note for its first prompt.
bool any_ended_live_self() {
  auto listing = vellary::list_perches();
  return std::any_of(listing->begin(), listing->end(), is_ended_live_self);
}

std::filesystem::path fork_note(std::string_view session_id) {
  return vellary::vellary_dir() / ".forked" / std::string(session_id);
}

}  // namespace

std::optional<std::string> ended_agent_of(const hook_io::InputObject& input, bool has_own_perch) {
  if (!input || hooks::is_agent_mode(*input)) return std::nullopt;
  std::string source = text_or_empty(input, "source");
  if (source != "resume" && source != "fork") return std::nullopt;
  std::string session = text_or_empty(input, "session_id");
  if (!common::id_validate::is_uuid_shape(session)) return std::nullopt;
  auto ended = ended_agent_for(session, text_or_empty(input, "transcript_path"), has_own_perch);
  if (ended) {
    // Told now, not again at the first prompt.
    (void)::unlink(fork_note(session).c_str());
  } else if (source == "fork" && any_ended_live_self() && !has_own_perch) {
    std::error_code ec;
    std::filesystem::create_directories(fork_note(session).parent_path(), ec);
    (void)common::fd::Fd::open(fork_note(session), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                               0600);
  }
  return ended;
}

std::optional<std::string> take_fork_note(std::string_view session, std::string_view input) {
  if (!common::id_validate::is_uuid_shape(session)) return std::nullopt;
  // Taken by whoever removes it: the note is looked at once.
  if (::unlink(fork_note(session).c_str()) != 0) return std::nullopt;
  auto object = hook_io::parse_input_object(input);
  if (!object || hooks::is_agent_mode(*object)) return std::nullopt;
  return ended_agent_for(session, text_or_empty(object, "transcript_path"),
                         vell::perches::find_perch_by_parent_pid().has_value());
}

std::string ended_agent_block(std::string_view id) {
  std::string name(id);
  return "<vell-agent-ended id=\"" + name + "\">\n"
         "This conversation was the session of live agent \"" + name +
         "\", which ended with the Claude Code process that held it (this session goes on in a "
         "new process: moved to the background, attached, resumed or forked). Its listener "
         "stopped and its psyche signs off with the context saved; messages sent to \"" + name +
         "\" wait for it.\n"
         "You are not \"" + name + "\" in this session: do not run its listener or its commands "
         "here. Where this session came back with `claude attach` in auto mode, Claude Code refuses "
         "every call that needs approval without asking anyone, /zek:live's too: the user first "
         "leaves auto mode with shift+Tab (manual and accept-edits mode ask before each call). To "
         "take the agent up again, run /zek:live " + name + "\n"
         "</vell-agent-ended>";
}

}  // namespace vell::hooks
