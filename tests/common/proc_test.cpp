#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "common/proc.h"
#include "common/registry.h"
#include "common/types.h"
#include "common/vellary/home.h"
#include "common/vellary/liveness.h"
#include "common/vellary/paths.h"
#include "support/child.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace proc_test {

using namespace common::proc;

ProcessTable chain(std::initializer_list<std::tuple<uint32_t, uint32_t, const char*>> rows) {
  ProcessTable t;
  for (auto [pid, parent, name] : rows) t[pid] = ProcessRow{parent, {name}};
  return t;
}

TEST(ParentPid, WalkRules) {
  // Ancestor named claude (any case, as a substring) is answered.
  EXPECT_EQ(find_claude_ancestor(chain({{10, 9, "self"}, {9, 8, "bash"}, {8, 1, "Claude.exe"}}), 10),
            8u);
  // A node process with a claude argv[0] base name.
  ProcessTable node = chain({{10, 9, "self"}, {9, 1, "node"}});
  node[9].names.push_back("claude");
  EXPECT_EQ(find_claude_ancestor(node, 10), 9u);
  // The own name is never tested; without a match the immediate parent wins.
  EXPECT_EQ(find_claude_ancestor(chain({{10, 9, "claude"}, {9, 1, "bash"}, {1, 0, "init"}}), 10), 9u);
  // Parent 0 ends the walk; absent when the process is not in the table.
  EXPECT_EQ(find_claude_ancestor(chain({{10, 0, "self"}}), 10), std::nullopt);
  EXPECT_EQ(find_claude_ancestor(chain({}), 10), std::nullopt);
  // A cycle ends the walk without repeating a process.
  EXPECT_EQ(find_claude_ancestor(chain({{10, 9, "a"}, {9, 10, "b"}}), 10), 9u);
  // An exited immediate parent is still the fallback.
  EXPECT_EQ(find_claude_ancestor(chain({{10, 9, "self"}}), 10), 9u);
}

TEST(ParentPid, TestsAtMostTenAncestors) {
  ProcessTable t;
  for (uint32_t p = 100; p > 80; --p) t[p] = ProcessRow{p - 1, {"sh"}};
  t[90].names = {"claude"};  // the tenth ancestor of 100
  EXPECT_EQ(find_claude_ancestor(t, 100), 90u);
  t[90].names = {"sh"};
  t[89].names = {"claude"};  // the eleventh
  EXPECT_EQ(find_claude_ancestor(t, 100), 99u);
}

// The walk over the real /proc finds Claude by its process's own name (in
// which a ")" does not end it) or by its program's (its first argument).
TEST(ParentPid, RealTreeFindsClaude) {
  struct Case {
    const char* program;  // the shell copied under this name
    const char* argv0;    // and exec'd under this one
  } cases[] = {{"claude", "sh"}, {"shell) claude (x", "sh"}, {"sh", "claude"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ", " + c.argv0);
    testing_support::TempDir t;
    auto program = t / c.program;
    std::filesystem::copy_file("/bin/sh", program);
    auto report = t / "report";
    std::string script = std::string("echo $$; sh -c '\"") + VELL_TEST_HELPER +
                         "\" parent-pid \"" + report.string() + "\"; true'; true";
    auto r = testing_support::run(
        {"bash", "-c", "exec -a \"$0\" \"$1\" -c \"$2\"", c.argv0, program.string(), script});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testing_support::read_file(report) + "\n", r.out);
  }
}

// Each form a caller reads a pid in: /proc's own (any id, ten digits at
// most), a pid file (one that may be signalled, ten digits at most), the
// wrapper's variable (one that may be signalled, padded without end) and a
// listener's card (any id, padded without end).
TEST(PidText, EachFormTakesItsOwnInputs) {
  constexpr std::nullopt_t NO = std::nullopt;  // refused
  struct Form {
    const char* name;
    PidRange range;
    PidWidth width;
  } forms[] = {
      {"proc", PidRange::Any, PidWidth::Kernel},
      {"pid file", PidRange::Signalable, PidWidth::Kernel},
      {"variable", PidRange::Signalable, PidWidth::Padded},
      {"card", PidRange::Any, PidWidth::Padded},
  };
  struct Case {
    std::string text;
    std::optional<uint32_t> proc, pid_file, variable, card;
  } cases[] = {
      {"", NO, NO, NO, NO},
      {"0", 0, NO, NO, 0},
      {"1", 1, NO, NO, 1},
      {"2", 2, 2, 2, 2},
      {"42", 42, 42, 42, 42},
      {"007", 7, 7, 7, 7},
      {"0000000042", 42, 42, 42, 42},
      {"00000000042", NO, NO, 42, 42},
      {"0000000000000000000000000000001", NO, NO, NO, 1},
      {"2147483647", 2147483647, 2147483647, 2147483647, 2147483647},
      {"002147483647", NO, NO, 2147483647, 2147483647},
      {"2147483648", 2147483648u, NO, NO, 2147483648u},
      {"4294967295", 4294967295u, NO, NO, 4294967295u},
      {"4294967296", NO, NO, NO, NO},
      {"18446744073709551616", NO, NO, NO, NO},
      {"+42", NO, NO, NO, NO},
      {"-1", NO, NO, NO, NO},
      {" 42", NO, NO, NO, NO},
      {"42 ", NO, NO, NO, NO},
      {"42\n", NO, NO, NO, NO},
      {std::string("4\0" "2", 3), NO, NO, NO, NO},
      {"0x2a", NO, NO, NO, NO},
      {"4.2", NO, NO, NO, NO},
      {"4e1", NO, NO, NO, NO},
      {"\xd9\xa4\xd9\xa2", NO, NO, NO, NO},  // Arabic-Indic digits
  };
  for (const auto& c : cases) {
    const std::optional<uint32_t> want[] = {c.proc, c.pid_file, c.variable, c.card};
    for (size_t f = 0; f < std::size(forms); ++f) {
      EXPECT_EQ(parse_pid(c.text, forms[f].range, forms[f].width), want[f])
          << forms[f].name << ": \"" << c.text << '"';
    }
  }
}

TEST(Liveness, EdgePids) {
  EXPECT_FALSE(is_process_alive(0));
  EXPECT_FALSE(is_process_alive(static_cast<uint32_t>(INT_MAX) + 1));
  EXPECT_FALSE(is_process_alive(4294967295u));
  EXPECT_TRUE(is_process_alive(static_cast<uint32_t>(::getpid())));
}

TEST(Liveness, ZombieAndReapedChildAreDead) {
  auto child = testing_support::Child::fork([] { return 0; });
  pid_t pid = child.pid();
  // Unreaped, the child is a zombie.
  EXPECT_TRUE(testing_support::eventually([&] { return !is_process_alive(static_cast<uint32_t>(pid)); }));
  (void)child.wait();
  EXPECT_FALSE(is_process_alive(static_cast<uint32_t>(pid)));
}

// Claude Code as the first process of its pid namespace (a container
// started as `claude`) sets up A; a second `claude` of that namespace sets
// up B. Both are online inside and, looked up in their namespace, from
// here; once the namespace has ended neither is, though ids such as theirs
// name kernel threads here.
TEST(Liveness, RecordsOfAnotherPidNamespace) {
  if (testing_support::run({"unshare", "-p", "-f", "--mount-proc", "true"}).status != 0) {
    GTEST_SKIP() << "no new pid namespace may be made here (unshare -p needs root or a user "
                    "namespace)";
  }
  testing_support::FreshHome home;
  auto claude = home / "claude";
  std::filesystem::copy_file("/bin/sh", claude);
  auto dir = home.path().string();
  std::string inner = "\"$VELL\" setup B >/dev/null; \"$VELL\" list --all >\"$DIR/inside\"; "
                      ": >\"$DIR/up\"; while [ ! -e \"$DIR/end\" ]; do sleep 0.05; done";
  std::string first = "\"$VELL\" setup A >/dev/null; \"$CLAUDE\" -c '" + inner + "'";
  auto child = testing_support::Child::start(
      {"unshare", "-p", "-f", "--kill-child", "--mount-proc", claude.string(), "-c", first},
      {.env = {{"VELL", testing_support::vell_binary()},
               {"CLAUDE", claude.string()},
               {"DIR", dir},
               {"VELL_SESSION_ID", "ns"}},
       .stdin_file = "/dev/null",
       .own_group = true});
  ASSERT_TRUE(child);
  ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(home / "up"); }))
      << "the namespace never came up";
  auto a = common::types::read_info_at(common::vellary::perch_dir("A"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->parent_pid, 1u);
  EXPECT_TRUE(a->parent_start);
  EXPECT_NE(a->pid_ns, common::proc::own_pid_namespace());
  std::string inside = testing_support::read_file(home / "inside");
  EXPECT_NE(inside.find(":A"), std::string::npos) << inside;
  EXPECT_NE(inside.find(":B"), std::string::npos) << inside;
  EXPECT_TRUE(common::vellary::is_perch_online("A"));
  EXPECT_TRUE(common::vellary::is_perch_online("B"));

  testing_support::write_file(home / "end", "");
  ASSERT_TRUE(child.wait());
  EXPECT_FALSE(common::vellary::is_perch_online("A"));
  EXPECT_FALSE(common::vellary::is_perch_online("B"));
}

// A `sleep` with `env` set (a nullopt unsets) in `cwd`, as `user` when one
// is named, running by the time it is returned (its command line is the
// sleep's, not that of what set up its user).
std::optional<testing_support::Child> sleeper(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
    const std::optional<std::filesystem::path>& cwd = std::nullopt,
    std::optional<testing_support::UserIds> user = std::nullopt) {
  testing_support::RunOptions options{.stdin_file = "/dev/null",
                                      .out = testing_support::Output::Null,
                                      .err = testing_support::Output::Null,
                                      .own_group = true,
                                      .user = user};
  for (const auto& [name, value] : env) options.env[name] = value;
  if (cwd) options.cwd = cwd->string();
  auto child = testing_support::Child::start({"sleep", "300"}, options);
  if (!child) return std::nullopt;
  uint32_t pid = static_cast<uint32_t>(child.pid());
  testing_support::eventually([&] {
    auto argv = process_argv(pid);
    return argv && !argv->empty() && (*argv)[0] == "sleep";
  });
  return child;
}

bool runs_sleep(const std::vector<std::string>& argv) { return !argv.empty() && argv[0] == "sleep"; }

// A process is one of this store's when it runs as our user and its store,
// resolved from its environment by our own rules, is our store's folder by
// device and inode, whatever path names it. Only then may it be signalled.
TEST(Ours, SameUserAndTheSameStoreFolder) {
  namespace fs = std::filesystem;
  testing_support::FreshHome ours{"home/.local/share/zek"};
  const testing_support::TempDir& t = ours.folder();
  fs::path home = t / "home";
  fs::path store = ours.path();
  fs::create_directories(store);
  fs::create_directories(t / "other");
  fs::create_symlink(store, t / "link");
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  const Env no_store = {{"ZEK_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
  auto with = [&](Env more) {
    Env env = no_store;
    env.insert(env.end(), more.begin(), more.end());
    return env;
  };
  struct Case {
    std::string name;
    Env env;
    std::optional<fs::path> cwd;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"our ZEK_HOME", with({{"ZEK_HOME", store.string()}}), std::nullopt, true},
      {"another ZEK_HOME", with({{"ZEK_HOME", (t / "other").string()}}), std::nullopt, false},
      {"a link to our store", with({{"ZEK_HOME", (t / "link").string()}}), std::nullopt, true},
      {"a store that does not exist", with({{"ZEK_HOME", (t / "none").string()}}), std::nullopt, false},
      {"the default of our HOME", with({{"HOME", home.string()}}), std::nullopt, true},
      {"the default of another HOME", with({{"HOME", (t / "other").string()}}), std::nullopt, false},
      {"XDG_DATA_HOME", with({{"XDG_DATA_HOME", (home / ".local" / "share").string()}}), std::nullopt,
       true},
      {"an empty ZEK_HOME: the default", with({{"ZEK_HOME", ""}, {"HOME", home.string()}}), std::nullopt,
       true},
      {"a relative ZEK_HOME from its folder", with({{"ZEK_HOME", ".local/share/zek"}}), home, true},
      {"a relative ZEK_HOME from elsewhere", with({{"ZEK_HOME", ".local/share/zek"}}), t / "other", false},
  };
  for (const auto& c : cases) {
    auto child = sleeper(c.env, c.cwd);
    ASSERT_TRUE(child) << c.name;
    uint32_t pid = static_cast<uint32_t>(child->pid());
    EXPECT_EQ(is_ours(pid, runs_sleep), c.ours) << c.name;
    EXPECT_FALSE(is_ours(pid, [](const std::vector<std::string>&) { return false; })) << c.name;
    EXPECT_EQ(signal_if_ours(pid, SIGTERM, runs_sleep), c.ours) << c.name;
    if (!c.ours) {
      EXPECT_TRUE(is_process_alive(pid)) << c.name;
      child->kill();
    }
    (void)child->wait();
  }
  auto any = [](const std::vector<std::string>&) { return true; };
  for (uint32_t pid : {0u, 1u, static_cast<uint32_t>(::getpid())}) EXPECT_FALSE(is_ours(pid, any)) << pid;
  // Another user with our very store is not ours.
  if (::geteuid() == 0) {
    auto other = sleeper({{"ZEK_HOME", store.string()}}, std::nullopt,
                         testing_support::UserIds{65534, 65534});
    ASSERT_TRUE(other);
    EXPECT_FALSE(is_ours(static_cast<uint32_t>(other->pid()), runs_sleep));
    other->kill();
    (void)other->wait();
  }
}

// Without --mount-proc a new pid namespace still sees our /proc, where its
// ids name other processes (its pid 2 is our `kthreadd`): a poll there
// records no start time, and from here its perch reads online while it
// runs, offline once the namespace has ended.
TEST(Liveness, NoStartTimeFromAProcOfAnotherNamespace) {
  if (testing_support::run({"unshare", "-p", "-f", "true"}).status != 0) {
    GTEST_SKIP() << "no new pid namespace may be made here (unshare -p needs root or a user "
                    "namespace)";
  }
  EXPECT_TRUE(proc_is_our_namespaces());
  testing_support::FreshHome home;
  auto child = testing_support::Child::start(
      {"unshare", "-p", "-f", "--kill-child", "sh", "-c", "\"$VELL\" poll P & wait"},
      {.env = {{"VELL", testing_support::vell_binary()}, {"VELL_SESSION_ID", "ns"}},
       .stdin_file = "/dev/null",
       .own_group = true});
  ASSERT_TRUE(child);
  std::optional<common::types::InfoJson> p;
  ASSERT_TRUE(testing_support::eventually([&] {
    p = common::types::read_info_at(common::vellary::perch_dir("P"));
    return p && p->pid.is_number() &&
           common::registry::lookup_pid("P", common::vellary::vellary_dir()) == p->pid.as_number();
  })) << "the poll never came up";
  EXPECT_NE(p->pid_ns, own_pid_namespace());
  EXPECT_EQ(p->pid_start, std::nullopt);
  EXPECT_EQ(p->parent_start, std::nullopt);
  EXPECT_TRUE(common::vellary::is_perch_online("P"));
  child.kill();
  ASSERT_TRUE(child.wait());
  EXPECT_TRUE(testing_support::eventually([] { return !common::vellary::is_perch_online("P"); }));
}

}  // namespace proc_test
