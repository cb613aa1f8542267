// From parser matches to command records. Generic over each record's
// `fields()`: the C++ type of a field says how its values are taken.

#include <utility>

#include "cli/records.h"
#include "common/try.h"

namespace cli {
namespace {

using Filled = std::expected<void, MappingFailure>;

std::unexpected<MappingFailure> missing(std::string_view id) {
  return std::unexpected(
      MappingFailure{MappingFailureKind::MissingRequiredArgument,
                     "the following required argument was not provided: " + std::string(id)});
}

// The values of `id`, or nullptr when there are none. A value of another
// type than the field's counts as none: the declaration and the record
// disagree, and the field's own rule decides whether that fails.
template <class T>
const T* single(const Matches& matches, std::string_view id) {
  auto it = matches.values.find(id);
  if (it == matches.values.end() || it->second.empty()) return nullptr;
  return std::get_if<T>(&it->second.front());
}

template <class T>
Filled fill(const Matches& matches, std::string_view id, T& out) {
  const T* value = single<T>(matches, id);
  if (value == nullptr) return missing(id);
  out = *value;
  return {};
}

template <class T>
Filled fill(const Matches& matches, std::string_view id, std::optional<T>& out) {
  auto it = matches.values.find(id);
  if (it == matches.values.end() || it->second.empty()) return {};
  const T* value = std::get_if<T>(&it->second.front());
  if (value == nullptr) return missing(id);
  out = *value;
  return {};
}

Filled fill(const Matches& matches, std::string_view id, OptPath& out) {
  OptText text;
  auto filled = fill(matches, id, text);
  if (filled && text) out = std::filesystem::path(*text);
  return filled;
}

Filled fill(const Matches& matches, std::string_view id, Words& out) {
  auto it = matches.values.find(id);
  if (it == matches.values.end()) return {};
  for (const Value& value : it->second) {
    const auto* word = std::get_if<std::string>(&value);
    if (word == nullptr) return missing(id);
    out.push_back(*word);
  }
  return {};
}

// `live`'s `command` comes from the group's own subcommand.
Filled fill(const Matches& matches, std::string_view, LiveCommands& out) {
  TRY_ASSIGN(out, LiveCommands::from_matches(matches));
  return {};
}

template <class Record>
std::expected<Record, MappingFailure> build(const Matches& matches) {
  Record record{};
  std::optional<MappingFailure> failure;
  auto one = [&](const auto& field) {
    auto filled = fill(matches, field.id, record.*(field.member));
    if (!filled) failure = std::move(filled.error());
    return filled.has_value();
  };
  // The first field that fails ends the mapping.
  std::apply([&](const auto&... field) { static_cast<void>((one(field) && ...)); },
             RecordInfo<Record>::fields());
  if (failure) return std::unexpected(std::move(*failure));
  return record;
}

// Selects the variant whose subcommand name equals the matched one.
template <class Result, class Variant, size_t... I>
std::expected<Result, MappingFailure> select(const Matches& matches, std::index_sequence<I...>) {
  if (matches.subcommand_matches == nullptr) {
    return std::unexpected(MappingFailure{MappingFailureKind::MissingSubcommand,
                                          "a subcommand is required but one was not provided"});
  }
  std::optional<std::expected<Result, MappingFailure>> result;
  auto try_one = [&]<size_t K>() {
    using Record = std::variant_alternative_t<K, Variant>;
    if (result || RecordInfo<Record>::name != matches.subcommand) return;
    auto record = build<Record>(*matches.subcommand_matches);
    if (record) {
      result.emplace(Result{std::move(*record)});
    } else {
      result.emplace(std::unexpected(std::move(record.error())));
    }
  };
  (try_one.template operator()<I>(), ...);
  if (result) return std::move(*result);
  return std::unexpected(
      MappingFailure{MappingFailureKind::InvalidSubcommand,
                     "the subcommand '" + matches.subcommand + "' wasn't recognized"});
}

template <class Result, class Variant>
std::expected<Result, MappingFailure> select(const Matches& matches) {
  return select<Result, Variant>(matches, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

}  // namespace

std::expected<LiveCommands, MappingFailure> LiveCommands::from_matches(const Matches& matches) {
  return select<LiveCommands, LiveVariant>(matches);
}

std::expected<Commands, MappingFailure> Commands::from_matches(const Matches& matches) {
  return select<Commands, CommandsVariant>(matches);
}

std::expected<Cli, MappingFailure> Cli::from_matches(const Matches& matches) {
  Cli cli;
  if (matches.subcommand_matches == nullptr) return cli;
  TRY_ASSIGN(cli.command, Commands::from_matches(matches));
  return cli;
}

}  // namespace cli
