/*
 * Checks that transcript_session_ids pulls session ids out of JSON-lines text, ordered by last
 * appearance with the newest first, each once, without the caller's own id and at most 16.
 */
#include <gtest/gtest.h>

#include "vell/hooks.h"

namespace hooks_ended_agent_test {

using namespace vell::hooks;

TEST(SessionStartPieces, TranscriptSessionIds) {
  const std::string a = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  auto line = [](const std::string& id) { return R"({"type":"user","session_id":")" + id + "\"}\n"; };
  // 20 sessions, then `a`: the newest 16 are `a` and the last 15 of them.
  std::string many;
  std::vector<std::string> newest16{a};
  for (int i = 10; i < 30; ++i) many += line("00000000-0000-0000-0000-0000000000" + std::to_string(i));
  many += line(a);
  // Suffixes run from 10 to 29 before a, so 29 down to 15 fill the 15 places after it and 10 to 14
  // are dropped.
  for (int i = 29; newest16.size() < 16; --i) {
    newest16.push_back("00000000-0000-0000-0000-0000000000" + std::to_string(i));
  }
  // In the cut cases, substr(0, 40) ends 11 characters into the id and substr(20) starts inside
  // the session_id key, so neither fragment yields an id.
  struct Case {
    std::string name, text, own;
    std::vector<std::string> ids;
  } cases[] = {
      {"none", "", b, {}},
      {"the own id left out", line(b) + line(a) + line(b), b, {a}},
      {"each once, newest first", line(a) + line(b) + line(a), "", {a, b}},
      {"newest first", line(a) + line(b), "", {b, a}},
      {"not a uuid", line("prior-uuid") + line(a + "0"), "", {}},
      {"cut at the end", line(a).substr(0, 40), "", {}},
      {"a line cut at the head of the text", line(a).substr(20) + line(b), "", {b}},
      {"the newest 16", many, "", newest16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transcript_session_ids(c.text, c.own), c.ids) << c.name;
  }
}

}  // namespace hooks_ended_agent_test
