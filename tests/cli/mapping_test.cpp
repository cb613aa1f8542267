// Mapping parser matches into records, and the agreement between the
// declared command tree and the records.

#include <gtest/gtest.h>

#include "cli/grammar.h"
#include "cli_test_support.h"

namespace mapping_test {

using namespace cli;

Matches level(std::string subcommand, Matches sub) {
  Matches m;
  m.subcommand = std::move(subcommand);
  m.subcommand_matches = std::make_unique<Matches>(std::move(sub));
  return m;
}

Matches values(std::initializer_list<std::pair<std::string, std::vector<Value>>> entries) {
  Matches m;
  for (const auto& [id, v] : entries) m.values[id] = v;
  return m;
}

TEST(CliMapping, MissingSubcommandAtEitherLevel) {
  const std::string text = "a subcommand is required but one was not provided";
  auto live = LiveCommands::from_matches(Matches{});
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().kind, MappingFailureKind::MissingSubcommand);
  EXPECT_EQ(live.error().message, text);

  auto top = Commands::from_matches(Matches{});
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().message, text);

  // `live` with nothing below it fails through the whole mapping.
  auto cli = Cli::from_matches(level("live", Matches{}));
  ASSERT_FALSE(cli.has_value());
  EXPECT_EQ(cli.error().kind, MappingFailureKind::MissingSubcommand);
  EXPECT_EQ(cli.error().message, text);
}

TEST(CliMapping, NoSubcommandLeavesTheCommandEmpty) {
  auto cli = Cli::from_matches(Matches{});
  ASSERT_TRUE(cli.has_value());
  EXPECT_FALSE(cli->command.has_value());
}

TEST(CliMapping, UnknownSubcommand) {
  auto top = Commands::from_matches(level("timed-pulse", Matches{}));
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().kind, MappingFailureKind::InvalidSubcommand);
  EXPECT_EQ(top.error().message, "the subcommand 'timed-pulse' wasn't recognized");
  // An alias is resolved by the parser; the mapping knows canonical names only.
  EXPECT_FALSE(Commands::from_matches(level("deliver", Matches{})).has_value());
}

TEST(CliMapping, FirstMissingFieldEndsTheMapping) {
  struct Case {
    std::string subcommand;
    Matches sub;
    std::string id;
  };
  std::vector<Case> cases;
  cases.push_back({"new-alarm", Matches{}, "self_id"});
  cases.push_back({"new-alarm", values({{"self_id", {std::string("a")}}}), "time_spec"});
  cases.push_back({"setup", values({{"id", {std::string("a")}}}), "mode"});
  cases.push_back(
      {"poll", values({{"id", {std::string("a")}}, {"mode", {std::string("listen")}}}), "setup"});
  cases.push_back({"_psyche-wrapper",
                   values({{"self_id", {std::string("a")}}, {"period", {std::uint64_t{1}}}}),
                   "gen"});
  // A value of the wrong type counts as missing.
  cases.push_back({"doctor", values({{"fix", {std::string("yes")}}}), "fix"});
  for (auto& [subcommand, sub, id] : cases) {
    auto top = Commands::from_matches(level(subcommand, std::move(sub)));
    ASSERT_FALSE(top.has_value()) << subcommand;
    EXPECT_EQ(top.error().kind, MappingFailureKind::MissingRequiredArgument);
    EXPECT_EQ(top.error().message, "the following required argument was not provided: " + id);
  }
}

TEST(CliMapping, OptionalFieldsAndListsMayBeAbsent) {
  auto top = Commands::from_matches(level(
      "new-alarm", values({{"self_id", {std::string("a")}}, {"time_spec", {std::string("+1h")}}})));
  ASSERT_TRUE(top.has_value());
  const Commands expected = commands::NewAlarm{.self_id = "a", .time_spec = "+1h"};
  EXPECT_EQ(*top, expected);
}

// Each declared command has the record of the same position and name, whose
// fields are the declared arguments in their order.
template <class Variant, size_t... I>
void expect_agreement(const CommandSpec& group, std::index_sequence<I...>) {
  ASSERT_EQ(group.subcommands.size(), sizeof...(I));
  auto one = [&]<size_t K>() {
    using Record = std::variant_alternative_t<K, Variant>;
    const CommandSpec& spec = group.subcommands[K];
    EXPECT_EQ(spec.name, RecordInfo<Record>::name);
    std::vector<std::string_view> field_ids;
    std::apply([&](const auto&... f) { (field_ids.push_back(f.id), ...); }, RecordInfo<Record>::fields());
    std::vector<std::string_view> arg_ids;
    for (const auto& arg : spec.args) arg_ids.push_back(arg.id);
    if (spec.name == "live") arg_ids = {"command"};
    EXPECT_EQ(field_ids, arg_ids) << spec.name;
  };
  (one.template operator()<I>(), ...);
}

TEST(CliMapping, DeclarationAndRecordsAgree) {
  const CommandSpec& root = command_tree();
  expect_agreement<CommandsVariant>(
      root, std::make_index_sequence<std::variant_size_v<CommandsVariant>>{});
  const CommandSpec* live = find_subcommand(root, "live");
  ASSERT_NE(live, nullptr);
  expect_agreement<LiveVariant>(*live,
                                std::make_index_sequence<std::variant_size_v<LiveVariant>>{});
}

// read-message is the one hidden command a user may be told to run (a hook
// block names it for a message it could show only cut).
TEST(CliMapping, TreeShape) {
  const CommandSpec& root = command_tree();
  EXPECT_EQ(root.subcommands.size(), 30u);
  size_t hidden = 0;
  for (const auto& sub : root.subcommands) hidden += sub.hidden ? 1 : 0;
  EXPECT_EQ(hidden, 14u);
  EXPECT_EQ(find_subcommand(root, "deliver"), find_subcommand(root, "send"));
  EXPECT_EQ(find_subcommand(root, "ask"), find_subcommand(root, "ring"));
  EXPECT_EQ(find_subcommand(root, "live")->subcommands.size(), 15u);
}

}  // namespace mapping_test
