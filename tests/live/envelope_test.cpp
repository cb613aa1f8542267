/*
 * A table test of how one text is split into a live and a project slice. Each tag is searched for
 * by itself over the whole text, so the order of the tags does not matter and a project part
 * nested in the live part turns up in both.
 */
#include "live/envelope.h"
#include <gtest/gtest.h>


namespace {

using live::envelope::parse_two_slice;
using live::envelope::TwoSlice;
using std::nullopt;

TEST(TwoSlice, ParseTable) {
  struct Row {
    const char* payload;
    TwoSlice want;
  };
  // A part runs from its first opening tag to the first closing tag after it, and is trimmed. An
  // empty part gives "", while an absent one gives nullopt. The whole trimmed text becomes the
  // live slice only if neither part is complete: an unclosed live tag next to a complete project
  // part is simply dropped. Tags are matched by case.
  const Row rows[] = {
      {"<live-context>\nonly live\n</live-context>", {"only live", nullopt}},
      {"<project-context>only project</project-context>", {nullopt, "only project"}},
      {"<project-context>P first</project-context>\n<live-context>L after</live-context>",
       {"L after", "P first"}},
      {"<live-context>\n\n   agent body   \n\n</live-context>", {"agent body", nullopt}},
      {"<live-context></live-context><project-context></project-context>", {"", ""}},
      {"<live-context>\nrole: <i>evolving</i>\n<details>foo</details>\n</live-context>",
       {"role: <i>evolving</i>\n<details>foo</details>", nullopt}},
      {"  no tags at all \xe2\x80\x94 just plain prose\n",
       {"no tags at all \xe2\x80\x94 just plain prose", nullopt}},
      {"<live-context>\noops no close\n<project-context>\nproject body\n</project-context>",
       {nullopt, "project body"}},
      {"<live-context>\nbroken\n", {"<live-context>\nbroken", nullopt}},
      {"", {"", nullopt}},
      {" \n\t ", {"", nullopt}},
      {"</live-context> x <live-context> y <project-context>p</project-context>", {nullopt, "p"}},
      {"<live-context>a<live-context>b</live-context><live-context>c</live-context>",
       {"a<live-context>b", nullopt}},
      {"<live-context>L <project-context>P</project-context></live-context>",
       {"L <project-context>P</project-context>", "P"}},
      {"<LIVE-CONTEXT>x</LIVE-CONTEXT>", {"<LIVE-CONTEXT>x</LIVE-CONTEXT>", nullopt}},
      // Unicode white space (NBSP, ideographic space, U+2028) is trimmed too;
      // a lone continuation byte or a cut sequence is not white space.
      {"<live-context>\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8</live-context>", {"x", nullopt}},
      {"\x80 x \xe3\x80", {"\x80 x \xe3\x80", nullopt}},
  };
  for (const auto& row : rows) {
    // The two slices are compared one by one, so a failure shows which of them is wrong.
    auto got = parse_two_slice(row.payload);
    EXPECT_EQ(got.live, row.want.live) << row.payload;
    EXPECT_EQ(got.project, row.want.project) << row.payload;
  }
}

}  // namespace
