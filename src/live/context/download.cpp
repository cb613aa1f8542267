// The download payload: an agent's stored context brought into a session.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/console.h"
#include "common/file.h"
#include "common/id_validate.h"
#include "common/slice.h"
#include "common/vellary/history_repo_names.h"
#include "common/vellary/home.h"
#include "live/context.h"
#include "vell/perches.h"

namespace live::context {

namespace git = common::git;

const std::string_view DRIFT_DIRECTIVE =
    "<!-- ATTENTION SELF: this project has advanced since your last commune/signoff.\n"
    "Compare <psyche-stamp/> against <current/> above.\n"
    "Fire AskUserQuestion with:\n"
    "  header: \"Project drift\"\n"
    "  question: \"This project has advanced since my involvement. Should I catch up?\"\n"
    "  multiSelect: true\n"
    "  options:\n"
    "    - \"Observe new commits\"\n"
    "    - \"Skip for now\"\n"
    "    - \"Don't ask again\"\n"
    "NOTE: \"Peek at peer contexts\" option is NOT YET AVAILABLE in v1.8 Phase 23 and MUST NOT "
    "be offered.\n"
    "-->\n";

namespace {

// A stamp from another project is not drift, whatever else differs. Within one project a change of
// branch, head or machine alone is enough, so the same commit seen from a second machine counts.
bool drifted(const git::Stamp& stored, const git::Stamp& current) {
  return stored.project == current.project &&
         (stored.branch != current.branch || stored.head_sha != current.head_sha ||
          stored.machine != current.machine);
}

std::string current_line(const git::Stamp& current, uint64_t since, uint64_t unpulled) {
  return "<current" + git::event_attrs(current) + " commits_since=\"" + std::to_string(since) +
         "\" commits_unpulled=\"" + std::to_string(unpulled) + "\"/>\n";
}

}  // namespace

// Builds the payload in a fixed order, since the drift directive speaks of the two stamp lines
// "above" it. The current line is added in every case, so the text is never empty by then, and
// `stored_context` alone tells whether anything stored was found.
std::optional<std::string> download_payload(std::string_view self_id) {
  if (!common::id_validate::validate_id(self_id)) return std::nullopt;
  std::string payload;
  bool stored_context = false;

  if (auto memformat = read_utf8_file(memformat_path(self_id))) {
    payload += "<memformat>\n" + *memformat + "</memformat>\n\n";
    stored_context = true;
  }

  auto context_file = live_context_path(self_id);
  std::optional<git::Stamp> stored = parse_yaml_frontmatter(context_file);
  if (stored) payload += "<psyche-stamp" + git::event_attrs(*stored) + "/>\n";

  git::Stamp current = git::stamp();
  uint64_t since = 0;
  // Stays 0 when no head was stored and also when git cannot count, so a 0 in the payload does not
  // prove that nothing has changed. The directive therefore depends on comparing stamps, not on
  // this number.
  if (stored && stored->head_sha) since = git::commits_since_cwd(*stored->head_sha).value_or(0);
  uint64_t unpulled = git::commits_unpulled_cwd().value_or(0);
  payload += current_line(current, since, unpulled);

  if (stored && drifted(*stored, current) && !is_suppressed(self_id, current.project)) {
    payload += DRIFT_DIRECTIVE;
  }

  // Read apart from the stamp above: a malformed head block yields no stamp line, yet the body is
  // still shown.
  if (auto body = read_utf8_file(context_file)) {
    payload += strip_frontmatter(*body);
    stored_context = true;
  }

  auto repos = common::vellary::derive_current_repo_names();
  // Only the first of the repository names is looked up. A context kept under one of the others is
  // not shown.
  if (!repos.empty()) {
    if (auto project = read_utf8_file(project_context_path(repos.front(), self_id))) {
      payload += "<project-context-resolved name=\"" + repos.front() + "\"/>\n" + *project;
      stored_context = true;
    }
  }

  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // Must come after the body was read. The call also appends the pending sections to
  // `live_context.md`, so a later read would bring them into the payload twice. It deletes the
  // drop files it has stored, which makes a download more than a read. A pending section alone is
  // enough for an answer.
  if (!ec && append_pending_sections(payload, cwd, self_id)) stored_context = true;

  if (!stored_context) return std::nullopt;
  return payload;
}

std::optional<std::string> download_payload_for_injection(std::string_view self_id) {
  // Injected context goes with a session start, which writes nothing on
  // standard error.
  common::git::silence_stamp_warning();
  auto payload = download_payload(self_id);
  if (!payload) return std::nullopt;
  return strip_pulse_log(*payload);
}

namespace {

// A kept payload's name: 12 hexadecimal digits of its FNV-1a hash. Not a
// guard against forgery (the folder is the user's own): it tells one
// payload from another, and a kept file whose text no longer has its name
// is refused as changed.
constexpr size_t NAME_DIGITS = 12;
// The newest payloads kept per agent: a download or session start keeps
// one, and a reader of an older one may still be between its parts.
constexpr size_t KEPT_MOST = 4;
constexpr std::string_view KEPT_SUFFIX = ".download";

// Keeps the low 48 bits of the 64-bit hash. For the text "a" the hash is af63dc4c8601ec8c and the
// name dc4c8601ec8c. Equal texts get equal names, so keeping the same payload again rewrites one
// file.
std::string name_of(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  // Unsigned, because a signed char above 127 would be sign-extended and change the upper bits of
  // the hash as well.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string name(NAME_DIGITS, '0');
  // Fills the name from its last digit to its first, one digit for each four bits, so small values
  // keep their leading zeros.
  for (size_t i = NAME_DIGITS; i-- > 0; hash >>= 4) name[i] = DIGITS[hash & 0xf];
  return name;
}

// The name becomes part of a file name. Twelve characters of 0-9 and a-f leave no room for a slash
// or a dot, so it cannot point outside the status folder.
bool is_payload_name(std::string_view name) {
  return name.size() == NAME_DIGITS && name.find_first_not_of("0123456789abcdef") == name.npos;
}

// The agent's kept payloads beyond the newest KEPT_MOST, `keep` spared.
void remove_older(std::string_view self_id, const std::filesystem::path& keep) {
  namespace fs = std::filesystem;
  // The dot belongs to the prefix so that agent "a" does not match the files of agent "ab".
  std::string prefix = std::string(self_id) + ".";
  std::vector<std::pair<fs::file_time_type, fs::path>> kept;
  std::error_code ec;
  for (fs::directory_iterator it(common::vellary::status_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(KEPT_SUFFIX)) continue;
    std::string_view middle(name);
    // In "a.download" the prefix and the suffix share the dot, so the length 10 - 2 - 9 wraps to a
    // huge number. `substr` cuts that at the end of the name and gives "download", which is no
    // payload name, and the file is skipped below.
    middle = middle.substr(prefix.size(), middle.size() - prefix.size() - KEPT_SUFFIX.size());
    if (!is_payload_name(middle) || it->path() == keep) continue;
    std::error_code time_ec;
    auto time = fs::last_write_time(it->path(), time_ec);
    // A file whose time cannot be read sorts as the oldest and so goes first.
    kept.emplace_back(time_ec ? fs::file_time_type::min() : time, it->path());
  }
  // `keep` is not in the list, so three others and the new one make the four allowed.
  if (kept.size() < KEPT_MOST) return;
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a > b; });
  // The list is newest first and `keep` takes one place. With five others, indexes 0 to 2 stay and
  // 3 and 4 are removed.
  for (size_t i = KEPT_MOST - 1; i < kept.size(); ++i) fs::remove(kept[i].second, ec);
}

}  // namespace

// The "--" ends the options, so an id that starts with a dash is not taken for one. The id is put
// between single quotes without escaping, so it must be one that `validate_id` accepted; the
// callers in this file see to that.
std::string download_from_command(std::string_view agent_id, size_t from,
                                  std::string_view payload) {
  std::string named = payload.empty() ? "" : " --payload " + std::string(payload);
  return "\"$VELL\" live psyche-download --from " + std::to_string(from) + named + " -- '" +
         std::string(agent_id) + "'";
}

std::filesystem::path download_snapshot_path(std::string_view self_id, std::string_view name) {
  return common::vellary::status_dir() /
         (std::string(self_id) + "." + std::string(name) + std::string(KEPT_SUFFIX));
}

std::expected<std::string, std::string> keep_download(std::string_view self_id,
                                                      std::string_view text) {
  if (!common::id_validate::validate_id(self_id)) {
    return std::unexpected(common::id_validate::invalid_id_line(self_id));
  }
  if (auto ec = common::file::create_private_dirs(common::vellary::status_dir())) {
    return std::unexpected(ec.message());
  }
  std::string name = name_of(text);
  auto path = download_snapshot_path(self_id, name);
  // Written again when it is there already: the write makes it the newest.
  auto kept = common::file::atomic_write_string(path, text);
  if (!kept) return std::unexpected(kept.error().message());
  // Only after the new file is written, so a failed write costs no older payload.
  remove_older(self_id, path);
  // The one file all payloads shared before they were named.
  std::error_code ec;
  // The error is ignored: usually there is no such file.
  std::filesystem::remove(common::vellary::status_dir() / (std::string(self_id) + ".download"), ec);
  return name;
}

namespace {

// Far above any payload the tool stores (a signoff takes at most 16 MiB).
constexpr size_t SNAPSHOT_MOST = 256u << 20;

// The next command starts at the byte where this slice ended and carries the same name, so the
// parts join without a gap or an overlap. The last slice prints no such line, which tells the
// reader that it is the end.
void print_slice(const std::string& id, std::string_view name, std::string_view payload,
                 uint64_t from) {
  auto slice = common::slice::slice_at(payload, static_cast<size_t>(from));
  std::fwrite(slice.text.data(), 1, slice.text.size(), stdout);
  if (!slice.more()) return;
  std::string next = download_from_command(id, slice.end, name);
  std::fputs(("\n" + common::slice::read_on_line(slice, next) + "\n").c_str(), stdout);
}

// The one line for a part that cannot be given from the payload it names.
int refuse_part(const std::string& id, const std::string& why) {
  // The command offered here has no payload name, so it builds a fresh payload and does not ask
  // for the refused one again.
  std::fprintf(stderr, "NO_DOWNLOAD: %s has no download to go on with (%s); start again with %s\n",
               id.c_str(), why.c_str(),
               download_from_command(id, 0).c_str());
  return 1;
}

// A part of the payload kept under `name`, which its first part named.
int print_kept_slice(const std::string& id, const std::string& name, uint64_t from) {
  auto kept =
      common::file::read_regular_file(download_snapshot_path(id, name), SNAPSHOT_MOST);
  if (!kept) {
    if (kept.error() == std::errc::no_such_file_or_directory) {
      return refuse_part(id, "payload " + name + " is no longer kept");
    }
    return refuse_part(id, "payload " + name + ": " +
                               common::file::read_failure_text(kept.error(), SNAPSHOT_MOST));
  }
  // The name is worked out again from the bytes just read, so a file edited or cut short since is
  // refused before any of it is printed.
  if (name_of(*kept) != name) return refuse_part(id, "payload " + name + " changed since it was kept");
  // An offset equal to the size is refused too: for 100 bytes the last valid one is 99. Past this
  // check the offset is below a size in memory, so narrowing it to `size_t` loses nothing.
  if (from >= kept->size()) {
    std::fprintf(stderr, "INVALID_ARG: --from %llu is past the end of %s's download (%zu bytes)\n",
                 static_cast<unsigned long long>(from), id.c_str(), kept->size());
    return 1;
  }
  print_slice(id, name, *kept, from);
  return 0;
}

}  // namespace

int run_download(const std::optional<std::string>& self_id, std::optional<uint64_t> from,
                 const std::optional<std::string>& payload_name) {
  if (payload_name && !from) {
    std::fputs("INVALID_ARG: --payload names a kept download to read in parts: give --from too\n",
               stderr);
    return 1;
  }
  if (payload_name && !is_payload_name(*payload_name)) {
    std::fprintf(stderr, "INVALID_ARG: --payload %s is not a download's name (twelve hexadecimal digits, 0-9 "
                 "and a-f)\n",
                 common::console::one_line(*payload_name).c_str());
    return 1;
  }
  std::optional<std::string> id = self_id ? self_id : vell::perches::current_perch_id();
  if (!id) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(vell::perches::NO_PERCH_LINE.size()),
                 vell::perches::NO_PERCH_LINE.data());
    return 1;
  }
  // Any later part, or any part of a named payload, comes from the kept file. `--from 0` without a
  // name goes on below and builds the payload afresh.
  if (from && (*from > 0 || payload_name)) {
    // Checked here because the id is about to become part of a path and of a printed command. The
    // way below relies on the check in `download_payload`.
    if (!common::id_validate::validate_id(*id)) {
      std::fprintf(stderr, "%s\n", common::id_validate::invalid_id_line(*id).c_str());
      return 1;
    }
    if (!payload_name) {
      return refuse_part(*id, "--from " + std::to_string(*from) +
                                  " without --payload names no kept download");
    }
    return print_kept_slice(*id, *payload_name, *from);
  }
  auto payload = download_payload(*id);
  // An invalid id ends here as well, since `download_payload` returns nothing for it.
  if (!payload) {
    std::fprintf(stderr, "%.*s%s (no stored context)\n", static_cast<int>(NO_CONTEXT_PREFIX.size()),
                 NO_CONTEXT_PREFIX.data(), common::console::one_line(*id).c_str());
    return 0;
  }
  // A payload of exactly one slice is printed whole and not kept. Without `from` the whole text is
  // printed whatever its size.
  if (from && payload->size() > common::slice::OUTPUT_SLICE_BYTES) {
    // Kept before the first slice is printed, so the command that slice names already has its
    // file. If keeping fails, nothing goes to standard output.
    auto kept = keep_download(*id, *payload);
    if (!kept) {
      std::fprintf(stderr, "DOWNLOAD_FAILED: %s: cannot keep the payload for its parts: %s\n",
                   id->c_str(), kept.error().c_str());
      return 1;
    }
    print_slice(*id, *kept, *payload, 0);
    return 0;
  }
  std::fwrite(payload->data(), 1, payload->size(), stdout);
  return 0;
}

}  // namespace live::context
