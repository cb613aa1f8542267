// The perch store's rows: offline Selfs and psyches (kept, only reported),
// flat copies of nested perches, psyches whose Self's record is gone,
// worker perches left offline, process marks that do not read.

#include <map>

#include "common/file.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/utf8.h"
#include "common/vellary/enumerate.h"
#include "common/vellary/home.h"
#include "common/vellary/liveness.h"
#include "common/vellary/names.h"
#include "common/vellary/paths.h"
#include "vell/doctor.h"

namespace vell::doctor {

namespace spool = common::spool;
namespace types = common::types;
namespace utf8 = common::utf8;
namespace vellary = common::vellary;

namespace {

namespace fs = std::filesystem;
using std::filesystem::path;

constexpr char EM_DASH[] = "\xE2\x80\x94";

// The sub-folders of `dir` in listing order; nothing when it cannot be listed.
// Links are neither listed nor entered: a fix must never delete outside the
// store.
std::vector<fs::directory_entry> folders_in(const path& dir) {
  std::vector<fs::directory_entry> out;
  // `dir` itself is tested too: a `nested` that is a link would otherwise lead the walk elsewhere.
  if (!vellary::is_real_folder(dir)) return out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A failed step sets `ec` and ends the loop; what was listed so far is kept.
  while (!ec && it != end) {
    if (vellary::is_real_folder(it->path())) out.push_back(*it);
    it.increment(ec);
  }
  return out;
}

// Looks at the entry itself and does not follow a link, so a link whose target is gone counts as
// present.
bool has_entry(const path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Nothing for an empty name or one that is not valid UTF-8; callers skip such a folder or print
// `?` for it.
std::optional<std::string> text_name(const path& p) {
  std::string name = p.filename().string();
  if (name.empty() || !utf8::is_valid(name)) return std::nullopt;
  return name;
}

// The flat copy's record and markers. Its spool (the nested perch's
// messages live there), `.more-done`, inbox and `nested` folder stay. True
// when nothing that was to go is left.
bool clear_flat_copy(const path& folder) {
  bool ok = true;
  std::vector<path> files{vellary::info_file_at(folder)};
  for (std::string_view marker : vellary::perch_marker_files()) files.push_back(folder / marker);
  for (const path& file : files) {
    std::error_code ec;
    // Removing a file that is not there is no error, so a marker that was not set leaves `ok` true
    // and clearing twice works.
    fs::remove(file, ec);
    if (ec) ok = false;
  }
  std::error_code ec;
  // `fs::remove` takes a folder only when it is empty, so a spool or `nested` inside keeps the
  // folder standing.
  if (ok && fs::is_empty(folder, ec)) fs::remove(folder, ec);
  return ok;
}

}  // namespace

// `store/a/nested/b` is nested; `store/a/nested` is not, as its parent is named `a`.
bool is_nested_path(const path& p) {
  return p.has_parent_path() && p.parent_path().filename() == "nested";
}

std::vector<DiagRow> check_offline_perches() {
  std::vector<DiagRow> out;
  for (const auto& perch : vellary::enumerate_perches()) {
    // Workers are counted in check_orphan_workers instead. Path and id are both tested, so either
    // one is enough to leave a perch out.
    if (vellary::is_worker_perch_path(perch.dir) || vellary::is_worker_perch(perch.id)) continue;
    if (vellary::is_perch_online_at(perch.dir, perch.info)) continue;
    const char* kind = nullptr;
    switch (perch.info.state) {
      case types::PerchState::Listener:
      case types::PerchState::Live:
        kind = "self";
        break;
      case types::PerchState::Psyche:
        kind = "psyche";
        break;
      // The remaining states get no row here.
      default:
        continue;
    }
    out.push_back({"perch:" + perch.id,
                   std::string("OFFLINE ") + kind + " perch (persists per D-05)", DiagStatus::Warn});
  }
  return out;
}

std::vector<DiagRow> check_duplicate_perches(bool fix) {
  // Listed here rather than through the enumeration, which hides exactly
  // these duplicates.
  std::vector<std::pair<std::string, path>> found;
  for (const auto& entry : folders_in(vellary::vellary_dir())) {
    auto name = text_name(entry.path());
    if (name && has_entry(entry.path() / "info.json")) found.emplace_back(*name, entry.path());
    // Looked into even when the outer folder has no record: its nested perches still count.
    for (const auto& sub : folders_in(entry.path() / "nested")) {
      auto child = text_name(sub.path());
      if (child && has_entry(sub.path() / "info.json")) found.emplace_back(*child, sub.path());
    }
  }
  // By name, so that the report reads the same whatever the listing order.
  std::map<std::string, std::pair<std::optional<path>, bool>> groups;  // first flat, any nested
  // Folds the list into one entry per name. A flat `b` and `a/nested/b` give `b` a flat path and
  // true, hence one row; two nested folders of the same name without a flat one give none.
  for (const auto& [name, folder] : found) {
    auto it = groups.try_emplace(name).first;
    if (is_nested_path(folder)) {
      it->second.second = true;
    } else if (!it->second.first) {
      it->second.first = folder;
    }
  }

  std::vector<DiagRow> out;
  for (const auto& [name, group] : groups) {
    const auto& [flat, nested] = group;
    if (!flat || !nested) continue;
    std::string detail = "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";
    // Liveness decides what may go: the record of a running flat copy is left alone even with
    // `fix`.
    bool online = vellary::is_perch_online_at(*flat);
    if (fix) {
      // Under `fix` a row without this ending means that the copy runs or that something could not
      // be removed.
      if (!online && clear_flat_copy(*flat)) detail += " (auto-cleaned)";
    } else if (online) {
      detail += std::string(" (pid alive ") + EM_DASH + " manual cleanup pending death)";
    } else {
      detail += std::string(" (pid dead ") + EM_DASH + " pass --fix to auto-clean)";
    }
    // The row stays a warning after a clean-up too. The next run finds no record in the flat
    // folder and so no duplicate.
    out.push_back({"perch:" + name, detail, DiagStatus::Warn});
  }
  if (out.empty()) {
    out.push_back({"duplicate perches", "no flat+nested duplicates detected", DiagStatus::Pass});
  }
  return out;
}

std::vector<DiagRow> check_orphan_psyches() {
  std::vector<DiagRow> out;
  for (const auto& perch : vellary::enumerate_perches()) {
    if (!vellary::is_psyche_perch_path(perch.dir)) continue;
    // Two steps up: from `a/nested/a-psyche` over `nested` to `a`.
    path parent = perch.dir.parent_path().parent_path();
    // Presence is enough: a parent record that does not parse still counts as there.
    if (has_entry(parent / "info.json")) continue;
    out.push_back({"perch:" + perch.id,
                   "orphan psyche " + perch.id + " under missing parent " +
                       text_name(parent).value_or("?"),
                   DiagStatus::Warn});
  }
  if (out.empty()) {
    out.push_back(
        {"orphan psyches", "all psyche perches have a present parent Self", DiagStatus::Pass});
  }
  return out;
}

// The inner loop judges nested folders by path and the outer test judges flat ones by name, so a
// worker is found in either place and counted once. All of them share one row that gives their
// number; nothing is removed here.
DiagRow check_orphan_workers() {
  size_t count = 0;
  for (const auto& entry : folders_in(vellary::vellary_dir())) {
    for (const auto& sub : folders_in(entry.path() / "nested")) {
      if (vellary::is_worker_perch_path(sub.path()) && !vellary::is_perch_online_at(sub.path())) {
        ++count;
      }
    }
    auto name = text_name(entry.path());
    if (name && vellary::is_worker_perch(*name) && !vellary::is_perch_online_at(entry.path())) {
      ++count;
    }
  }
  if (count == 0) return {"orphan workers", "no orphan worker perches detected", DiagStatus::Pass};
  return {"orphan workers",
          std::to_string(count) +
              " orphan worker perches detected (cleaned at next $LIVE start or signoff)",
          DiagStatus::Warn};
}

std::vector<DiagRow> check_process_marks() {
  std::vector<DiagRow> out;
  for (const auto& perch : vellary::enumerate_perches()) {
    // The text is read again because marks that do not read are looked for in the raw record, not
    // in the parsed one.
    auto text = common::file::read_to_string(vellary::info_file_at(perch.dir));
    // The record may have gone since the listing; then there is nothing to report.
    if (!text) continue;
    for (const auto& mark : types::ignored_process_marks(*text)) {
      out.push_back({"perch:" + perch.id,
                     "unreadable " + mark.key + " in info.json: " + mark.value +
                         " (ignored: the perch is judged by its ids)",
                     DiagStatus::Warn});
    }
  }
  return out;
}

std::vector<DiagRow> check_spools() {
  std::vector<DiagRow> out;
  // Shared by flat and nested folders. Neither needs a record to be checked, since messages may
  // lie in a spool whose perch has none.
  auto check = [&](const fs::directory_entry& folder) {
    path file = folder.path() / spool::SPOOL_FILE;
    std::error_code ec;
    // A missing spool is no damage, and a link is not followed.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return;
    if (auto damage = spool::spool_damage(file)) {
      out.push_back({"spool:" + folder.path().filename().string(),
                     "spool.db unreadable: " + *damage + " (its queued messages cannot be delivered)",
                     DiagStatus::Fail});
    }
  };
  for (const auto& folder : folders_in(vellary::vellary_dir())) {
    check(folder);
    for (const auto& nested : folders_in(folder.path() / "nested")) check(nested);
  }
  return out;
}

}  // namespace vell::doctor
