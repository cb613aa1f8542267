// Reading a `claude -p` answer and previewing a message for the log.

#include <sstream>

#include "common/json.h"
#include "common/text.h"
#include "live/wrapper/claude.h"

namespace live::wrapper::claude {
using common::text::trim_whitespace;

namespace {

// The first `n` characters (UTF-8 code points) of `text`.
std::string_view first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

std::optional<common::json::Json> parse_json(std::string_view text) {
  auto doc = common::json::parse_strict(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

std::string extract_reply_text(std::string_view output) {
  std::string_view text = trim_whitespace(output);
  if (text.empty()) return "";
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
    std::string_view line = trim_whitespace(raw);
    if (line.empty()) continue;
    auto doc = parse_json(line);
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
    if (r != doc->end() && r->is_string()) result = r->get<std::string>();
  }
  if (saw_json) {
    if (!texts.empty()) {
      std::string joined = texts[0];
      for (size_t i = 1; i < texts.size(); ++i) joined += "\n" + texts[i];
      return joined;
    }
    if (result) return *result;
  }
  return std::string(text);
}

std::string message_log_line(std::string_view message) {
  std::string_view text = trim_whitespace(message);
  size_t nl = text.find('\n');
  std::string_view first = text.substr(0, nl);
  std::string rest;
  if (nl != std::string_view::npos) {
    std::istringstream lines{std::string(text.substr(nl + 1))};
    for (std::string line; std::getline(lines, line);) rest += line + " ";
  }
  std::string preview(trim_whitespace(first_chars(rest, 100)));
  return "[MSG] from=" + std::string(first_chars(first, 40)) + ": \"" + preview + "\"";
}

}  // namespace live::wrapper::claude
