// Damaged store files: a spool, the registry, a perch record or an alarm
// store overwritten with garbage or cut short. The command that needs the
// file says so in one line and fails; nothing crashes; the other perches
// keep working.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "fault_support.h"
#include "stress_support.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::run_vell;
using testing_support::RunOptions;
using testing_support::RunResult;

// What may stand in a store file's place: bytes that are no JSON, a cut
// file, a document nested far past any record, or no file at all but a
// FIFO (which would hang a blocking open), a socket or a folder.
enum class Damage { Garbage, Truncated, Deep, Fifo, Socket, Folder };

const std::pair<const char*, Damage> kDamages[] = {
    {"nested 200,000 deep", Damage::Deep}, {"garbage", Damage::Garbage},
    {"truncated", Damage::Truncated},      {"FIFO", Damage::Fifo},
    {"socket", Damage::Socket},            {"folder", Damage::Folder},
};

void damage(const fs::path& file, Damage how) {
  ASSERT_TRUE(fs::exists(fs::symlink_status(file))) << file;
  switch (how) {
    case Damage::Garbage: {
      std::string junk;
      for (int i = 0; i < 300; ++i) junk += "this is not what you think it is\n";
      std::ofstream(file, std::ios::binary | std::ios::trunc) << junk;
      return;
    }
    case Damage::Truncated:
      fs::resize_file(file, std::max<uintmax_t>(fs::file_size(file) / 2, 1));
      return;
    case Damage::Deep: {
      // Still the file's own fields, with one more that no reader knows.
      std::string text = testing_support::read_file(file);
      ASSERT_TRUE(text.starts_with('{') || text.starts_with('[')) << text;
      std::string deep = text.starts_with('{') ? R"("z":)" : "";
      for (int i = 0; i < 200000; ++i) deep += R"({"a":)";
      deep += '1' + std::string(200000, '}');
      bool empty = text.find_first_not_of(" \n", 1) == text.size() - 1;
      text.insert(1, empty ? deep : deep + ",");
      testing_support::write_file(file, text);
      return;
    }
    case Damage::Fifo:
      fs::remove_all(file);
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      return;
    case Damage::Socket: {
      fs::remove_all(file);
      int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(sock, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(file.native().size(), sizeof addr.sun_path);
      std::memcpy(addr.sun_path, file.c_str(), file.native().size() + 1);
      EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(sock);
      return;
    }
    case Damage::Folder:
      fs::remove_all(file);
      fs::create_directory(file);
      return;
  }
}

class FaultCorrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"hurt", "well"}) {
      ASSERT_EQ(vell({"setup", id}).status, 0);
      ASSERT_EQ(vell({"send", id, "me"}, "first").status, 0);
    }
    ASSERT_EQ(vell({"new-alarm", "hurt", "+90m", "--", "later"}).status, 0);
    // Lookups write nothing; a listener's registration makes the registry.
    ASSERT_EQ(poll_once("lone").status, 0);
  }

  RunResult vell(const std::vector<std::string>& args, const std::string& in = "") {
    RunOptions o;
    o.stdin_text = in;
    o.timeout = std::chrono::seconds(30);
    return run_vell(args, o);
  }
  RunResult poll_once(const std::string& id) {
    return vell({"poll", id, "listen", "--once", "--pulse-interval", "0"});
  }
  fs::path store(const std::string& rel) const { return home_.path() / rel; }

  // The untouched perch still takes and gives messages.
  void expect_well_works(bool can_poll = true) {
    auto sent = vell({"send", "well", "me"}, "still here");
    fault::expect_no_crash(sent, "send to the sound perch");
    EXPECT_EQ(sent.status, 0) << sent.err;
    if (!can_poll) return;
    std::string out;
    for (int i = 0; i < 3 && out.find("still here") == std::string::npos; ++i) {
      auto polled = poll_once("well");
      fault::expect_no_crash(polled, "poll of the sound perch");
      EXPECT_EQ(polled.status, 0) << polled.err;
      out += polled.out;
    }
    EXPECT_NE(out.find("still here"), std::string::npos) << out;
  }

  testing_support::FreshHome home_;
};

// A FIFO, socket or folder in the spool's place fails as a damaged file
// does, at once: a blocking open of a FIFO would wait for a writer for ever.
TEST_F(FaultCorrupt, DamagedSpoolFailsItsPerchInOneLine) {
  for (auto [name, how] : std::span(kDamages).subspan(1)) {
    SCOPED_TRACE(name);
    damage(store("vellary/hurt/spool.db"), how);
    fault::expect_one_line_failure(vell({"send", "hurt", "me"}, "lost?"), "send to a damaged spool");
    fault::expect_one_line_failure(poll_once("hurt"), "poll of a damaged spool");
    fault::expect_one_line_failure(vell({"read-message", "hurt", "1"}),
                                   "read-message of a damaged spool");
    expect_well_works();
  }
}

// A link in the spool's place, to another perch's spool, is no spool of
// this perch: reading its message through the link would show another
// perch's message as this one's.
TEST_F(FaultCorrupt, ALinkInTheSpoolsPlaceIsRefused) {
  fs::remove(store("vellary/hurt/spool.db"));
  fs::create_symlink(store("vellary/well/spool.db"), store("vellary/hurt/spool.db"));
  auto read = vell({"read-message", "hurt", "1"});
  fault::expect_one_line_failure(read, "read-message through a link");
  EXPECT_TRUE(read.err.starts_with("READ_FAILED: hurt message 1: not a regular file: ")) << read.err;
  EXPECT_EQ(read.out, "");
  fault::expect_one_line_failure(vell({"send", "hurt", "me"}, "lost?"), "send through a link");
  fault::expect_one_line_failure(poll_once("hurt"), "poll through a link");
  EXPECT_TRUE(fs::is_symlink(store("vellary/hurt/spool.db")));
  expect_well_works();
}

TEST_F(FaultCorrupt, DamagedRegistryFailsThePollInOneLineAndSendsStillSpool) {
  for (auto how : {Damage::Garbage, Damage::Truncated}) {
    SCOPED_TRACE(how == Damage::Garbage ? "garbage" : "truncated");
    damage(store("vellary/.registry"), how);
    fault::expect_one_line_failure(poll_once("hurt"), "poll with a damaged registry");
    expect_well_works(false);
    EXPECT_FALSE(stress::pending_bodies(home_.path(), "well").empty());
    auto listed = vell({"list"});
    fault::expect_no_crash(listed, "list with a damaged registry");
  }
}

TEST_F(FaultCorrupt, DamagedRecordIsSkippedByListAndNeverCrashes) {
  for (auto [name, how] : kDamages) {
    SCOPED_TRACE(name);
    damage(store("vellary/hurt/info.json"), how);
    auto listed = vell({"list", "--all"});
    fault::expect_no_crash(listed, "list over a damaged record");
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("well"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("hurt"), std::string::npos) << listed.out;
    auto polled = poll_once("hurt");
    fault::expect_no_crash(polled, "poll of a perch with a damaged record");
    if (polled.status != 0) fault::expect_one_line_failure(polled, "poll of a damaged record");
    expect_well_works();
  }
}

TEST_F(FaultCorrupt, DamagedAlarmStoreIsNeitherTrustedNorSilentlyOverwritten) {
  // The damages whose bytes can be compared afterwards.
  for (auto [name, how] : std::span(kDamages).first(3)) {
    SCOPED_TRACE(name);
    auto file = store("pulses/hurt.json");
    damage(file, how);
    std::string before = testing_support::read_file(file);
    auto added = vell({"new-alarm", "hurt", "+5m", "--", "again"});
    fault::expect_one_line_failure(added, "new-alarm over a damaged store");
    EXPECT_EQ(testing_support::read_file(file), before) << "the damaged store was replaced";
    auto polled = poll_once("hurt");
    fault::expect_no_crash(polled, "poll of a perch with a damaged alarm store");
    expect_well_works();
  }
}

}  // namespace
