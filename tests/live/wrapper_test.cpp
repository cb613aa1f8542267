// The wrapper's parts one by one: control messages, the psyche's answer and
// its markers, the passive context, the echo-commune gate, the stale
// signoff drain and the clock conversions.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "common/control_text.h"
#include "common/id_validate.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/time.h"
#include "common/vellary/home.h"
#include "common/vellary/paths.h"
#include "live/claude_answer.h"
#include "live/control_messages.h"
#include "live/wrapper.h"
#include "live/wrapper/claude.h"
#include "live/wrapper/classify.h"
#include "live/wrapper/echo_fire.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper_state.h"
#include "support/git_sandbox.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace cm = live::control_messages;
namespace claude = live::wrapper::claude;
namespace echo_fire = live::wrapper::echo_fire;
namespace lifecycle = live::wrapper::lifecycle;
using namespace std::chrono_literals;
using testing_support::FreshHome;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Only the shape counts: 36 characters, hex digits in hyphenated groups of 8-4-4-4-12. The tests
// below derive their malformed ids from it by dropping or adding a character.
const std::string PARTS_UUID = "12345678-1234-1234-1234-123456789012";

// Each row pairs a message text with what the parser must give back. The accepted rows show what
// is tolerated: a lower-case command word, runs of spaces between fields, an unknown trailing
// field such as x=y, an envelope around the text and upper-case hex digits. The refused rows break
// one thing at a time: the id's shape, a field's value, or a missing field.
TEST(ControlMessages, FireEchoCommuneNowParser) {
  using R = std::optional<cm::FireEchoCommuneNow>;
  // Made a std::string so that + can join it to the ids and fields in the table.
  const std::string P(cm::FIRE_ECHO_COMMUNE_NOW_PREFIX);
  const std::vector<std::pair<std::string, R>> cases = {
      {P + PARTS_UUID + " forward_to_self=true source=clear", cm::FireEchoCommuneNow{PARTS_UUID, true, "clear"}},
      {P + PARTS_UUID + " forward_to_self=true source=compact", cm::FireEchoCommuneNow{PARTS_UUID, true, "compact"}},
      {P + PARTS_UUID + " forward_to_self=false source=clear", cm::FireEchoCommuneNow{PARTS_UUID, false, "clear"}},
      {"fire_echo_commune_now prior_session=" + PARTS_UUID + "  forward_to_self=true   source=clear x=y",
       cm::FireEchoCommuneNow{PARTS_UUID, true, "clear"}},
      {"<EVENT type=\"msg\" from=\"a\">" + P + PARTS_UUID + " forward_to_self=true source=clear</EVENT>",
       cm::FireEchoCommuneNow{PARTS_UUID, true, "clear"}},
      {P + "ABCDEF12-3456-789A-BCDE-F12345678901 forward_to_self=true source=clear",
       cm::FireEchoCommuneNow{"ABCDEF12-3456-789A-BCDE-F12345678901", true, "clear"}},
      {P + "not-a-uuid forward_to_self=true source=clear", std::nullopt},
      {P + PARTS_UUID.substr(1) + " forward_to_self=true source=clear", std::nullopt},
      {P + PARTS_UUID + "0 forward_to_self=true source=clear", std::nullopt},
      {P + "1234567-81234-1234-1234-123456789012 forward_to_self=true source=clear", std::nullopt},
      {P + PARTS_UUID + " forward_to_self=yes source=clear", std::nullopt},
      {P + PARTS_UUID + " forward_to_self=true source=neither_clear_nor_compact", std::nullopt},
      {P + PARTS_UUID + " source=clear", std::nullopt},
      {P + PARTS_UUID + " forward_to_self=true", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    // Comparing optionals covers both outcomes at once: a refused text must equal nullopt, and an
    // accepted one must match in all three fields.
    EXPECT_EQ(cm::parse_fire_echo_commune_now(text), expected) << text;
  }
}

// What a session start sends is what the wrapper reads back.
TEST(ControlMessages, FireEchoCommuneNowComposedAndReadBack) {
  // Pins the exact text sent. The round trip below would still pass if composer and parser changed
  // together, so this literal is what holds the form steady.
  EXPECT_EQ(cm::compose_fire_echo_commune_now({PARTS_UUID, true, "compact"}),
            "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012 "
            "forward_to_self=true source=compact");
  // Covers the four pairings of flag and source. Both readers have to accept each text, because
  // classify logs a request as received once it is mentioned and then still has to parse it.
  for (bool forward : {true, false}) {
    for (std::string source : {"clear", "compact"}) {
      cm::FireEchoCommuneNow request{PARTS_UUID, forward, source};
      std::string text = cm::compose_fire_echo_commune_now(request);
      EXPECT_TRUE(cm::mentions_fire_echo_commune_now(text)) << text;
      EXPECT_EQ(cm::parse_fire_echo_commune_now(text), request) << text;
    }
  }
}

// Three outcomes are told apart: a request that parses, one that is mentioned but does not parse,
// and prose that merely holds the command word. The last must leave no log line at all.
TEST(Classify, EchoCommuneRequestOnlyWhenWellFormed) {
  using live::wrapper::DeliveryKind;
  auto good = live::wrapper::classify(cm::compose_fire_echo_commune_now({PARTS_UUID, true, "clear"}));
  EXPECT_EQ(good.kind, DeliveryKind::EchoCommune);
  ASSERT_TRUE(good.echo.has_value());
  EXPECT_EQ(*good.echo, (cm::FireEchoCommuneNow{PARTS_UUID, true, "clear"}));
  // A good request logs exactly two lines, one for the mention and one for the dispatch with its
  // parsed fields.
  EXPECT_EQ(good.log, (std::vector<std::string>{
                          "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
                          "[FIRE-EC] dispatching: prior_session=" + PARTS_UUID +
                              " forward_to_self=true source=clear"}));

  // The prefix is intact but the id is not a uuid, so the text counts as a mention and fails in
  // the parser. It is 80 characters long, so the second log line must contain body_len=80.
  std::string body = "FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true source=clear";
  auto bad = live::wrapper::classify(body);
  EXPECT_EQ(bad.kind, DeliveryKind::Message);
  EXPECT_FALSE(bad.echo.has_value());
  // An ASSERT, because the checks below index log[1] and would read out of range if the line were
  // absent.
  ASSERT_EQ(bad.log.size(), 2u);
  EXPECT_NE(bad.log[1].find("body_len=" + std::to_string(body.size())), std::string::npos);
  EXPECT_EQ(bad.log[1].find("not-a-uuid"), std::string::npos);  // never the text

  // The first text lacks the prior_session field after the command word; the second has two spaces
  // where the prefix has one. Neither counts as a mention, so neither is logged. The parser test
  // above accepts a doubled space, but only between later fields.
  for (std::string prose : {std::string("<EVENT type=\"msg\" from=\"u\">what is FIRE_ECHO_COMMUNE_NOW?</EVENT>"),
                            "FIRE_ECHO_COMMUNE_NOW  prior_session=" + PARTS_UUID + " forward_to_self=true source=clear"}) {
    auto miss = live::wrapper::classify(prose);
    EXPECT_EQ(miss.kind, DeliveryKind::Message);
    EXPECT_TRUE(miss.log.empty());
    EXPECT_FALSE(miss.echo.has_value());
  }
}

// Each kind, and outputs that hold two shapes: the earlier in the order wins.
TEST(Classify, FirstShapeWins) {
  using live::wrapper::DeliveryKind;
  // The building blocks of the table: one well-formed text for each special shape, and for the
  // echo request and the file drop also one that is recognised but refused by its parser. Joining
  // them shows which shape is tried first.
  const std::string signoff = R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)";
  const std::string fire = cm::compose_fire_echo_commune_now({PARTS_UUID, false, "compact"});
  const std::string bad_fire = "FIRE_ECHO_COMMUNE_NOW prior_session=x forward_to_self=false source=compact";
  const std::string drop =
      R"(<EVENT type="file_drop" kind="commune" path="/w/.claude/a-commune.md" from="a"></EVENT>)";
  // The tag and its kind are right and only the path is refused. The search therefore still writes
  // its two log lines before classification moves on.
  const std::string bad_drop = R"(<EVENT type="file_drop" kind="commune" path="/etc/passwd" from="a"></EVENT>)";
  const std::string pulse = common::control_text::pulse_trigger_line("2026-05-13T07:42:25Z");
  struct Case {
    std::string output;
    DeliveryKind kind;
    // An echo request or a file drop that is recognised adds two lines whether it parses or not;
    // signoff, pulse and message add none. So a refused request followed by a good drop gives 2 +
    // 2 = 4.
    size_t log_lines;
  };
  // The order is signoff, echo request, file drop, pulse, then plain message, wherever the shapes
  // stand in the text: a drop followed by a request is still an echo request, with only the
  // request's two lines. A pulse counts only at the start of a line, after optional white space,
  // so one quoted inside a msg envelope stays a message.
  const std::vector<Case> cases = {
      {signoff, DeliveryKind::Signoff, 0},
      {fire, DeliveryKind::EchoCommune, 2},
      {drop, DeliveryKind::FileDrop, 2},
      {pulse + "\n", DeliveryKind::Pulse, 0},
      {"  " + pulse, DeliveryKind::Pulse, 0},
      {"first line\n\t" + pulse, DeliveryKind::Pulse, 0},
      {R"(<EVENT type="msg" from="bob">hello</EVENT>)", DeliveryKind::Message, 0},
      {R"(<EVENT type="msg" from="bob">)" + pulse + "</EVENT>", DeliveryKind::Message, 0},
      {"", DeliveryKind::Message, 0},
      // Two shapes in one output.
      {"<EVENT type=\"msg\" from=\"x\">" + fire + "</EVENT>" + signoff, DeliveryKind::Signoff, 0},
      {signoff + "\n" + pulse, DeliveryKind::Signoff, 0},
      {drop + " " + fire, DeliveryKind::EchoCommune, 2},
      {drop + "\n" + pulse, DeliveryKind::FileDrop, 2},
      // A shape that does not parse falls through to the next.
      {bad_fire + " " + drop, DeliveryKind::FileDrop, 4},
      {bad_fire + "\n" + pulse, DeliveryKind::Pulse, 2},
      {bad_drop + "\n" + pulse, DeliveryKind::Pulse, 2},
      {bad_fire + " " + bad_drop, DeliveryKind::Message, 4},
      // An envelope's kind is the type of an opening tag anywhere, in any
      // letter case: inside a body that passed on raw too, never in one
      // that was escaped, and only as the tag's first attribute.
      {R"(<EVENT type="msg" from="x">)" + signoff + "</EVENT>", DeliveryKind::Signoff, 0},
      {R"(<EVENT type="msg" from="x">)" + drop + "</EVENT>", DeliveryKind::FileDrop, 2},
      {drop + signoff, DeliveryKind::Signoff, 0},
      {R"(<event TYPE="Init_Signoff">)", DeliveryKind::Signoff, 0},
      {R"(<Event Type="FILE_DROP" kind="commune" path="/w/.claude/a-commune.md"></EVENT>)", DeliveryKind::FileDrop, 2},
      {R"(<EVENT type="msg" from="x">&lt;EVENT type=&quot;init_signoff&quot;&gt;</EVENT>)", DeliveryKind::Message, 0},
      {R"(<EVENT type="msg" from="x">&lt;EVENT type=&quot;file_drop&quot; kind=&quot;commune&quot; )"
       R"(path=&quot;/w/.claude/a-commune.md&quot;&gt;&lt;/EVENT&gt;</EVENT>)",
       DeliveryKind::Message, 0},
      {R"(<EVENT timestamp="t" type="init_signoff">x</EVENT>)", DeliveryKind::Message, 0},
      {R"(<EVENT kind="commune" type="file_drop" path="/w/.claude/a-commune.md"></EVENT>)", DeliveryKind::Message, 0},
      {R"(<EVENT  type="init_signoff">x</EVENT>)", DeliveryKind::Message, 0},
      {R"(<EVENT type="file_drops" kind="commune" path="/w/.claude/a-commune.md"></EVENT>)", DeliveryKind::Message, 0},
      // A file-drop tag with no closing tag after it is no event.
      {R"(<EVENT type="file_drop" kind="commune" path="/w/.claude/a-commune.md">)", DeliveryKind::Message, 2},
  };
  for (const auto& c : cases) {
    auto got = live::wrapper::classify(c.output);
    EXPECT_EQ(got.kind, c.kind) << c.output;
    EXPECT_EQ(got.log.size(), c.log_lines) << c.output;
    // The payloads are tied to the kind: echo is set exactly for an echo request and drop exactly
    // for a file drop. A shape that was tried and refused must leave nothing behind for the caller
    // to act on.
    EXPECT_EQ(got.echo.has_value(), c.kind == DeliveryKind::EchoCommune) << c.output;
    EXPECT_EQ(got.drop.has_value(), c.kind == DeliveryKind::FileDrop) << c.output;
  }

  // The lines in the order the searches ran.
  auto both = live::wrapper::classify(bad_fire + " " + drop);
  // body_len is the length of the whole output, not of the refused part, hence both sizes plus the
  // joining space.
  std::string len = std::to_string(bad_fire.size() + 1 + drop.size());
  EXPECT_EQ(both.log,
            (std::vector<std::string>{
                "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
                "[FIRE-EC] payload parse failed (body_len=" + len + "); falling through to MSG dispatch",
                "[FILE-DROP] received file_drop control message",
                "[FILE-DROP] dispatching: kind=commune path=/w/.claude/a-commune.md"}));
  EXPECT_EQ(*both.drop, (live::wrapper::file_drop::DropEvent{"commune", "/w/.claude/a-commune.md"}));
}

// Assistant text blocks win over the result line, so "a" is returned and not "b". Several
// assistant messages are joined with a newline, and thinking blocks are left out. Without
// assistant text the result string is used, and output that yields neither comes back as trimmed
// plain text, as does an object whose result is a number.
TEST(ClaudeAnswer, ThreeShapesOfOutput) {
  const std::string thinking_a =
      R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"a"}]}})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"result","result":"the answer","is_error":false,"session_id":"s"})", "the answer"},
      {thinking_a + "\n" + R"({"type":"result","result":"b"})", "a"},
      {R"({"type":"system"})" "\n" R"({"type":"result","result":"b"})", "b"},
      {thinking_a + "\n" + thinking_a + "\n", "a\na"},
      {"  plain text  \n", "plain text"},
      {" \n\t ", ""},
      {"", ""},
      {R"({"result": 5})", R"({"result": 5})"},
  };
  for (const auto& [output, reply] : cases) {
    EXPECT_EQ(live::claude_answer::extract_reply_text(output), reply) << output;
  }
}

// Fixes the marker grammar by example: an upper-case name in brackets at the start of a line,
// after optional blanks, then content up to the first closing tag of the same name. Names other
// than REPLY and NOTIFY are kept as Unknown rather than dropped.
TEST(ClaudeAnswer, MarkersTable) {
  using claude::Marker;
  using claude::MarkerType;
  auto markers = [](std::string_view reply) { return claude::parse_markers(reply).markers; };
  EXPECT_EQ(markers("[REPLY]x[/REPLY]\n[NOTIFY]y[/NOTIFY]"),
            (std::vector<Marker>{{MarkerType::Reply, "REPLY", "x"},
                                 {MarkerType::Notify, "NOTIFY", "y"}}));
  // Content is trimmed at its two ends only. The blanks before "line one" go, while the
  // indentation before "line two" stays because it lies inside the content.
  EXPECT_EQ(markers("thinking aloud\n  [REPLY]\n  line one\n  line two\n  [/REPLY]\nafter"),
            (std::vector<Marker>{{MarkerType::Reply, "REPLY", "line one\n  line two"}}));
  EXPECT_EQ(markers("[TODO_2]later[/TODO_2]"),
            (std::vector<Marker>{{MarkerType::Unknown, "TODO_2", "later"}}));
  // Not at the start of a line, empty, attributes, lower case: no marker.
  EXPECT_TRUE(markers("say [REPLY]x[/REPLY] inline").empty());
  // A closed marker holding only white space is dropped without a trace.
  EXPECT_TRUE(markers("[REPLY]  \n [/REPLY]").empty());
  EXPECT_TRUE(markers("[PASSIVE_CONTEXT kind=\"X\"]\nx\n[/PASSIVE_CONTEXT]").empty());
  EXPECT_TRUE(markers("[reply]x[/reply]").empty());
  // The first closing tag ends the content.
  EXPECT_EQ(markers("[NOTIFY]a[/NOTIFY] b [/NOTIFY]"),
            (std::vector<Marker>{{MarkerType::Notify, "NOTIFY", "a"}}));
  // An unclosed tag costs only its own line: reading resumes on the next one, so the NOTIFY after
  // it is still found.
  auto unclosed = claude::parse_markers("[REPLY]never closed\n[NOTIFY]n[/NOTIFY]");
  EXPECT_EQ(unclosed.unclosed, 1u);
  EXPECT_EQ(unclosed.unclosed_names, std::vector<std::string>{"REPLY"});
  EXPECT_EQ(unclosed.markers, (std::vector<Marker>{{MarkerType::Notify, "NOTIFY", "n"}}));
  // Six tags stay open, but A appears twice, so there are five distinct names. The list keeps the
  // first four in order of appearance and the flag stands for the fifth, E. The count still
  // includes every unclosed tag.
  auto names = claude::parse_markers("[A]\n[B]\n[A]\n[C]\n[D]\n[E]\n[F]x[/F]");
  EXPECT_EQ(names.unclosed, 6u);
  EXPECT_EQ(names.unclosed_names, (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_TRUE(names.more_unclosed_names);
  EXPECT_EQ(names.markers, (std::vector<Marker>{{MarkerType::Unknown, "F", "x"}}));
}

// Each opening tag searching the rest of the answer for its closing tag: the
// reading the one pass must give, byte for byte.
claude::ParsedMarkers markers_by_search(std::string_view reply) {
  // Only markers and the unclosed count are filled in here. The list of unclosed names is left
  // empty, so a comparison with the real parser must not include it.
  claude::ParsedMarkers parsed;
  auto is_name = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
  size_t line = 0;
  while (line < reply.size()) {
    // at skips the blanks before a possible tag, while line stays at the line's start. The end of
    // the line is searched from line, so skipping blanks cannot lose it.
    size_t at = line;
    while (at < reply.size() && (reply[at] == ' ' || reply[at] == '\t')) ++at;
    size_t nl = reply.find('\n', line);
    size_t next = nl == std::string_view::npos ? reply.size() : nl + 1;
    // i runs over the name and must stop on the closing bracket. If it has not moved, the name is
    // empty, as in "[]" or "[/REPLY]", and the line opens nothing.
    size_t i = at + 1;
    while (at < reply.size() && reply[at] == '[' && i < reply.size() && is_name(reply[i])) ++i;
    if (at >= reply.size() || reply[at] != '[' || i == at + 1 || i >= reply.size() ||
        reply[i] != ']') {
      line = next;
      continue;
    }
    std::string name(reply.substr(at + 1, i - at - 1));
    // The search runs to the end of the answer and not of the line, so content may span lines and
    // may hold other tags, which are then plain content.
    size_t close = reply.find("[/" + name + "]", i + 1);
    if (close == std::string_view::npos) {
      // Only this line is given up. The next one is read afresh, since a tag that never closes
      // must not swallow the markers after it.
      ++parsed.unclosed;
      line = next;
      continue;
    }
    std::string content(common::text::trim_ascii_white_space(reply.substr(i + 1, close - i - 1)));
    // Empty content gives no marker and is not counted as unclosed either, since its closing tag
    // was found.
    if (!content.empty()) {
      auto type = name == "REPLY"    ? claude::MarkerType::Reply
                  : name == "NOTIFY" ? claude::MarkerType::Notify
                                     : claude::MarkerType::Unknown;
      parsed.markers.push_back({type, name, content});
    }
    // The 3 is for the "[/" and "]" around the name. Reading goes on at the line after the closing
    // tag, so "[X1]a[/X1] [REPLY]b[/REPLY]" yields X1 alone: the REPLY does not start a line.
    size_t after = reply.find('\n', close + name.size() + 3);
    line = after == std::string_view::npos ? reply.size() : after + 1;
  }
  return parsed;
}

// Compares the parser with the plain search above on 3000 random answers of up to 39 pieces. Such
// texts reach nestings and broken tags that the hand-written table does not list.
TEST(ClaudeAnswer, MarkersAsTheSearchOfEachTagWouldFindThem) {
  // Whole tags are mixed with fragments such as "[/" and "REPLY", so that tags also arise from
  // neighbouring pieces and near misses are frequent.
  const std::vector<std::string> pieces = {"[REPLY]", "[/REPLY]", "[NOTIFY]", "[/NOTIFY]", "[X1]",
                                           "[/X1]",   "\n",       " ",        "\t",        "ab",
                                           "[",       "]",        "[/",       "REPLY",     "[/]"};
  // A fixed seed makes each run produce the same answers, so a failure can be repeated. The
  // failing answer is printed as well.
  std::mt19937 random(37);
  for (int round = 0; round < 3000; ++round) {
    std::string reply;
    size_t length = random() % 40;
    for (size_t i = 0; i < length; ++i) reply += pieces[random() % pieces.size()];
    auto expected = markers_by_search(reply);
    auto parsed = claude::parse_markers(reply);
    ASSERT_EQ(parsed.markers, expected.markers) << reply;
    ASSERT_EQ(parsed.unclosed, expected.unclosed) << reply;
  }
}

// Answers that cost the square of their size when each opening tag searched
// the rest of the answer (8 MiB of them took hours); one pass reads them at
// once.
TEST(ClaudeAnswer, HostileAnswersCostTheirLength) {
  // Appends whole lines until the text has at least the asked size, so it may run over by less
  // than one line. The expected counts below depend on this.
  auto repeated = [](std::string_view line, size_t bytes) {
    std::string text;
    text.reserve(bytes + line.size());
    while (text.size() < bytes) text += line;
    return text;
  };
  constexpr size_t SIZE = size_t{8} << 20;
  auto unclosed = claude::parse_markers(repeated("[REPLY]\n", SIZE));
  // "[REPLY]\n" is 8 bytes long and divides 8 MiB evenly, which gives 1048576 unclosed tags. All
  // share one name, so it is listed once.
  EXPECT_EQ(unclosed.unclosed, SIZE / 8);
  EXPECT_EQ(unclosed.unclosed_names, std::vector<std::string>{"REPLY"});
  EXPECT_TRUE(unclosed.markers.empty());
  EXPECT_EQ(claude::parse_markers(repeated("[X]\n", SIZE)).unclosed, SIZE / 4);
  // Closing tags of one name only, each opening tag of another.
  std::string mixed = repeated("[A]\n[/B]\n", SIZE);
  auto mix = claude::parse_markers(mixed);
  // Each repeat takes 9 bytes and holds one opening tag. 8388608 / 9 leaves a remainder, so one
  // more repeat is added to reach the size: 932067 + 1.
  EXPECT_EQ(mix.unclosed, SIZE / 9 + 1);
  std::string distinct;
  // Here each tag has a name of its own, which stresses whatever is kept per name. The list of
  // names must still stop at four.
  for (size_t i = 0; distinct.size() < SIZE; ++i) distinct += "[X" + std::to_string(i) + "]\n";
  auto many = claude::parse_markers(distinct);
  EXPECT_TRUE(many.markers.empty());
  EXPECT_EQ(many.unclosed_names.size(), 4u);
  EXPECT_TRUE(many.more_unclosed_names);
}

// Caps apply to the number of markers and to the sum of their content bytes, both inclusive.
// Markers are kept from the front, and the first that does not fit ends the keeping: later ones
// are cut even if they would fit.
TEST(ClaudeAnswer, CapsOnTheMarkersOfOneAnswer) {
  using claude::Marker;
  using claude::MarkerType;
  constexpr size_t COUNT = claude::MAX_MARKERS_PER_ANSWER;
  constexpr size_t BYTES = claude::MAX_MARKER_BYTES_PER_ANSWER;
  // Builds REPLY markers whose contents have the given sizes. Only these sizes count towards the
  // byte cap, as the row with a single marker of exactly BYTES shows.
  auto of_sizes = [](std::vector<size_t> sizes) {
    std::vector<Marker> out;
    for (size_t size : sizes) out.push_back({MarkerType::Reply, "REPLY", std::string(size, 'r')});
    return out;
  };
  struct Case {
    std::vector<size_t> sizes;
    size_t kept, cut_markers, cut_bytes;
  };
  // In the row {10, BYTES, 5} the second marker would bring the sum to BYTES + 10, so it is cut.
  // The last 5 bytes would have fitted but go too, leaving 1 kept, 2 cut and BYTES + 5 bytes cut.
  const std::vector<Case> cases = {
      {std::vector<size_t>(COUNT, 1), COUNT, 0, 0},
      {std::vector<size_t>(COUNT + 3, 2), COUNT, 3, 6},
      {{BYTES}, 1, 0, 0},
      {{BYTES + 1, 1}, 0, 2, BYTES + 2},
      {{BYTES - 1, 1, 1}, 2, 1, 1},
      {{10, BYTES, 5}, 1, 2, BYTES + 5},
      {{}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto markers = of_sizes(c.sizes);
    // Shortens the vector in place and returns what was removed, so the kept count is read from
    // markers and the cut from the result.
    auto cut = claude::cap_markers(markers);
    EXPECT_EQ(markers.size(), c.kept) << c.sizes.size();
    EXPECT_EQ(cut.markers, c.cut_markers) << c.sizes.size();
    EXPECT_EQ(cut.bytes, c.cut_bytes) << c.sizes.size();
  }
}

// Covers what is handed to claude: the arguments for resuming and for starting a session, the
// prompt with its time line, the session ids and the built-in instructions.
TEST(ClaudeAnswer, CommandLinesAndPrompt) {
  auto resume = claude::resume_args(PARTS_UUID);
  EXPECT_EQ(resume, (std::vector<std::string>{"-p", "--resume", PARTS_UUID, "--model", "sonnet",
                                              "--fallback-model", "opus", "--effort", "medium",
                                              "--permission-mode", "acceptEdits",
                                              "--disable-slash-commands", "--tools",
                                              "Read,Edit,Write"}));
  auto init = claude::init_args(PARTS_UUID);
  EXPECT_EQ(init[1], "--session-id");
  // The two command lines differ only in the flag before the session id. From the fourth argument
  // on they must agree, or a session would be resumed under other settings than it was started
  // with.
  EXPECT_TRUE(std::equal(init.begin() + 3, init.end(), resume.begin() + 3));

  std::string prompt = claude::build_prompt("word", "");
  ASSERT_TRUE(prompt.starts_with("[Current time: "));
  EXPECT_TRUE(prompt.ends_with("]\nword"));
  // The actual time is not known here, so the length is compared with that of a sample in the same
  // fixed-width form. It also shows that an empty second argument adds nothing to the prompt.
  EXPECT_EQ(prompt.size(), std::string("[Current time: 2026-05-13T07:42:25+00:00]\nword").size());

  auto uuid = claude::new_session_uuid();
  EXPECT_TRUE(common::id_validate::is_uuid_shape(uuid)) << uuid;
  // In the 8-4-4-4-12 form the third group starts at index 14, and its first digit is the uuid's
  // version: 4, for random.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(uuid, claude::new_session_uuid());
  // The instructions must mention the forms that the wrapper writes and reads, or the psyche would
  // not know them.
  EXPECT_NE(claude::builtin_psyche_md().find("[PASSIVE_CONTEXT"), std::string_view::npos);
  EXPECT_NE(claude::builtin_psyche_md().find("[REPLY]"), std::string_view::npos);
}

TEST(ClaudeAnswer, MessageLogLineNamesTheSender) {
  // For an envelope, the sender comes from its from attribute, and a <br> becomes one space, so
  // "hello<br>  world" ends up with three. Entities stay escaped. Text without an envelope gives
  // its first line as the sender and joins the other lines with spaces as the body.
  const std::pair<std::string, std::string> cases[] = {
      {"<EVENT type=\"msg\" from=\"tester\">hello<br>  world</EVENT>\n",
       "[MSG] from=tester: \"hello   world\""},
      // A commune names no sender: it is the Self's.
      {"<EVENT type=\"commune\" timestamp=\"2026-05-15 12:00:00 PDT\" machine=\"m\" "
       "project=\"p\">learned &lt;x&gt;</EVENT>",
       "[MSG] from=a: \"learned &lt;x&gt;\""},
      {"<EVENT type=\"echo_commune\" from=\"a-psyche\" note=\"n\"></EVENT>",
       "[MSG] from=a-psyche: \"\""},
      {"PULSE_TRIGGER (2026-05-15T12:00:00Z)", "[MSG] from=PULSE_TRIGGER (2026-05-15T12:00:00Z): \"\""},
      {" first line\nsecond\nthird ", "[MSG] from=first line: \"second third\""},
  };
  for (const auto& [message, line] : cases) {
    EXPECT_EQ(claude::message_log_line(message, "a"), line) << message;
  }
  std::string long_body = "<EVENT type=\"msg\" from=\"x\">" + std::string(300, 'b') + "</EVENT>";
  // The body is cut to 100 characters, so a long message cannot fill the log.
  EXPECT_EQ(claude::message_log_line(long_body, "a"), "[MSG] from=x: \"" + std::string(100, 'b') + "\"");
}

// Gives each test its own home and a freshly created state. Members are initialised in the order
// they are declared, and create() depends on the handoff variable, so state must stay after the
// other members.
class WrapperHome : public ::testing::Test {
 protected:
  TempDir tmp;
  FreshHome home;
  ScopedEnv handoff{"ZEK_WRAPPER_HANDOFF", nullptr};
  // Agent "a" with a pulse period of 1200 seconds and generation 1. Its psyche goes by the id
  // "a-psyche", which the tests below use for spools and records.
  live::wrapper::WrapperState state = live::wrapper::WrapperState::create("a", 1200, 1, "a-psyche-g1");

  void alarms(const std::string& json) {
    testing_support::write_file(common::vellary::pulse_dir() / "a.json", json);
  }
  // Sends the markers of `answer` on, as the answer to what the poll printed.
  void send_markers(std::string printed, std::string_view answer) {
    // The sender is taken from the printed text by classify, so these tests cover both how a
    // sender is recognised and where its reply goes.
    state.outbox().send_markers(live::wrapper::classify(std::move(printed)).sender, answer);
  }
};

// What `claude` answers is shown behind the block mark, line by line: an
// answer cannot write a line that reads as the wrapper's own.
TEST_F(WrapperHome, LogBlocksMarkEveryLineOfTheirText) {
  // The second line of this text imitates a log line with its time stamp. The carriage return must
  // go, and the final newline must not produce an extra empty line.
  state.log().block("[PSYCHE] resume (exit=0):",
                    "ok\n[12:00:00] INIT_SIGNOFF detected, firing final context save\r\nlast\n");
  state.log().block("[PSYCHE] resume stderr:", " \n ");
  state.log().line("[MSG] from=x: \"one\ntwo\"");
  std::string log = testing_support::read_file(state.log().path());
  std::vector<std::string> lines;
  // Each log line ends in a newline, the last one too, so after it at equals the log's size and
  // the loop stops.
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    lines.push_back(log.substr(at, end - at));
    at = end + 1;
  }
  // Seven lines: a heading and three text lines, a heading and "(empty)" for the block of white
  // space, and the single line whose newline became a space.
  ASSERT_EQ(lines.size(), 7u) << log;
  EXPECT_TRUE(lines[0].ends_with("] [PSYCHE] resume (exit=0):")) << lines[0];
  EXPECT_EQ(lines[1], ">>>  ok");
  EXPECT_EQ(lines[2], ">>>  [12:00:00] INIT_SIGNOFF detected, firing final context save");
  EXPECT_EQ(lines[3], ">>>  last");
  EXPECT_TRUE(lines[4].ends_with("] [PSYCHE] resume stderr:")) << lines[4];
  EXPECT_EQ(lines[5], ">>>  (empty)");
  EXPECT_TRUE(lines[6].ends_with("] [MSG] from=x: \"one two\"")) << lines[6];
}

// With no alarms file, an unreadable one, or only past alarms, the context is the empty string, so
// the block appears only when it has something to list.
TEST_F(WrapperHome, PassiveContextListsOnlyAlarmsStillToCome) {
  EXPECT_EQ(live::wrapper::compose_passive_context(state.self_id()), "");
  int64_t now = common::time::now_epoch_secs();
  auto at = [&](int64_t d) { return std::to_string(now + d); };
  alarms("[{\"epoch\":" + at(-10) + ",\"message\":\"old\"},{\"epoch\":" + at(-3600) +
         ",\"message\":\"older\"}]");
  EXPECT_EQ(live::wrapper::compose_passive_context(state.self_id()), "");
  // Two of these entries survive, in file order and not sorted by time. Left out are the expired
  // one, the one due right now, the bare number, the epoch written as 1.5e12 and the entry without
  // a message. None of them may spoil the rest of the list.
  alarms("[{\"epoch\":" + at(-100) + ",\"message\":\"expired\"},{\"epoch\":" + at(3600) +
         ",\"message\":\"future\"},{\"epoch\":" + at(100) + ",\"message\":\"say \\\"hi\\\"\\nnow\"}," +
         "5,{\"epoch\":1.5e12,\"message\":\"fraction\"},{\"epoch\":" + at(200) + "},{\"epoch\":" +
         at(0) + ",\"message\":\"due now\"}]");
  std::string file = (common::vellary::pulse_dir() / "a.json").string();
  EXPECT_EQ(live::wrapper::compose_passive_context(state.self_id()),
            "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n  epoch " + at(3600) +
                ": \"future\"\n  epoch " + at(100) + ": \"say \\\"hi\\\"\\nnow\"\nFile path: " +
                file + "\n[/PASSIVE_CONTEXT]\n");
  alarms("not json");
  EXPECT_EQ(live::wrapper::compose_passive_context(state.self_id()), "");
  // Read as the alarm store reads itself: a repeated key counts once, its
  // last value, as it does for the alarms that fire.
  alarms("[{\"epoch\":1,\"message\":\"a\",\"epoch\":" + at(50) + "}]");
  EXPECT_EQ(live::wrapper::compose_passive_context(state.self_id()),
            "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n  epoch " + at(50) +
                ": \"a\"\nFile path: " + file + "\n[/PASSIVE_CONTEXT]\n");
}

TEST(PassiveContext, QuotedLiteral) {
  // Only double quotes, backslashes and control characters are escaped here; the single quote
  // stays as it is.
  EXPECT_EQ(live::wrapper::quoted_literal("it's \"q\" \\ \t\r\n"), "\"it's \\\"q\\\" \\\\ \\t\\r\\n\"");
  // The explicit length is needed, as a plain literal would end at the null byte and the test
  // would see only "a".
  EXPECT_EQ(live::wrapper::quoted_literal(std::string("a\0b", 3)), "\"a\\0b\"");
  // Control characters without a short escape are written as hex in braces, without leading zeros.
  EXPECT_EQ(live::wrapper::quoted_literal("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  // Printable characters beyond ASCII stay as they are, while the zero-width space and the
  // combining accent, which do not show on their own, are escaped.
  EXPECT_EQ(live::wrapper::quoted_literal("caf\u00e9 \u200b e\u0301"), "\"caf\u00e9 \\u{200b} e\\u{301}\"");
}

// An override is used up by the first selection after it. The third call shows that the normal
// period then stays in force.
TEST_F(WrapperHome, PulsePeriodOverrideServesOnePoll) {
  EXPECT_EQ(state.select_pulse_period(), 1200u);
  EXPECT_FALSE(state.next_pulse_override().has_value());
  state.override_next_pulse(120);
  EXPECT_EQ(state.select_pulse_period(), 120u);
  EXPECT_EQ(state.select_pulse_period(), 1200u);
  EXPECT_EQ(state.select_pulse_period(), 1200u);
}

// Unless a test shortens it, the wrapper waits ECHO_COMMUNE_WINDOW from the
// idle sentinel's birth: one just left is kept, no summariser starts, and
// the next inner poll is cut short to wake as the window closes.
TEST_F(WrapperHome, TheEchoWindowKeepsAFreshSentinelAndWakesAsItCloses) {
  ScopedEnv window("VELL_TEST_ECHO_WINDOW_SECS", nullptr);
  fs::path sentinel = common::vellary::more_done_file("a-psyche");
  // Taken before the sentinel is written, so the time measured below is never less than the
  // sentinel's age.
  auto start = std::chrono::steady_clock::now();
  testing_support::write_file(sentinel, "");
  state.fire_echo_commune_if_due();
  auto took = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(fs::exists(sentinel));
  auto pulse = state.next_pulse_override();
  ASSERT_TRUE(pulse.has_value());
  // What is left of the window, to the second (a clock tick either side).
  EXPECT_LE(*pulse, echo_fire::ECHO_COMMUNE_WINDOW);
  // The elapsed time is added on the left because the values are unsigned and subtracting could
  // wrap. If 0.2 seconds passed, took is 1, and the override may be at most 2 seconds short of the
  // window.
  EXPECT_GE(*pulse + static_cast<uint64_t>(took.count()) + 1, echo_fire::ECHO_COMMUNE_WINDOW);
}

// Covers three starts: with the handoff off, the stored record is ignored and removed; with it on,
// the record is taken over; with it on but an unusable id, the start is cold again.
TEST_F(WrapperHome, ColdStateDropsAnOldRecordAndHandoverConsumesIt) {
  namespace ws = live::wrapper_state;
  // Generation 4 differs from the 5 passed to create() below, so the resulting generation tells
  // which of the two was used.
  ws::WrapperHandoffState old{PARTS_UUID, 4, common::time::now_epoch_secs() - 3600};
  ASSERT_TRUE(ws::write_wrapper_state("a-psyche", old).has_value());
  auto cold = live::wrapper::WrapperState::create("a", 0, 5, "n");
  EXPECT_FALSE(cold.hydrated_from_handoff());
  EXPECT_EQ(cold.psyche().session_uuid(), "");
  EXPECT_EQ(ws::read_wrapper_state("a-psyche"), std::nullopt);

  // Written again, because the cold start above removed the first copy.
  ASSERT_TRUE(ws::write_wrapper_state("a-psyche", old).has_value());
  // Stays in force to the end of the test, so the last start below also runs with the handoff on
  // and is refused for its id alone.
  ScopedEnv on("ZEK_WRAPPER_HANDOFF", "1");
  auto warm = live::wrapper::WrapperState::create("a", 0, 5, "n");
  EXPECT_TRUE(warm.hydrated_from_handoff());
  EXPECT_EQ(warm.psyche().session_uuid(), PARTS_UUID);
  EXPECT_EQ(warm.psyche().gen(), 4u);
  auto age = std::chrono::steady_clock::now() - warm.psyche().last_fresh_launch();
  // The record stores wall-clock seconds while the state holds a steady-clock instant. The margin
  // covers the rounding to whole seconds and the time the test takes.
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(age).count(), 3600, 3);
  // After the takeover a record is on disk again, with the same session and launch time, ready for
  // a further handoff.
  auto published = ws::read_wrapper_state("a-psyche");
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->session_uuid, PARTS_UUID);
  EXPECT_NEAR(published->last_fresh_launch_epoch, old.last_fresh_launch_epoch, 2);

  // A record whose uuid is no uuid never reaches `claude`: a cold start.
  ASSERT_TRUE(ws::write_wrapper_state("a-psyche", {"--resume; rm -rf", 4, 0}).has_value());
  auto refused = live::wrapper::WrapperState::create("a", 0, 5, "n");
  EXPECT_FALSE(refused.hydrated_from_handoff());
  EXPECT_EQ(refused.psyche().session_uuid(), "");
  // A refused record contributes nothing: the generation is the argument's 5, not the record's 4.
  EXPECT_EQ(refused.psyche().gen(), 5u);
}

// A REPLY goes to the sender of the message being answered, a NOTIFY to the Self, and an unknown
// marker to nobody. A pulse has no sender, "../x" is not a usable id and the psyche must not write
// to itself, so replies to those three go to the Self too.
TEST_F(WrapperHome, RepliesGoToTheSenderElseTheSelf) {
  auto dir = common::vellary::vellary_dir();
  auto waiting = [&](const std::string& id) {
    std::vector<std::pair<std::string, std::string>> out;
    // A spool that cannot be read counts as empty here.
    for (const auto& row : common::spool::peek_all(id, dir).value_or(std::vector<common::spool::SpoolRow>{})) {
      out.emplace_back(row.from_id, row.body);
    }
    return out;
  };
  using Rows = std::vector<std::pair<std::string, std::string>>;
  send_markers("<EVENT type=\"msg\" from=\"alice\">q</EVENT>\n",
               "[REPLY]to alice[/REPLY]\n[NOTIFY]to self[/NOTIFY]\n[OTHER]kept[/OTHER]");
  EXPECT_EQ(waiting("alice"), (Rows{{"a-psyche", "to alice"}}));
  send_markers(common::control_text::pulse_trigger_line("2026-05-13T07:42:25Z") + "\n",
               "[REPLY]on pulse[/REPLY]");
  send_markers("<EVENT type=\"msg\" from=\"../x\">q</EVENT>", "[REPLY]bad sender[/REPLY]");
  send_markers("<EVENT type=\"echo_commune\" from=\"a-psyche\">b</EVENT>",
               "[REPLY]not to myself[/REPLY]");
  // Rows from all four sends, in sending order. The unknown marker's "kept" must not be among
  // them.
  EXPECT_EQ(waiting("a"), (Rows{{"a-psyche", "to self"},
                               {"a-psyche", "on pulse"},
                               {"a-psyche", "bad sender"},
                               {"a-psyche", "not to myself"}}));
  EXPECT_TRUE(waiting("a-psyche").empty());
  std::string log = testing_support::read_file(state.log().path());
  EXPECT_NE(log.find("] [MARKER] unknown marker type: OTHER\n"), std::string::npos) << log;
  // The log gives the length of a reply and not its text: "to alice" has 8 characters.
  EXPECT_NE(log.find("] [MARKER] REPLY to alice: 8 chars\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] [MARKER] NOTIFY to a: 7 chars\n"), std::string::npos) << log;
  // Every line opens with the local time of day.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, std::regex("^\\[[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\] \\S")))
        << line;
  }
}

// An answer that floods: what the caps keep is sent, the rest is told to
// the Self in one line, and each kind of excess is logged once.
TEST_F(WrapperHome, AFloodOfMarkersIsCutAndTold) {
  auto dir = common::vellary::vellary_dir();
  auto rows = [&](const std::string& id) {
    return common::spool::peek_all(id, dir).value_or(std::vector<common::spool::SpoolRow>{});
  };
  std::string flood;
  for (int i = 0; i < 10000; ++i) flood += "[REPLY]r" + std::to_string(i) + "[/REPLY]\n";
  std::string unclosed;
  // These come after the complete markers. Placed before them, the first open tag would pair with
  // a later closing tag and change the counts.
  for (int i = 0; i < 131072; ++i) unclosed += "[REPLY]\n";
  send_markers(common::control_text::pulse_trigger_line("2026-05-13T07:42:25Z") + "\n",
               flood + unclosed + "[X]\n");
  auto sent = rows("a");
  // The 32 markers that were kept, plus the one notice about the rest.
  ASSERT_EQ(sent.size(), claude::MAX_MARKERS_PER_ANSWER + 1);
  EXPECT_EQ(sent[0].body, "r0");
  EXPECT_EQ(sent[claude::MAX_MARKERS_PER_ANSWER - 1].body, "r31");
  EXPECT_EQ(sent.back().from_id, "a-psyche");
  // Cut are r32 to r9999: 68 of 3 bytes, 900 of 4 and 9000 of 5, which is 204 + 3600 + 45000 =
  // 48804. The byte cap is far off, so it is the number of markers that cuts here.
  EXPECT_EQ(sent.back().body,
            "MARKERS_CUT: a-psyche did not send 9968 of 10000 markers (48804 bytes) of one "
            "answer, past the caps of 32 markers and 1048576 bytes per answer");
  std::string log = testing_support::read_file(state.log().path());
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[MARKER] REPLY to a: "), claude::MAX_MARKERS_PER_ANSWER);
  EXPECT_EQ(count("[MARKER] cut 9968 of 10000 markers (48804 bytes): past the caps of 32 "
                  "markers and 1048576 bytes per answer\n"),
            1u)
      << log.substr(0, 2000);
  // 131072 open REPLY tags and one X. Each name is listed once, in order of appearance.
  EXPECT_EQ(count("[MARKER] 131073 opening tags without a closing tag, ignored: [REPLY] [X]\n"),
            1u)
      << log.substr(0, 2000);
  // One line for each of the 32 replies, one for the cut and one for the open tags. The notice to
  // the Self adds no line of its own.
  EXPECT_EQ(count("\n"), claude::MAX_MARKERS_PER_ANSWER + 2);
}

// The gate fires when a sentinel exists and is at least as old as the window. Without one it never
// fires, not even with a window of zero, and a sentinel that is too young reports how long is
// left.
TEST(EchoFireGate, DecisionsAndTheShortPulse) {
  using Kind = echo_fire::EchoFireDecision::Kind;
  TempDir tmp;
  fs::path sentinel = tmp / ".more-done";
  EXPECT_EQ(echo_fire::echo_fire_decision(sentinel, 900s).kind, Kind::SkipNoSentinel);
  EXPECT_EQ(echo_fire::echo_fire_decision(sentinel, 0s).kind, Kind::SkipNoSentinel);
  EXPECT_FALSE(echo_fire::should_fire(sentinel, 0s));
  testing_support::write_file(sentinel, "");
  auto age = echo_fire::sentinel_age(sentinel);
  ASSERT_TRUE(age.has_value());
  EXPECT_LT(*age, 5s);
  auto fresh = echo_fire::echo_fire_decision(sentinel, 900s);
  EXPECT_EQ(fresh.kind, Kind::SkipSentinelFresh);
  EXPECT_GT(fresh.remaining, 0s);
  EXPECT_LE(fresh.remaining, 900s);
  EXPECT_TRUE(echo_fire::should_fire(sentinel, 0s));
  fs::remove(sentinel);
  EXPECT_FALSE(echo_fire::should_fire(sentinel, 0s));
  // Written anew after the removal, so its age starts again: too fresh for 900 seconds, yet due at
  // once with a window of zero.
  testing_support::write_file(sentinel, "");
  EXPECT_FALSE(echo_fire::should_fire(sentinel, 900s));
  EXPECT_TRUE(echo_fire::should_fire(sentinel, 0s));

  // Each row holds the seconds remaining, the normal period and the expected wait. The wait is the
  // remaining time, raised to at least 60 and then limited to the period, where a period of 0 sets
  // no limit. The limit wins over the floor: 10 remaining with a period of 30 is raised to 60,
  // then cut to 30.
  const std::vector<std::tuple<int64_t, uint64_t, uint64_t>> floors = {
      {0, 0, 60},  {30, 0, 60},   {59, 0, 60},  {60, 0, 60},    {61, 0, 61},
      {500, 0, 500}, {500, 120, 120}, {500, 1200, 500}, {10, 30, 30},
  };
  for (const auto& [remaining, period, expected] : floors) {
    EXPECT_EQ(echo_fire::short_pulse_secs(std::chrono::seconds(remaining), period), expected)
        << remaining << " " << period;
  }
}

TEST(Lifecycle, ClockConversions) {
  auto now = std::chrono::steady_clock::now();
  // Epoch values are whole seconds, so the way there and back loses a fraction of a second; the
  // margin allows for it.
  auto back = lifecycle::epoch_to_instant(lifecycle::instant_to_epoch(now));
  EXPECT_LT(std::chrono::abs(back - now), 3s);
  // An epoch in the future is taken as now, so a launch time can never lie ahead of the clock.
  EXPECT_LT(std::chrono::abs(lifecycle::epoch_to_instant(9999999999) - now), 2s);
  auto hour_ago = lifecycle::epoch_to_instant(common::time::now_epoch_secs() - 3600);
  EXPECT_LT(std::chrono::abs((now - hour_ago) - 3600s), 3s);
  // The distance from now to the smallest integer does not fit in 64 bits. The result must be now
  // and not a wrapped value.
  EXPECT_LT(std::chrono::abs(lifecycle::epoch_to_instant(INT64_MIN) - now), 2s);
}

// Runs the drain on an empty spool and then on a mixed one, and checks which rows stay, in what
// order, and what is logged.
TEST_F(WrapperHome, DrainMarksOnlySignoffEnvelopes) {
  auto dir = common::vellary::vellary_dir();
  // The rows at indexes 1, 3 and 5 are signoffs, the last with its type in upper case. The others
  // only mention the word or carry the tag in escaped form, and must stay.
  const std::vector<std::string> bodies = {
      R"(<EVENT type="echo_commune" from="a-psyche">e1</EVENT>)",
      R"(<EVENT type="init_signoff" timestamp="t">x</EVENT>)",
      "plain message about init_signoff",
      R"(<EVENT type="init_signoff" timestamp="t2">y</EVENT>)",
      R"(<EVENT type="echo_commune" from="a-psyche">e2 &lt;EVENT type=&quot;init_signoff&quot;</EVENT>)",
      R"(<EVENT type="INIT_SIGNOFF" timestamp="t3">z</EVENT>)",
  };
  // Messages that only quote the tag reach the psyche as prose: the poll
  // would wrap and escape them, so they are no envelope to drain.
  const std::vector<std::pair<std::string, std::string>> quoting = {
      {"bob", R"(see <EVENT type="init_signoff"> in the spec)"},
      {"", "<EVENT type=\"init_signoff\" timestamp=\"t4\">two\nlines</EVENT>"},
  };
  lifecycle::drain_stale_init_signoffs(state);  // empty spool: nothing, no line
  for (const auto& body : bodies) {
    ASSERT_TRUE(common::spool::spool_message("a-psyche", "", body, dir).has_value());
  }
  for (const auto& [from, body] : quoting) {
    ASSERT_TRUE(common::spool::spool_message("a-psyche", from, body, dir).has_value());
  }
  lifecycle::drain_stale_init_signoffs(state);
  auto left = common::spool::peek_all("a-psyche", dir);
  ASSERT_TRUE(left.has_value());
  std::vector<std::string> waiting;
  for (const auto& row : *left) waiting.push_back(row.body);
  // What stays keeps its order: the drain takes rows out from between others without moving them.
  EXPECT_EQ(waiting, (std::vector<std::string>{bodies[0], bodies[2], bodies[4], quoting[0].second,
                                               quoting[1].second}));
  std::string log = testing_support::read_file(state.log().path());
  EXPECT_NE(log.find("discarded 3 stale INIT_SIGNOFF(s) from spool for a-psyche"), std::string::npos)
      << log;
  // There is no second "discarded" line, which shows that the first call, on the empty spool,
  // logged nothing.
  EXPECT_EQ(log.find("discarded", log.find("discarded") + 1), std::string::npos);
}

}  // namespace

namespace {

// Boots the same agent twice. The second boot commits the rows already in the log and then starts
// the file again with its own row, so the first session is found only in git.
TEST(InWrapperBoot, SealsTheOldRowsAndStartsTheLogWithTheBootRow) {
  testing_support::GitSandbox sandbox;  // ZEK_HOME and git point into it
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string b = "bbbbbbbb-0000-4000-8000-000000000002";
  live::wrapper::PsycheSession::emit_inwrapper_boot("ag", a);
  live::wrapper::PsycheSession::emit_inwrapper_boot("ag", b);
  fs::path worktree = common::vellary::agent_worktree_path("ag");
  std::string rows = testing_support::read_file(worktree / "sessions.log");
  // One newline means one row: the first boot's row is no longer in the working file.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1) << rows;
  // Also pins that the trigger follows the session id directly in the row.
  EXPECT_NE(rows.find("\"session_uuid\":\"" + b + "\",\"trigger\":\"boot\""), std::string::npos);
  // No psyche status: the seal is labelled generation 1 and holds A's row.
  EXPECT_EQ(sandbox.git(worktree, {"log", "-1", "--format=%s"}), "sessions: ag seal gen 1\n");
  // The commit has to come before the log is restarted, or the first session's row would be lost.
  EXPECT_NE(sandbox.git(worktree, {"show", "HEAD:sessions.log"}).find(a), std::string::npos);
  EXPECT_TRUE(fs::exists(common::vellary::tracked_agent_info_path("ag")));
}

}  // namespace
