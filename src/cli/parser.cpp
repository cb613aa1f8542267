/*
 * Walks the command-line words down the command tree one level at a time. match_level() handles a
 * group by looking up one word and calling itself on the rest; at a command without subcommands it
 * hands over to CommandParser, which sorts words into options and positionals, converts them and
 * fills in defaults. On the way back each group wraps its child's Matches. The Path, root first,
 * grows on the way down because help and usage texts are rendered from it. A help display, version
 * display or error travels up as the unexpected side, so the first one met ends the parse.
 */
#include "cli/parser.h"

#include <limits>
#include <optional>

#include "cli/help.h"
#include "common/text.h"
#include "common/try.h"
#include "common/utf8.h"

namespace cli {
namespace {

using Path = std::vector<const CommandSpec*>;
using Step = std::expected<void, ParseStop>;

ParseStop help_display(const Path& path) { return {StopKind::Help, {}, render_help(path)}; }

std::string in_quotes(std::string_view word) { return "'" + std::string(word) + "'"; }

bool is_option_word(std::string_view word) {
  // A lone "-" is a plain word, and "-5" is left to be a value. "--" does pass this test, which is
  // why run() checks for it first.
  return word.size() >= 2 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9');
}

// Decimal digits only: no sign, no base prefix, no blanks, no wrap-around.
template <class T>
std::expected<T, std::string> parse_decimal(std::string_view word) {
  auto value = common::text::parse_u64(word);
  if (!value && value.error() == common::text::DecimalError::NotDigits) {
    return std::unexpected("expected decimal digits only");
  }
  constexpr T max = std::numeric_limits<T>::max();
  // An error that is not NotDigits is reported as too large, as is a value that fits 64 bits but
  // not T: 4294967296 read as a 32-bit number gives "larger than 4294967295". The test of `value`
  // must come first, since an error has nothing to dereference.
  if (!value || *value > max) return std::unexpected("larger than " + std::to_string(max));
  return static_cast<T>(*value);
}

std::expected<Value, std::string> convert(const ArgSpec& arg, std::string_view word) {
  switch (arg.type) {
    case ValueType::U64:
      return parse_decimal<std::uint64_t>(word);
    case ValueType::U32:
      return parse_decimal<std::uint32_t>(word);
    case ValueType::Bool:
      // The word is ignored: a flag's presence is its value, and take_option() passes an empty
      // word. The false of an absent flag comes from finish().
      return Value{true};
    case ValueType::Text:
      // Refused like a message body on standard input, never patched up.
      if (!common::utf8::is_valid(word)) return std::unexpected("not valid UTF-8");
      break;
    case ValueType::Path:
      break;
  }
  return Value{std::string(word)};
}

// One command without subcommands: its positionals, flags and options.
class CommandParser {
 public:
  CommandParser(const Path& path, std::span<const std::string> words)
      : path_(path), spec_(*path.back()), words_(words) {
    for (const auto& arg : spec_.args) {
      if (is_positional(arg.kind)) positionals_.push_back(&arg);
    }
  }

  std::expected<Matches, ParseStop> run() {
    for (size_t i = 0; i < words_.size(); ++i) {
      const std::string& word = words_[i];
      Step step;
      if (!only_positionals_ && word == "--") {
        only_positionals_ = true;
      } else if (!only_positionals_ && is_option_word(word)) {
        step = take_option(i);
      } else {
        step = take_positional(word);
      }
      TRY(std::move(step));
    }
    TRY(finish());
    // The explicit move is needed because a member is not moved implicitly and Matches, holding a
    // unique_ptr, cannot be copied. It leaves the parser spent, so run() is good for one call.
    return std::move(matches_);
  }

 private:
  ParseStop usage(std::string message) const { return usage_error(path_, std::move(message)); }

  const ArgSpec* find_option(std::string_view word) const {
    for (const auto& arg : spec_.args) {
      if (is_positional(arg.kind)) continue;
      // Reading word[1] relies on is_option_word() having passed the word. A short option is known
      // by that one character, so `-mhello` finds `m` even though the name still carries its
      // value.
      if (word.starts_with("--") ? long_name(arg) == word
                                 : (arg.short_name != 0 && word[1] == arg.short_name)) {
        return &arg;
      }
    }
    return nullptr;
  }

  Step take_option(size_t& i) {
    const std::string_view word = words_[i];
    std::string_view name = word;
    std::optional<std::string_view> attached;
    if (word.starts_with("--")) {
      if (auto eq = word.find('='); eq != std::string_view::npos) {
        name = word.substr(0, eq);
        attached = word.substr(eq + 1);
      }
    } else if (word.size() > 2) {
      // Both `-mhi` and `-m=hi` attach "hi". `-m=` attaches an empty value, which still counts as
      // given, so the next word is not consumed.
      attached = word.substr(word[2] == '=' ? 3 : 2);
    }

    // Comparing two characters also catches `-hx`, which is then refused below for its attached
    // value "x" instead of being looked up as an option.
    const bool is_help = spec_.help_flag && (name == "--help" || name.substr(0, 2) == "-h");
    const ArgSpec* arg = is_help ? nullptr : find_option(name);
    if (!is_help && arg == nullptr) {
      return std::unexpected(usage("unexpected argument " + in_quotes(name) + " found"));
    }
    if (is_help || arg->kind == ArgKind::Flag) {
      if (attached) {
        return std::unexpected(usage("unexpected value " + in_quotes(*attached) + " for " +
                                     in_quotes(is_help ? "--help" : long_name(*arg)) +
                                     " found; no more were expected"));
      }
      if (is_help) return std::unexpected(help_display(path_));
      return store(*arg, {});
    }
    if (!attached) {
      if (i + 1 >= words_.size()) {
        return std::unexpected(usage("a value is required for " + in_quotes(display_name(*arg)) +
                                     " but none was supplied"));
      }
      // Advancing the caller's index keeps run() from reading the value again as a word of its
      // own. Even "--" is taken here as a value.
      attached = words_[++i];
    }
    return store(*arg, *attached);
  }

  Step take_positional(std::string_view word) {
    if (next_positional_ >= positionals_.size()) {
      return std::unexpected(usage("unexpected argument " + in_quotes(word) + " found"));
    }
    const ArgSpec& arg = *positionals_[next_positional_];
    // The position stays on the trailing argument, so later words are appended to the same list,
    // and dashes in them are no longer read as options.
    if (arg.kind == ArgKind::Trailing) {
      only_positionals_ = true;
    } else {
      ++next_positional_;
    }
    return store(arg, word);
  }

  Step store(const ArgSpec& arg, std::string_view word) {
    // Positionals skip the duplicate check because a trailing list stores the same argument
    // repeatedly. Only typed options enter `given_`, so a default filled in later cannot cause a
    // conflict.
    if (!is_positional(arg.kind)) {
      if (auto step = check_given(arg); !step) return step;
      given_.push_back(&arg);
    }
    auto value = convert(arg, word);
    if (!value) {
      return std::unexpected(usage("invalid value " + in_quotes(word) + " for " +
                                   in_quotes(display_name(arg)) + ": " + value.error()));
    }
    matches_.values[std::string(arg.id)].push_back(std::move(*value));
    return {};
  }

  // Each flag and option at most once; a declared conflict holds both ways.
  Step check_given(const ArgSpec& arg) const {
    for (const ArgSpec* other : given_) {
      if (other == &arg) {
        return std::unexpected(
            usage("the argument " + in_quotes(display_name(arg)) + " cannot be used multiple times"));
      }
      if (arg.conflicts_with == other->id || other->conflicts_with == arg.id) {
        return std::unexpected(usage("the argument " + in_quotes(display_name(arg)) +
                                     " cannot be used with " + in_quotes(display_name(*other))));
      }
    }
    return {};
  }

  Step finish() {
    std::string missing;
    // Positionals before `next_positional_` are already filled. The missing ones are gathered
    // first so that one message names them all.
    for (size_t k = next_positional_; k < positionals_.size(); ++k) {
      if (positionals_[k]->kind != ArgKind::Required) continue;
      missing += (missing.empty() ? "" : " ") + display_name(*positionals_[k]);
    }
    if (!missing.empty()) {
      return std::unexpected(
          usage("the following required arguments were not provided: " + missing));
    }
    for (const auto& arg : spec_.args) {
      // An optional argument that was not typed gets no entry at all; a reader of Matches must
      // expect the key to be absent.
      if (matches_.values.contains(arg.id)) continue;
      if (arg.kind == ArgKind::Flag) {
        matches_.values[std::string(arg.id)].emplace_back(std::in_place_type<bool>, false);
      } else if (arg.kind == ArgKind::Defaulted || arg.kind == ArgKind::OptionDefault) {
        auto value = convert(arg, arg.default_value);
        if (!value) return std::unexpected(usage("invalid default of " + display_name(arg)));
        matches_.values[std::string(arg.id)].push_back(std::move(*value));
      }
    }
    return {};
  }

  const Path& path_;
  const CommandSpec& spec_;
  std::span<const std::string> words_;
  std::vector<const ArgSpec*> positionals_;
  size_t next_positional_ = 0;
  bool only_positionals_ = false;  // after "--", or once a trailing list has begun
  std::vector<const ArgSpec*> given_;
  Matches matches_;
};

// `help` followed by the names of nested subcommands.
ParseStop help_subcommand(Path& path, std::span<const std::string> names) {
  // Errors cut the path back to this depth, so they show the usage of the group where `help` was
  // typed, not of a command reached halfway.
  const size_t group_depth = path.size();
  for (const std::string& name : names) {
    const CommandSpec& current = *path.back();
    if (current.subcommands.empty()) {
      path.resize(group_depth);
      return usage_error(path, "unexpected argument " + in_quotes(name) + " found");
    }
    const CommandSpec* next =
        name == help_command().name ? &help_command() : find_subcommand(current, name);
    if (next == nullptr) {
      path.resize(group_depth);
      return usage_error(path, "unrecognized subcommand " + in_quotes(name));
    }
    path.push_back(next);
  }
  return help_display(path);
}

std::expected<Matches, ParseStop> match_level(Path& path, std::span<const std::string> words) {
  const CommandSpec& spec = *path.back();
  if (spec.subcommands.empty()) return CommandParser(path, words).run();

  if (words.empty()) return std::unexpected(help_display(path));
  const std::string& word = words.front();
  if (word == "-h" || word == "--help") return std::unexpected(help_display(path));
  if (!spec.version.empty() && (word == "-V" || word == "--version")) {
    return std::unexpected(ParseStop{StopKind::Version, {}, render_version(spec)});
  }
  if (word == help_command().name) return std::unexpected(help_subcommand(path, words.subspan(1)));
  const CommandSpec* sub = is_option_word(word) ? nullptr : find_subcommand(spec, word);
  if (sub == nullptr) {
    return std::unexpected(usage_error(path, is_option_word(word)
                                                 ? "unexpected argument " + in_quotes(word) + " found"
                                                 : "unrecognized subcommand " + in_quotes(word)));
  }

  // Pushed before descending, so that help and errors from the deeper level are rendered for the
  // subcommand.
  path.push_back(sub);
  auto child = match_level(path, words.subspan(1));
  if (!child) return child;
  Matches matches;
  matches.subcommand = sub->name;
  matches.subcommand_matches = std::make_unique<Matches>(std::move(*child));
  return matches;
}

}  // namespace

int exit_status(const ParseStop& stop) { return stop.kind == StopKind::UsageError ? 1 : 0; }

ParseStop usage_error(std::span<const CommandSpec* const> path, std::string message) {
  // Rendered before the return, because `message` is moved from there.
  std::string output = render_usage_error(path, message);
  return {StopKind::UsageError, std::move(message), std::move(output)};
}

std::expected<Matches, ParseStop> match_command_line(const CommandSpec& root,
                                                     std::span<const std::string> words) {
  Path path;
  path.reserve(3);  // the root, a group, its command: no regrowth on the way down
  path.push_back(&root);
  return match_level(path, words);
}

}  // namespace cli
