/*
 * Keeps one small JSON status record per agent, in a file named after its id. Writing renders the
 * record and replaces the file; reading loads the file and parses it back. Parser and renderer
 * must agree on the three key names, since a record lacking any of them is refused whole. A
 * missing file and a malformed one both read as no status.
 */
#include "common/file.h"
#include "common/json.h"
#include "common/vellary/home.h"
#include "live/context.h"

namespace live::context {

namespace json = common::json;

std::filesystem::path psyche_status_path(std::string_view self_id) {
  return common::vellary::status_dir() / (std::string(self_id) + ".json");
}

std::optional<PsycheStatus> parse_psyche_status(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto gen = doc->find("generation");
  auto name = doc->find("session_name");
  auto started = doc->find("last_started");
  // The range check comes before the get<uint32_t> below, so a negative or oversized generation is
  // refused instead of being converted.
  if (gen == doc->end() || !json::is_u32(*gen)) return std::nullopt;
  if (name == doc->end() || !name->is_string()) return std::nullopt;
  if (started == doc->end() || !started->is_string()) return std::nullopt;
  return PsycheStatus{gen->get<uint32_t>(), name->get<std::string>(), started->get<std::string>()};
}

std::string render_psyche_status(const PsycheStatus& status) {
  json::Json doc = json::Json::object();
  doc["generation"] = status.generation;
  doc["session_name"] = status.session_name;
  doc["last_started"] = status.last_started;
  return json::dump_indented(doc);
}

std::optional<PsycheStatus> read_psyche_status(std::string_view self_id) {
  auto text = common::file::read_to_string(psyche_status_path(self_id));
  if (!text) return std::nullopt;
  return parse_psyche_status(*text);
}

// The write's result is dropped: the caller gets no sign of a failure.
void write_psyche_status(std::string_view self_id, const PsycheStatus& status) {
  (void)common::file::atomic_write_string(psyche_status_path(self_id),
                                             render_psyche_status(status));
}

}  // namespace live::context
