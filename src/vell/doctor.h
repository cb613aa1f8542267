#pragma once

// `vell doctor [--fix]`: the health of the tracked store and the perch store
// as report rows, one line each:
//   [PASS] NAME: DETAIL   ([WARN] / [FAIL])
// then "N pass, N warn, N fail"; the exit status is 1 when a row failed.
//
// Checks run in this order: the tracked layout; offline Selfs and psyches
// (kept, only reported); process marks of a record that do not read; a flat
// copy of a perch that is also nested under its parent; psyches whose Self's
// record is gone; worker perches left offline; damaged spools.
// Only `--fix` changes anything: it prunes orphaned worktree records, clears
// the record and markers of a dead flat duplicate (never its spool, its
// `.more-done` or its `nested` folder), and deletes registry rows whose
// process is dead (the `registry` row). Without it the registry is not read.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vell::doctor {

enum class DiagStatus { Pass, Warn, Fail };

// "Pass", "Warn", "Fail".
std::string_view debug(DiagStatus status);

struct DiagRow {
  std::string name;
  std::string detail;
  DiagStatus status = DiagStatus::Pass;
  bool operator==(const DiagRow&) const = default;
};

std::vector<DiagRow> check_tracked_layout(bool fix);
std::vector<DiagRow> check_offline_perches();
std::vector<DiagRow> check_duplicate_perches(bool fix);
std::vector<DiagRow> check_orphan_psyches();
DiagRow check_orphan_workers();
// A row per process mark of a perch record that does not read
// (`types::ignored_process_marks`), naming it and its value.
std::vector<DiagRow> check_process_marks();
// One failed "spool:ID" row per perch whose `spool.db` cannot be read whole
// (its queued messages cannot be delivered); nothing when all read.
std::vector<DiagRow> check_spools();
// One "registry" row: how many dead rows were deleted.
DiagRow clean_registry();

// True when the folder that holds `p` is named "nested".
bool is_nested_path(const std::filesystem::path& p);

// "[PASS] name: detail".
std::string render_row(const DiagRow& row);

struct DoctorOptions {
  bool fix = false;
  bool operator==(const DoctorOptions&) const = default;
};

// Prints the report on standard output; the exit status.
int run(const DoctorOptions& options);

}  // namespace vell::doctor
