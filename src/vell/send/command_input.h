#pragma once

// What the command handlers of vell::send share: checking the ids typed on
// the command line, reading the body and reporting the route taken.

#include <initializer_list>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/delivery.h"
#include "vell/send.h"

namespace vell::send {

using common::delivery::Delivery;
using common::delivery::Route;

// False, after an "INVALID_ID: ..." line on `err`, when a given id fails
// `validate_id`.
bool check_ids(std::initializer_list<const std::optional<std::string>*> ids, std::FILE* err);

// All of `in` without its trailing line breaks; nothing, after the line of
// `read_message_input` or an "EMPTY_BODY: ..." line, when it cannot be read,
// is too large, is not UTF-8 or is empty.
[[nodiscard]]
std::optional<std::string> read_body(std::FILE* in, std::FILE* err);

// Prints how the message went and returns the exit status: 0, or 1 after a
// "SEND_FAILED: ..." line when it was lost.
int report(std::string_view target, const Delivery& delivery, Streams io);

// Writes `parts` to `stream`, one after the other.
void print(std::FILE* stream, std::initializer_list<std::string_view> parts);

}  // namespace vell::send
