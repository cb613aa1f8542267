// The control texts: the pulse line as it is printed and recognised, and the
// signoff envelope told from prose that quotes it.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/control_text.h"

namespace control_text_test {

namespace control_text = common::control_text;

TEST(ControlText, PulseTriggerLine) {
  EXPECT_EQ(control_text::pulse_trigger_line("2026-05-13T07:42:25Z"), "PULSE_TRIGGER (2026-05-13T07:42:25Z)");
  EXPECT_TRUE(control_text::is_pulse_trigger(control_text::pulse_trigger_line("2026-05-13T07:42:25Z")));
  const std::vector<std::pair<std::string, bool>> cases = {
      {"PULSE_TRIGGER", true},
      {"PULSE_TRIGGER then anything", true},
      {"PULSE_TRIGGERED", true},
      {"", false},
      {" PULSE_TRIGGER", false},  // the wrapper trims before it asks; a poll does not
      {"pulse_trigger (2026-05-13T07:42:25Z)", false},
      {"PULSE TRIGGER", false},
      {"TIMED PULSE (target=t; fired=f): x", false},
  };
  for (const auto& [text, pulse] : cases) EXPECT_EQ(control_text::is_pulse_trigger(text), pulse) << text;
}

TEST(ControlText, SignoffShapeOnlyInItsRawForm) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"(<EVENT type="init_signoff" timestamp="2026-05-13T21:53:23-07:00">Signoff initiated by Self</EVENT>)", true},
      {R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>night night</EVENT>)", true},
      {R"(<EVENT type="INIT_SIGNOFF" timestamp="...">body</EVENT>)", true},
      {R"(<event TYPE="Init_Signoff">)", true},
      {R"(<EVENT type="init_signoff")", true},  // no end of the tag needed
      {R"(<EVENT type="msg" from="x"><EVENT type="init_signoff" timestamp="t">body</EVENT></EVENT>)", true},
      {R"(prose, then <EVENT type="init_signoff" timestamp="t">)", true},
      {"", false},
      {"INIT_SIGNOFF (ts): body", false},
      {R"(<EVENT type="msg" from="bob">hello</EVENT>)", false},
      {"we talked about init_signoff and drain_stale_init_signoffs", false},
      {R"(<EVENT type="msg" from="x">&lt;EVENT type=&quot;init_signoff&quot;&gt;</EVENT>)", false},
      {R"(<EVENT type="echo_commune" from="a-psyche">about &quot;init_signoff&quot;</EVENT>)", false},
      // The type must be the tag's first attribute, after one blank, whole.
      {R"(<EVENT timestamp="t" type="init_signoff">x</EVENT>)", false},
      {R"(<EVENT  type="init_signoff">x</EVENT>)", false},
      {R"(<EVENT type="init_signoffs">x</EVENT>)", false},
      {R"(<EVENT type="init_signoff>x</EVENT>)", false},
      {R"(<EVENT type='init_signoff'>x</EVENT>)", false},
      {R"(<EVENTtype="init_signoff">x</EVENT>)", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(control_text::is_init_signoff_envelope(text), expected) << text;
  }
}

}  // namespace control_text_test
