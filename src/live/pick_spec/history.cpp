// The spec offered from the working directory's history of agents.

#include <algorithm>
#include <expected>

#include "common/agent_ids.h"
#include "common/id_validate.h"
#include "common/time.h"
#include "common/utf8.h"
#include "common/vellary/home.h"
#include "common/vellary/liveness.h"
#include "live/pick_spec.h"

namespace live::pick_spec {
namespace {

constexpr std::string_view HEADER = "Agent";
// Caps the options of each question; the pick and prompt-new specs carry the longer list in
// body_addendum.
constexpr size_t MAX_OPTIONS = 3;
// Leaves room for the longest starter id: 52 + 1 for "-" + 11 for "bug-handler" = 64, the id limit
// that spec_prompt_new states. A longer starter name needs a smaller prefix.
constexpr size_t MAX_PREFIX = 52;
// U+2014 between blanks, as the skill shows the lists.
constexpr std::string_view DASH = " \u2014 ";

Json option(std::string label, std::string description) {
  Json o = Json::object();
  o["label"] = std::move(label);
  o["description"] = std::move(description);
  return o;
}

// Sets the keys the question kinds share, in their documented order; callers add body_addendum
// afterwards. The options start as an array, so they can be appended to and counted at once.
Json question(std::string_view kind, std::string_view text) {
  Json spec = Json::object();
  spec["kind"] = kind;
  spec["header"] = HEADER;
  spec["question"] = text;
  spec["options"] = Json::array();
  return spec;
}

// With the prefix "shop", "scout" becomes "shop-scout"; without a prefix it stays "scout".
std::string prefixed(const std::optional<std::string>& prefix, std::string_view id) {
  return prefix ? *prefix + "-" + std::string(id) : std::string(id);
}

}  // namespace

// The order matters: spec_prompt_new makes the first MAX_OPTIONS entries the options and lists all
// ten in the body.
constexpr Starter STARTER_POOL[10] = {
    {"bug-handler", "starter: bug investigation specialist"},
    {"executor", "starter: task execution"},
    {"planner", "starter: planning and design"},
    {"reviewer", "starter: code review"},
    {"architect", "starter: system architecture"},
    {"debugger", "starter: debugging deep-dives"},
    {"scout", "starter: codebase exploration"},
    {"mapper", "starter: dependency/structure mapping"},
    {"tester", "starter: test authoring"},
    {"runner", "starter: build/CI runs"},
};

// A time that did not parse is 0 and so sorts behind later ones. The id decides ties, which keeps
// the list independent of the history's order.
void rank(std::vector<RankedAgent>& agents) {
  std::stable_sort(agents.begin(), agents.end(), [](const RankedAgent& a, const RankedAgent& b) {
    if (a.last_active != b.last_active) return a.last_active > b.last_active;
    return a.id < b.id;
  });
}

namespace {

// The history's agents that are running and those that are not, newest
// first; the reason the history could not be read, else.
struct Ranked {
  std::vector<RankedAgent> online, offline;
};

std::expected<Ranked, std::string> ranked_history() {
  auto read = common::agent_ids::read_project_local_checked();
  if (!read) return std::unexpected(read.error());
  Ranked ranked;
  // Found once, at the first id to look up: finding it checks the folder.
  std::optional<std::filesystem::path> store;
  for (const auto& entry : read->ids) {
    // The history lies in the checkout, which anyone may have filled: an id
    // that could not be a perch is neither looked up as a path nor offered.
    if (!common::id_validate::validate_id(entry.id)) continue;
    RankedAgent agent{entry.id, common::agent_ids::iso_to_epoch(entry.last_active)};
    if (!store) store = common::vellary::vellary_dir();
    bool up = common::vellary::is_perch_online_at(*store / entry.id);
    (up ? ranked.online : ranked.offline).push_back(std::move(agent));
  }
  // The spec builders take agents from the front, so both lists must be ranked before they leave
  // here.
  rank(ranked.online);
  rank(ranked.offline);
  return ranked;
}

// The order of the cases matters. One offline agent is chosen without a question even if others
// are online: two online and one offline give "auto" with the offline id.
Json spec_of(const std::expected<Ranked, std::string>& ranked, int64_t now, size_t listed) {
  if (!ranked) return spec_prompt_new(ranked.error());
  const auto& [online, offline] = *ranked;
  if (online.empty() && offline.empty()) return spec_prompt_new();
  if (offline.empty()) return spec_all_live(online, now, canonical_cwd());
  if (offline.size() == 1) return spec_auto(offline.front().id);
  return spec_pick(offline, now, listed);
}

}  // namespace

Json spec_from_history(size_t listed) {
  return spec_of(ranked_history(), common::time::now_epoch_secs(), listed);
}

std::string spec_text_within(size_t room) {
  // History and clock are read once, so each attempt below measures the same agents with the same
  // ages.
  auto ranked = ranked_history();
  int64_t now = common::time::now_epoch_secs();
  std::string whole = common::json::dump_compact(spec_of(ranked, now, SIZE_MAX));
  if (whole.size() <= room) return whole;
  // Only a pick's list grows with the history: as many of its newest agents
  // as fit are listed (found by halves), else none of them.
  if (!ranked || ranked->offline.size() < 2) return "";
  auto within = [&](size_t listed) -> std::optional<std::string> {
    std::string text = common::json::dump_compact(spec_pick(ranked->offline, now, listed));
    if (text.size() > room) return std::nullopt;
    return text;
  };
  // Zero listed agents is the shortest form of the pick; if that does not fit, nothing does.
  auto best = within(0);
  if (!best) return "";
  size_t low = 0, high = ranked->offline.size();
  // A list of `low` agents fits and one of `high` does not, which holds at the start because the
  // full text was too long. With 8 agents of which 5 fit, it tries 4 (fits), 6 (does not), 5
  // (fits) and stops at low 5, high 6.
  while (high - low > 1) {
    size_t mid = low + (high - low) / 2;
    if (auto text = within(mid)) {
      best = std::move(text);
      low = mid;
    } else {
      high = mid;
    }
  }
  return *best;
}

Json spec_auto(std::string_view id) {
  Json spec = Json::object();
  spec["kind"] = "auto";
  spec["id"] = id;
  return spec;
}

Json spec_all_live(const std::vector<RankedAgent>& online, int64_t now,
                   const std::filesystem::path& canonical_cwd) {
  Json spec = question("all-live",
                       "All known agents in this repo are currently live. Fork one or type a "
                       "fresh name in Other.");
  for (size_t i = 0; i < online.size() && i < MAX_OPTIONS; ++i) {
    const auto& agent = online[i];
    // An agent in this directory's history may be running from another one, so the place comes
    // from its perch.
    std::string place = perch_cwd_matches(agent.id, canonical_cwd) ? "this repo" : "other repo";
    spec["options"].push_back(option(
        "Fork " + agent.id,
        "live (" + common::time::relative_time(agent.last_active, now) + ", " + place + ")"));
  }
  return spec;
}

// `listed` shortens just the body: the newest agents become options even when it is 0.
Json spec_pick(const std::vector<RankedAgent>& offline, int64_t now, size_t listed) {
  Json spec = question("pick", "Which agent to launch?");
  std::string body = "All known agents in this repo:\n";
  for (size_t i = 0; i < offline.size(); ++i) {
    const auto& agent = offline[i];
    std::string age = common::time::relative_time(agent.last_active, now);
    if (i < MAX_OPTIONS) spec["options"].push_back(option(agent.id, age));
    // Goes on rather than leaving the loop, as later agents may still be due as options.
    if (i >= listed) continue;
    if (i > 0) body += '\n';
    body += "- " + agent.id + std::string(DASH) + age;
  }
  // With 10 agents and 4 listed, the last line speaks of 6 more. With none listed the body already
  // ends in a line feed, so no separator is added.
  if (listed < offline.size()) {
    if (listed > 0) body += '\n';
    body += "- (" + std::to_string(offline.size() - listed) + " more, not shown here: " +
            std::string(FULL_LIST_COMMAND) + " lists them all)";
  }
  body += "\n\n(Or type a different name as 'Other'.)";
  spec["body_addendum"] = body;
  return spec;
}

Json spec_prompt_new(const std::optional<std::string>& unreadable) {
  auto prefix = repo_prefix();
  // Used in both the question and the body, so an unreadable history is named in each.
  std::string opening = "No agents in this repo's history yet.";
  if (unreadable) {
    opening = "This repo's agent history (" + common::agent_ids::project_local_ids_path().string() +
              ") cannot be read: " + *unreadable + ".";
  }
  Json spec = question("prompt-new", opening + " Pick a starter or type your own.");
  std::string body =
      opening + " Pick a starter or type your own short single-word ID.\n\nFull starter pool:\n";
  bool first = true;
  for (const auto& starter : STARTER_POOL) {
    std::string id = prefixed(prefix, starter.id);
    if (spec["options"].size() < MAX_OPTIONS) {
      spec["options"].push_back(option(id, std::string(starter.description)));
    }
    if (!first) body += '\n';
    first = false;
    body += "- " + id + std::string(DASH) + std::string(starter.description);
  }
  body += "\n\n(Or type any other ID \u2014 must match [A-Za-z0-9_-]{1,64}.)";
  spec["body_addendum"] = body;
  return spec;
}

// Other bytes are dropped, not replaced: "my.app v2" gives "myappv2".
std::optional<std::string> sanitize_repo_prefix(std::string_view dir_name) {
  std::string kept;
  for (char c : dir_name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (ok) kept += c;
  }
  if (kept.empty()) return std::nullopt;
  // What is kept is ASCII, so the cut cannot split a character.
  if (kept.size() > MAX_PREFIX) kept.resize(MAX_PREFIX);
  return kept;
}

std::optional<std::string> repo_prefix() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  std::string name = cwd.filename().string();
  // The root directory has no file name and therefore gives no prefix.
  if (name.empty() || !common::utf8::is_valid(name)) return std::nullopt;
  return sanitize_repo_prefix(name);
}

}  // namespace live::pick_spec
