// Reading the answer of a `claude -p` run.

#include "live/claude_answer.h"

#include <optional>
#include <sstream>
#include <vector>

#include "common/json.h"
#include "common/text.h"

namespace live::claude_answer {
using common::text::trim_ascii_white_space;

namespace {

std::optional<common::json::Json> parse_json(std::string_view text) {
  auto doc = common::json::parse_strict(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

std::string extract_reply_text(std::string_view output) {
  std::string_view text = trim_ascii_white_space(output);
  if (text.empty()) return "";
  // Tried before the lines, because an object printed over several lines would not parse line by
  // line. A whole object without a string "result" is not an answer yet and goes on to the loop.
  if (auto whole = parse_json(text)) {
    if (whole->is_object() && whole->contains("result") && (*whole)["result"].is_string()) {
      return (*whole)["result"].get<std::string>();
    }
  }
  bool saw_json = false;
  std::vector<std::string> texts;
  std::optional<std::string> result;
  std::istringstream lines{std::string(text)};
  for (std::string raw; std::getline(lines, raw);) {
    std::string_view line = trim_ascii_white_space(raw);
    if (line.empty()) continue;
    auto doc = parse_json(line);
    // A line that is not JSON is passed over, so plain output mixed into the stream does not spoil
    // the answer.
    if (!doc) continue;
    saw_json = true;
    if (!doc->is_object()) continue;
    auto type = doc->find("type");
    if (type != doc->end() && *type == "assistant") {
      const auto* content = doc->contains("message") && (*doc)["message"].is_object() &&
                                    (*doc)["message"].contains("content")
                                ? &(*doc)["message"]["content"]
                                : nullptr;
      if (content != nullptr && content->is_array()) {
        for (const auto& item : *content) {
          if (item.is_object() && item.value("type", "") == "text" && item.contains("text") &&
              item["text"].is_string()) {
            texts.push_back(item["text"].get<std::string>());
          }
        }
      }
    }
    auto r = doc->find("result");
    // Overwritten by each later string "result", so the last one stands.
    if (r != doc->end() && r->is_string()) result = r->get<std::string>();
  }
  if (saw_json) {
    // Texts win over any "result": texts "A" and "B" followed by a result "B" give "A\nB". The
    // result serves only when no assistant text was found.
    if (!texts.empty()) {
      std::string joined = texts[0];
      for (size_t i = 1; i < texts.size(); ++i) joined += "\n" + texts[i];
      return joined;
    }
    if (result) return *result;
  }
  // Also the end for JSON that held neither a text nor a string "result": the caller gets the
  // trimmed output itself, not an empty answer.
  return std::string(text);
}

}  // namespace live::claude_answer
