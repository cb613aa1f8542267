/*
 * Checks both directions of a hook's exchange: the JSON line written for an event, and the object
 * read from its input. Output must stay a single line whatever the context holds, and input is
 * either accepted whole or turned down.
 */
#include <gtest/gtest.h>

#include "common/hook_io.h"

namespace {

using common::hook_io::hook_output_line;
using common::hook_io::parse_input_object;
using common::hook_io::text_field;

TEST(HookOutputLine, OneLineKeysInOrderEscaped) {
  EXPECT_EQ(hook_output_line("SessionStart", "a\n\"b\"\tc"),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\","
            "\"additionalContext\":\"a\\n\\\"b\\\"\\tc\"}}\n");
  EXPECT_EQ(hook_output_line("UserPromptSubmit", ""),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"UserPromptSubmit\","
            "\"additionalContext\":\"\"}}\n");
  // Bytes that are not UTF-8 never break the line.
  std::string line = hook_output_line("SessionStart", "x\xff\xfey");
  // The first newline found is the last byte, so a reader that goes line by line gets the whole
  // object.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // The byte FF comes out as EF BF BD, the UTF-8 form of the replacement character U+FFFD.
  EXPECT_NE(line.find("x\xEF\xBF\xBD"), std::string::npos);
}

TEST(HookInput, AnObjectAndItsTextFields) {
  // Trailing text, a repeated key and invalid UTF-8 are refused as well, although each begins like
  // an object.
  for (const char* none : {"", "not json", "[]", "\"text\"", "{\"a\":1} x", "{\"a\":1,\"a\":2}",
                           "{\"a\":\"\xff\"}"}) {
    EXPECT_EQ(parse_input_object(none), std::nullopt) << none;
  }
  auto input = parse_input_object(R"({"text":"t","empty":"","null":null,"number":7,"list":[]})");
  ASSERT_TRUE(input);
  // The field as text, "(absent)" or "(not a text)".
  auto field = [&](const char* key) -> std::string {
    // Two layers of optional: the outer is empty for a value of the wrong type, the inner for a
    // key that is missing or null.
    auto value = text_field(*input, key);
    if (!value) return "(not a text)";
    return value->value_or("(absent)");
  };
  EXPECT_EQ(field("text"), "t");
  EXPECT_EQ(field("empty"), "");
  EXPECT_EQ(field("null"), "(absent)");
  EXPECT_EQ(field("missing"), "(absent)");
  EXPECT_EQ(field("number"), "(not a text)");
  EXPECT_EQ(field("list"), "(not a text)");
}

}  // namespace
