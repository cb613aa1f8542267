// The death notice's parser, through a table of what reaches the Spine.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "live/spine.h"

namespace {

using live::spine::extract_psyche_dead_id;

TEST(SpineNotice, ExtractPsycheDeadId) {
  const std::string long_id(70, 'x');
  const struct {
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {"<EVENT type=\"msg\" from=\"s-touch\">PSYCHE_DEAD: a-psyche</EVENT>", "a-psyche"},
      {"PSYCHE_DEAD: a-psyche", "a-psyche"},
      {"PSYCHE_DEAD: foo\nmore text", "foo"},
      {"PSYCHE_DEAD:   foo_1\r\nrest", "foo_1"},
      {"before PSYCHE_DEAD: mid-psyche after", std::nullopt},  // the blank is in the id
      {"before PSYCHE_DEAD: mid-psyche", "mid-psyche"},
      {"<EVENT type=\"msg\" from=\"b\">hello world</EVENT>", std::nullopt},
      {"PSYCHE_DEAD: ", std::nullopt},
      {"PSYCHE_DEAD: <x>", std::nullopt},
      {"PSYCHE_DEAD: two words", std::nullopt},
      {"PSYCHE_DEAD: ../etc", std::nullopt},
      {"psyche_dead: a-psyche", std::nullopt},  // case counts
      {"PSYCHE_DEAD:a-psyche", std::nullopt},   // the blank is part of the marker
      {"PSYCHE_DEAD: bad id PSYCHE_DEAD: good", std::nullopt},  // only the first marker
      {"PSYCHE_DEAD: " + long_id, long_id},
  };
  for (const auto& c : cases) {
    auto got = extract_psyche_dead_id(c.text);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.id) << c.text;
  }
}

}  // namespace
