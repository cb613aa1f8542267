#pragma once

// The agent registry: DIR/.registry, a SQLite database (WAL, busy timeout
// 5000 ms) with one row per listening perch:
//   CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL,
//                        pid INTEGER NOT NULL, started TEXT NOT NULL)
// `address` is "127.0.0.1:PORT", `pid` the listening process, `started` the
// local stamp of the registration. Callers pass the store folder
// (`vellary_dir`) as DIR. Every call opens its own connection and closes it.
//
// Listener: register_address on bind, unregister_if_unchanged on close.
// Sender:   lookup_address -> connect; on failure lookup_pid, and when that
//           process is dead, unregister_if_unchanged with what it read.
// A row never proves that anyone listens: a killed listener leaves its row
// until a sender finds its process dead.
//
// The listener's card: a copy of its row (address and pid) in the perch
// folder, DIR/ID/.listener, one line "ADDRESS PID". A sender reads it first,
// because a file read costs a fresh process a few microseconds where opening
// the registry and loading its schema costs it hundreds; the registry stays
// the record. A card is written after the row and withdrawn before it, and
// one that is missing, unreadable or names a dead process only sends the
// sender on to the registry, so it can make a send faster, never different.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/protocol.h"
#include "common/sqlite.h"

namespace common::registry {

constexpr const char* REGISTRY_FILE = ".registry";

// Opens DIR/.registry (creating the file, never the folder) with the table in
// place.
[[nodiscard]]
sqlite::Result<sqlite::Db> open_registry(const std::filesystem::path& dir);

// Records (replacing any older row of `id`) `address`, this process's id and
// the stamp of now.
[[nodiscard]]
sqlite::Result<> register_address(std::string_view id, const protocol::SocketAddress& address,
                                  const std::filesystem::path& dir);

// The stored address text / process id; none when there is no row, no
// registry, the registry cannot be read or the value does not convert. A
// lookup writes nothing: it neither creates the file nor sets its mode.
[[nodiscard]]
std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& dir);
// Both values of the row in one read (either may be none), or none when
// there is no row or no readable registry.
struct Entry {
  std::optional<std::string> address;
  std::optional<uint32_t> pid;
};
[[nodiscard]]
std::optional<Entry> lookup(std::string_view id, const std::filesystem::path& dir);
[[nodiscard]]
std::optional<uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& dir);

// Deletes the row of `id`, whoever wrote it; success also when none matched.
[[nodiscard]]
sqlite::Result<> unregister(std::string_view id, const std::filesystem::path& dir);

// Deletes the row of `id` only while it still holds `address` and `pid`, so
// that a listener that registered the same id meanwhile keeps its row. True
// when a row was deleted.
[[nodiscard]]
sqlite::Result<bool> unregister_if_unchanged(std::string_view id, std::string_view address,
                                             uint32_t pid, const std::filesystem::path& dir);

constexpr const char* CARD_FILE = ".listener";

// Writes the card of `id` (replacing any older one, so that readers see a
// whole card or none). Best effort: without the perch folder, or on any
// failure, there is no card and senders read the registry.
void publish_card(std::string_view id, const protocol::SocketAddress& address, uint32_t pid,
                  const std::filesystem::path& dir);
// The card of `id`: both values always set; none when there is no card, the
// id is not a valid perch id or the text is not exactly a card.
[[nodiscard]]
std::optional<Entry> read_card(std::string_view id, const std::filesystem::path& dir);
// Removes the card of `id` only while it names `address` and `pid`.
void withdraw_card_if_unchanged(std::string_view id, std::string_view address, uint32_t pid,
                                const std::filesystem::path& dir);

// Deletes every row whose process is dead, as a sender would on finding it
// so: each only while it still holds what was read. Rows whose pid is not a
// process id are kept. The number of rows deleted.
[[nodiscard]]
sqlite::Result<size_t> unregister_dead(const std::filesystem::path& dir);

}  // namespace common::registry
