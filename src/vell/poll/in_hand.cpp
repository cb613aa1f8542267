// The delivery in hand of a psyche's wrapper: its record and its file.

#include <fcntl.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/file.h"
#include "common/json.h"
#include "common/vellary.h"
#include "vell/poll/wrapper_contract.h"

namespace vell::poll::in_hand {
namespace fs = std::filesystem;
namespace json = common::json;

namespace {

constexpr std::string_view KEPT_NAME = "delivery-in-hand.json";

fs::path temporary_of(const fs::path& kept) {
  fs::path tmp = kept;
  tmp += ".tmp";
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
  fs::path target = kept_path(psyche_id);
  fs::path tmp = temporary_of(target);
  // The temporary is ours alone: whatever a killed writer (or anyone) left
  // in its place goes, and it is made anew, never written through a link.
  ::unlink(tmp.c_str());
  common::fd::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(common::fd::last_error());
  auto failed = [&](std::error_code ec) {
    fd.close();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  if (auto ec = common::file::write_all(fd.get(), render(kept))) return failed(ec);
  if (::fsync(fd.get()) != 0) return failed(common::fd::last_error());
  fd.close();
  if (::rename(tmp.c_str(), target.c_str()) != 0) return failed(common::fd::last_error());
  return {};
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
