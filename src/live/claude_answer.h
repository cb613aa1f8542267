#pragma once

// The answer of a `claude -p` run, as the psyche wrapper and the echo
// commune's summariser both read it.

#include <string>
#include <string_view>

namespace live::claude_answer {

// The answer of a `claude -p` run: the "result" of one JSON object, the
// assistant texts (else the last "result") of a stream of JSON lines, or the
// trimmed text.
std::string extract_reply_text(std::string_view output);

}  // namespace live::claude_answer
