#include <fcntl.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/file.h"
#include "common/id_validate.h"
#include "common/proc.h"
#include "common/registry.h"

namespace common::registry {
namespace {

// "127.0.0.1:65535 4294967295\n" with room to spare; anything longer is not
// a card.
constexpr size_t MAX_CARD_BYTES = 64;

// Spelt out rather than joined as a path: a send reads the card first
// thing, and a path splits and copies every component on each join.
std::string card_path(std::string_view id, const std::filesystem::path& dir) {
  std::string out = dir.native();
  out += '/';
  out += id;
  out += '/';
  out += CARD_FILE;
  return out;
}

std::string card_text(std::string_view address, uint32_t pid) {
  return std::string(address) + " " + std::to_string(pid) + "\n";
}

std::optional<std::string> read_card_text(std::string_view id, const std::filesystem::path& dir) {
  if (!id_validate::validate_id(id)) return std::nullopt;
  auto f = fd::Fd::open(card_path(id, dir).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!f) return std::nullopt;
  auto text = file::read_regular_fd(f->get(), MAX_CARD_BYTES);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

void publish_card(std::string_view id, const protocol::SocketAddress& address, uint32_t pid,
                  const std::filesystem::path& dir) {
  if (!id_validate::validate_id(id)) return;
  // Not flushed to the disk: a card lost to a crash names a listener that
  // is gone anyway, and a missing or empty card only costs a registry read.
  file::Replacement how{.flush = false,
                        .temporary_suffix = "." + std::to_string(::getpid()) + ".tmp"};
  (void)file::atomic_write_string(card_path(id, dir), card_text(address.to_string(), pid), how);
}

std::optional<Entry> read_card(std::string_view id, const std::filesystem::path& dir) {
  auto text = read_card_text(id, dir);
  if (!text || !text->ends_with('\n')) return std::nullopt;
  std::string_view line(*text);
  line.remove_suffix(1);
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view address = line.substr(0, blank), pid_text = line.substr(blank + 1);
  auto pid = proc::parse_pid(pid_text, proc::PidRange::Any, proc::PidWidth::Padded);
  if (!pid || !protocol::SocketAddress::parse(address)) return std::nullopt;
  return Entry{std::string(address), *pid};
}

void withdraw_card_if_unchanged(std::string_view id, std::string_view address, uint32_t pid,
                                const std::filesystem::path& dir) {
  // Between this read and the unlink a new listener may publish its own
  // card, which then goes too: its senders read the registry instead.
  if (read_card_text(id, dir) != card_text(address, pid)) return;
  (void)::unlink(card_path(id, dir).c_str());
}

}  // namespace common::registry
