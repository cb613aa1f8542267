// The slash commands that the tool's texts name exist in the plugin, under
// the name Claude Code offers a plugin's command by (`/zek:NAME`).
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/temp_dir.h"
#include "vell/primer.h"
#include "vell/resume.h"

namespace {

using testing_support::read_file;
namespace fs = std::filesystem;

const fs::path kCommands = fs::path(VELL_TEST_DATA).parent_path() / "plugin" / "commands";

// Claude Code's own commands, which the texts may name bare.
const std::set<std::string> kBuiltIn = {"clear"};

struct Named {
  std::set<std::string> prefixed;
  std::set<std::string> bare;
};

// A command is a slash after a blank, a backquote or the start of a line,
// so that paths such as `.claude/ID-commune.md` and closing tags do not count.
Named named_commands(const std::string& text) {
  static const std::regex command(R"((?:^|[\s`(])/(zek:)?([a-z][a-z-]*))");
  Named out;
  for (std::sregex_iterator it(text.begin(), text.end(), command), end; it != end; ++it) {
    ((*it)[1].matched ? out.prefixed : out.bare).insert((*it)[2].str());
  }
  return out;
}

TEST(PluginCommands, EveryCommandTheTextsNameIsAPluginCommand) {
  std::vector<std::pair<std::string, std::string>> texts = {
      {"primer", vell::primer::build_primer_body()},
      {"live perch block", vell::resume::active_perch_block("a", true)},
      {"listener perch block", vell::resume::active_perch_block("a", false)},
  };
  for (const auto& entry : fs::directory_iterator(kCommands)) {
    texts.emplace_back(entry.path().filename().string(), read_file(entry.path()));
  }
  std::set<std::string> named;
  for (const auto& [what, text] : texts) {
    Named found = named_commands(text);
    for (const auto& bare : found.bare) {
      EXPECT_TRUE(kBuiltIn.contains(bare)) << what << " names /" << bare << ", not /zek:" << bare;
    }
    named.insert(found.prefixed.begin(), found.prefixed.end());
  }
  for (const auto& name : named) {
    EXPECT_TRUE(fs::is_regular_file(kCommands / (name + ".md"))) << "no command file for /zek:" << name;
  }
  EXPECT_EQ(named, (std::set<std::string>{"commune", "force-stop", "list-agents", "listen", "live",
                                          "send", "signoff"}));
}

TEST(PluginCommands, EachFileHasADescriptionInItsFrontMatter) {
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(kCommands)) {
    ++files;
    std::string text = read_file(entry.path());
    auto close = text.find("\n---\n", 4);
    ASSERT_TRUE(text.starts_with("---\n") && close != std::string::npos) << entry.path();
    EXPECT_NE(text.substr(0, close).find("\ndescription: "), std::string::npos) << entry.path();
  }
  EXPECT_EQ(files, 7u);
}

}  // namespace
