#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common::console {

// One cyan status line on standard error: ESC[36m SYMBOL TEXT ESC[0m.
void eprint_status_line(std::string_view symbol, std::string_view text);
// One red warning line on standard error: ESC[31m ⚠ TEXT ESC[0m.
void eprint_warning(std::string_view text);

// `text` made safe to print inside one line: control characters (line feeds
// among them) become \n, \r, \t or \xNN, and so does every byte above
// 0x7f of a text that is not valid UTF-8.
std::string one_line(std::string_view text);

// `text` as one word of a POSIX shell command, for a command printed to be
// run as it stands: as it is when it holds only ASCII letters, digits and
// "/._-+:@%," (and is not empty: no "=", which would make
// a first word an assignment), else between single quotes, each single
// quote inside as '\''.
std::string shell_word(std::string_view text);

// Flushes standard output at the end of `command`, which returned `status`.
// A reader that went away is an ordinary end: `status` stands. Any other
// failed write turns a success into status 1, with one OUTPUT_FAILED line.
int finish_output(int status, std::string_view command);
// The same for a hook of Claude Code, which reads a hook's non-zero status
// as a hook error (2 even blocks the prompt or tool): the OUTPUT_FAILED line
// is printed (also for an output that is closed), and the status stays 0.
int finish_hook_output(std::string_view command);
// The OUTPUT_FAILED line of `command` for the system error `error` (0: the
// reason went with an earlier write).
void print_output_failed(std::string_view command, int error);

// The first of the standard descriptors 0, 1 and 2 that is closed, if any.
// A command that prints what it takes asks before it opens anything: the
// first file it opened would take the closed number, and what it prints
// would go into that file (or into the null device SQLite puts there).
std::optional<int> closed_standard_descriptor();
// Whether a standard descriptor is closed, said in one OUTPUT_FAILED line
// of `who` ("poll ID", "vell read-message") where standard error is open.
bool refuse_closed_descriptor(std::string_view who);

}  // namespace common::console
