#pragma once

// Histories of the perch records.
//
// A history list is a JSON array of entries {name, [branch], first_seen,
// last_seen} in the order their names were first seen; legacy records hold
// bare name strings, which are converted before an upsert. Records are edited
// as ordered JSON documents: keys this module does not touch keep their
// values and places, a new key goes last, and a record is rewritten only
// when a value changed.
//
// Every read-modify-write of a record holds an exclusive lock on a side file
// (`file::FileLock`), so that concurrent updates from several processes are
// all kept rather than the last rename winning.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace common::vellary {

// --- Records as JSON documents.

enum class DocumentState {
  Ok,          // `value` holds the parsed document
  Missing,     // no such file (or folder)
  Unreadable,  // it exists but could not be read
  Invalid,     // not UTF-8 text holding one JSON value
};
struct Document {
  DocumentState state = DocumentState::Missing;
  json::Json value;
};

// Reads `file` as one JSON document, keeping the order of object keys.
Document read_document(const std::filesystem::path& file);

// Sets `key` of `object` to `value` unless it holds an equal value already
// (in place when present, else last). True when it changed.
bool set_if_changed(json::Json& object, const char* key, json::Json value);

// --- History lists.

// Refreshes the first object entry named `name` (last_seen, and branch when
// one is given) or appends a new entry. Strings and objects without a string
// name are never matched. Always true.
bool append_history_entry(json::Json& list, std::string_view name,
                          std::optional<std::string_view> branch, std::string_view now);

// Replaces each legacy string entry by an object {name, branch "", first_seen,
// last_seen = `now`}, or drops it when an object (or an earlier string) of the
// same name is in the list.
void normalize_legacy_strings_to_objects(json::Json& list, std::string_view now);

// Adds `names` to the `project_history` of perch `perch_id` (its flat
// `info.json`) with `branch`. True when the record changed and was written.
bool append_project_history(std::string_view perch_id, const std::vector<std::string>& names,
                            std::optional<std::string_view> branch);
// The same with the time stamp given.
bool append_project_history_at(std::string_view perch_id, const std::vector<std::string>& names,
                               std::optional<std::string_view> branch, std::string_view now);

// Whether the perch's `project_history` holds `name`, as a legacy string or
// as the name of an object entry.
bool perch_has_repo_history(std::string_view perch_id, std::string_view name);
bool perch_has_any_repo_history(std::string_view perch_id, const std::vector<std::string>& names);

}  // namespace common::vellary
