#include "cli/cli.h"

#include <cstdio>
#include <vector>

#include "cli/dispatch.h"
#include "cli/grammar.h"
#include "cli/help.h"
#include "common/console.h"
#include "common/process.h"
#include "common/try.h"

namespace cli {

std::expected<Cli, ParseStop> parse(std::span<const std::string> words) {
  const CommandSpec* root[] = {&command_tree()};
  TRY_ASSIGN(auto matches, match_command_line(command_tree(), words));
  auto cli = Cli::from_matches(matches);
  if (!cli) return std::unexpected(usage_error(root, std::move(cli.error().message)));
  if (!cli->command) return std::unexpected(ParseStop{StopKind::Help, {}, render_help(root)});
  return std::move(*cli);
}

namespace {

// The commands Claude Code runs as hooks of the plugin.
bool is_hook_command(std::string_view path) {
  return path == "plugin-session-start" || path.starts_with("hook-");
}

}  // namespace

int main(int argc, char** argv) {
  common::process::ignore_broken_pipe();
  // A lone version flag is asked on every hook call; it is answered with the
  // parser's own text before any word is copied or matched.
  if (argc == 2 &&
      (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
    std::string text = render_version(command_tree());
    std::fwrite(text.data(), 1, text.size(), stdout);
    return common::console::finish_output(0, "--version");
  }
  std::vector<std::string> words;
  words.reserve(static_cast<size_t>(argc > 1 ? argc - 1 : 0));
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  auto cli = parse(words);
  if (!cli) {
    const ParseStop& stop = cli.error();
    std::FILE* stream = stop.kind == StopKind::UsageError ? stderr : stdout;
    std::fwrite(stop.output.data(), 1, stop.output.size(), stream);
    std::fflush(stream);
    return common::console::finish_output(exit_status(stop), "--help");
  }
  std::string path = command_path(*cli);
  int status = dispatch(*cli);
  if (is_hook_command(path)) return common::console::finish_hook_output(path);
  return common::console::finish_output(status, path);
}

}  // namespace cli
