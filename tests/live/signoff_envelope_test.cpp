// The init_signoff envelope: its fixed opening, its one line, and what the
// wrapper's signoff test makes of it.
#include <gtest/gtest.h>

#include "common/control_text.h"
#include "live/signoff.h"
#include "vell/poll/delivery_line.h"

namespace {

using common::git::Stamp;
using live::signoff::init_signoff_envelope;

// Machine and project only; the three optional fields are absent.
const Stamp PLAIN{"m", "p", std::nullopt, std::nullopt, std::nullopt};

TEST(SignoffEnvelope, Table) {
  const Stamp full{"m", "p", "main", "abc", "s"};
  struct Row {
    Stamp stamp;
    const char* blocks;
    // Absent and empty differ: an empty message still gets its FINAL COMMUNE heading, an absent
    // one leaves the heading out.
    std::optional<std::string_view> message;
    const char* want;
  };
  // Each line break becomes one br tag, whether it is a line feed, a carriage return or the pair
  // of them: three line feeds in a row give three tags, and a carriage return with its line feed
  // gives one. Blocks and message are not escaped, so markup in them arrives as it was written.
  const Row rows[] = {
      {PLAIN, "CURRENT_LIVE_CONTEXT:\n(none — first commune)", std::nullopt,
       R"(<EVENT type="init_signoff" timestamp="2026-05-20T01:02:03Z" machine="m" project="p">)"
       "Signoff initiated by Self<br><br>CURRENT_LIVE_CONTEXT:<br>(none — first commune)</EVENT>"},
      {full, "CURRENT_LIVE_CONTEXT:\nPRIOR LIVE BODY MARKER\n\n\nCURRENT_PROJECT_CONTEXT:\nP",
       "shutting down for the night",
       R"(<EVENT type="init_signoff" timestamp="2026-05-20T01:02:03Z" machine="m" project="p" )"
       R"(branch="main" head_sha="abc" head_subject="s">Signoff initiated by Self<br><br>)"
       "CURRENT_LIVE_CONTEXT:<br>PRIOR LIVE BODY MARKER<br><br><br>CURRENT_PROJECT_CONTEXT:<br>P"
       "<br><br>FINAL COMMUNE:<br>shutting down for the night</EVENT>"},
      // Nothing but line breaks is touched, in the blocks or the message.
      {PLAIN, "CURRENT_LIVE_CONTEXT:\r\nrole: <i>x</i> & \"q\"\r", "<live-context>\r\nL\n</live-context>",
       R"(<EVENT type="init_signoff" timestamp="2026-05-20T01:02:03Z" machine="m" project="p">)"
       "Signoff initiated by Self<br><br>CURRENT_LIVE_CONTEXT:<br>role: <i>x</i> & \"q\"<br>"
       "<br><br>FINAL COMMUNE:<br><live-context><br>L<br></live-context></EVENT>"},
      {PLAIN, "B", "", R"(<EVENT type="init_signoff" timestamp="2026-05-20T01:02:03Z" machine="m" project="p">)"
       "Signoff initiated by Self<br><br>B<br><br>FINAL COMMUNE:<br></EVENT>"},
  };
  for (const auto& row : rows) {
    std::string got = init_signoff_envelope("2026-05-20T01:02:03Z", row.stamp, row.blocks, row.message);
    EXPECT_EQ(got, row.want);
    // The poll passes it through as the line it is, and the wrapper sees a
    // signoff in that line.
    EXPECT_TRUE(vell::poll::is_single_line(got)) << got;
    // The empty second argument adds nothing to the line, so the envelope comes out as it went in.
    // Any raw line break left in it would split the delivery.
    auto line = vell::poll::delivery_line("a-psyche", "", got);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, got);
    EXPECT_TRUE(common::control_text::is_init_signoff_envelope(*line));
  }
}

TEST(SignoffEnvelope, StampFieldsAbsentLeaveNoAttribute) {
  std::string got = init_signoff_envelope("t", PLAIN, "B", std::nullopt);
  // An absent field must vanish together with its name, not show up as an empty attribute.
  for (const char* attr : {" branch=", " head_sha=", " head_subject=", "FINAL COMMUNE"}) {
    EXPECT_EQ(got.find(attr), std::string::npos) << attr;
  }
  // The timestamp is copied as it is given, so a bare t is enough here.
  EXPECT_TRUE(got.starts_with(R"(<EVENT type="init_signoff" timestamp="t" machine=)"));
}

}  // namespace
