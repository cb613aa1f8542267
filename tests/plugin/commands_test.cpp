// The slash commands that the tool's texts name exist in the plugin, under
// the name Claude Code offers a plugin's command by (`/zek:NAME`).
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "live/resume.h"
#include "support/plugin_commands.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "vell/primer.h"

namespace {

using testing_support::read_file;
namespace fs = std::filesystem;

const fs::path kCommands = testing_support::plugin_commands::COMMANDS;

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
      {"live perch block", live::resume::active_perch_block("a", true)},
      {"listener perch block", live::resume::active_perch_block("a", false)},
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

// The commands hand the binary a text file the model wrote: it goes only
// when the command succeeded, and one that failed (a refused id, a message
// that could not be stored) leaves the user's text where it was.
TEST(PluginCommands, TheTextFileGoesOnlyWhenTheCommandSucceeds) {
  testing_support::FreshHome home{"home"};
  const testing_support::TempDir& tmp = home.folder();
  testing_support::RunOptions opts{.cwd = tmp.path().string()};
  opts.env["VELL"] = testing_support::vell_binary();
  opts.env["VELL_SESSION_ID"] = std::nullopt;
  opts.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  for (const char* id : {"a", "a-psyche", "bob"}) {
    ASSERT_EQ(testing_support::run_vell({"setup", id}, opts).status, 0) << id;
  }
  struct Case {
    std::string command;
    std::map<std::string, std::string> words;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"commune", {{"ID", "a"}}, true},       // spooled to a's psyche
      {"commune", {{"ID", "ghost"}}, false},  // NO_PERCH
      {"signoff", {{"ID", "b"}}, true},       // no psyche: the context is stored
      {"signoff", {{"ID", "../x"}}, false},   // INVALID_ID
      {"send", {{"TARGET", "bob"}, {"SENDER", "a"}}, true},
      {"send", {{"TARGET", "../x"}, {"SENDER", "a"}}, false},
  };
  fs::path file = tmp / "text.md";
  for (const auto& c : cases) {
    auto words = c.words;
    words["FILE"] = file.string();
    std::string line = testing_support::plugin_commands::command_line(c.command, words);
    SCOPED_TRACE(line);
    ASSERT_FALSE(line.empty()) << c.command << ".md runs no \"$VELL\" command";
    testing_support::write_file(file, "<live-context>the user's words</live-context>\n");
    auto ran = testing_support::run({"/bin/bash", "-c", line}, opts);
    EXPECT_EQ(ran.status == 0, c.succeeds) << ran.out << ran.err;
    EXPECT_EQ(fs::exists(file), !c.succeeds) << ran.out << ran.err;
  }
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
