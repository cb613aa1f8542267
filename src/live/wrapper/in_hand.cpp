// The kept delivery in hand: its record and its file.

#include "live/wrapper/in_hand.h"

#include "common/file.h"
#include "common/json.h"
#include "common/vellary.h"

namespace live::wrapper::in_hand {
namespace fs = std::filesystem;
namespace json = common::json;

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
  return common::vellary::perch_dir(psyche_id) / "delivery-in-hand.json";
}

std::expected<void, std::error_code> keep(std::string_view psyche_id, const Kept& kept) {
  return common::file::atomic_write_string(kept_path(psyche_id), render(kept));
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

}  // namespace live::wrapper::in_hand
