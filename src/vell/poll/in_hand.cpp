// The delivery in hand of a psyche's wrapper: its record and its file.

#include "common/file.h"
#include "common/json.h"
#include "common/vellary/paths.h"
#include "vell/poll/wrapper_contract.h"

namespace vell::poll::in_hand {
namespace fs = std::filesystem;
namespace json = common::json;

namespace {

constexpr std::string_view KEPT_NAME = "delivery-in-hand.json";
// The temporary's fixed name, which `remove_leftovers` knows.
constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";

fs::path temporary_of(const fs::path& kept) {
  fs::path tmp = kept;
  tmp += TEMPORARY_SUFFIX;
  return tmp;
}

}  // namespace

std::string render(const Kept& kept) {
  json::Json doc = json::Json::object();
  doc["delivery"] = kept.delivery;
  if (kept.answer) doc["answer"] = *kept.answer;
  return json::dump_compact(doc);
}

std::optional<Kept> parse(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto delivery = json::required_string(*doc, "delivery");
  auto answer = json::optional_string(*doc, "answer");
  if (!delivery || !answer) return std::nullopt;
  return Kept{std::move(*delivery), std::move(*answer)};
}

fs::path kept_path(std::string_view psyche_id) {
  return common::vellary::perch_dir(psyche_id) / KEPT_NAME;
}

std::expected<void, std::error_code> keep(std::string_view psyche_id, const Kept& kept) {
  // The temporary is ours alone: whatever a killed writer (or anyone) left
  // in its place goes, and it is made anew, never written through a link.
  return common::file::atomic_write_string(
      kept_path(psyche_id), render(kept),
      {.temporary_suffix = std::string(TEMPORARY_SUFFIX)});
}

std::expected<std::optional<Kept>, std::string> read_kept(std::string_view psyche_id) {
  auto text = common::file::read_regular_file(kept_path(psyche_id), MAX_KEPT_BYTES);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(text.error().message());
  }
  auto kept = parse(*text);
  if (!kept) return std::unexpected("not a kept delivery");
  return std::move(*kept);
}

std::error_code forget(std::string_view psyche_id) {
  std::error_code ec;
  fs::remove(kept_path(psyche_id), ec);
  return ec;
}

void remove_leftovers(std::string_view psyche_id) {
  fs::path kept = kept_path(psyche_id);
  std::error_code ec;
  fs::remove(temporary_of(kept), ec);
  std::string older = std::string(KEPT_NAME) + ".tmp.";
  fs::directory_iterator it(kept.parent_path(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(older)) {
      std::error_code gone;
      fs::remove(it->path(), gone);
    }
  }
}

}  // namespace vell::poll::in_hand
