#pragma once

// One-line propagation of a failed std::expected, inside a function whose
// result is a std::expected with the same error type:
//   TRY(db->exec(sql));                 // on failure, returns its error
//   TRY(db);                            // the same for a result already named
//   TRY_ASSIGN(auto st, db->prepare(q)); // declares `st` as the value, or returns
//   TRY_ASSIGN(count, read_count(db));   // assigns an existing `count`
// The error is moved out of a temporary result and copied out of a named one,
// as a hand-written `return std::unexpected(r.error())` would. TRY_ASSIGN
// expands to several statements naming a hidden variable after its line, so it
// stands alone in a block (never as the body of an unbraced `if`), once a line.

#include <expected>
#include <utility>

#define VELL_TRY_JOIN_(a, b) a##b
#define VELL_TRY_NAME_(line) VELL_TRY_JOIN_(vell_try_result_, line)
#define VELL_TRY_FORWARD_(r) std::forward<decltype(r)>(r)

#define TRY(...)                                                                        \
  do {                                                                                  \
    auto&& vell_try_result_ = (__VA_ARGS__);                                            \
    if (!vell_try_result_) return std::unexpected(VELL_TRY_FORWARD_(vell_try_result_).error()); \
  } while (false)

#define TRY_ASSIGN(target, ...)                                                              \
  auto&& VELL_TRY_NAME_(__LINE__) = (__VA_ARGS__);                                           \
  if (!VELL_TRY_NAME_(__LINE__))                                                             \
    return std::unexpected(VELL_TRY_FORWARD_(VELL_TRY_NAME_(__LINE__)).error());             \
  target = *VELL_TRY_FORWARD_(VELL_TRY_NAME_(__LINE__))
