/*
 * Checks how the InfoJson and TrackedAgentInfo records are turned into JSON text and read back.
 * Written text is compared byte for byte and then parsed again, which fixes key order, omitted
 * keys and the round trip together. Tables of altered records go through parse_info_json, which
 * explains a refusal, and read_info_json, and the two must agree on whether a text is readable and
 * on the resulting record. The pid readers are tried on an info.json file in a temporary folder.
 */
#include <gtest/gtest.h>

#include "common/types.h"
#include "support/temp_dir.h"

namespace types_records_test {

using namespace common::types;

TEST(InfoJson, WritesKeysInOrderCompactly) {
  InfoJson r;
  r.vell_id = "alpha";
  r.started = "2026-01-01 00:00:00 PST";
  r.mode = "listen";
  r.pid = PidValue::number(1234);
  r.session_id = "sid-x";
  r.state = PerchState::Live;
  r.parent_pid = 12345;
  r.cwd = "/repo/foo";
  // Comparing the whole text fixes the key order and the absence of blanks. Fields that were not
  // set, such as the process marks, must not appear at all.
  EXPECT_EQ(to_text(r),
            R"({"vell_id":"alpha","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":1234,)"
            R"("session_id":"sid-x","state":"live","parent_pid":12345,"cwd":"/repo/foo"})");
  auto back = parse_info_json(to_text(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  // The marks of the processes come after every older key.
  r.parent_start = 77;
  r.pid_start = 78;
  r.boot_id = "b";
  r.pid_ns = 4026531836;
  // Only the end is compared, since the keys before it were checked above. The four marks keep
  // their own order after cwd.
  EXPECT_TRUE(to_text(r).ends_with(
      R"("cwd":"/repo/foo","parent_start":77,"pid_start":78,"boot_id":"b","pid_ns":4026531836})"));
  // Comparing the result without unwrapping it makes a failed read a failed expectation.
  EXPECT_EQ(read_info_json(to_text(r)), r);
}

TEST(InfoJson, MakeLeavesOptionalKeysOut) {
  // The two empty optionals must leave no key behind, not a key with null.
  auto r = InfoJson::make("a", "listen", 7, "s", PerchState::Capsule, std::nullopt, std::nullopt);
  auto text = to_text(r);
  EXPECT_EQ(text.find("parent_pid"), std::string::npos);
  EXPECT_EQ(text.find("cwd"), std::string::npos);
  EXPECT_NE(text.find(R"("state":"capsule")"), std::string::npos);
  // An empty history is left out here, unlike in TrackedAgentInfo, which writes an empty list.
  EXPECT_EQ(text.find("project_history"), std::string::npos);
}

TEST(InfoJson, ExtraKeysReadAndAreDroppedOnWrite) {
  // The keys come in reverse order with an unknown one in front. Reading does not depend on order;
  // writing restores the fixed order and drops x, while the empty session_id stays because it is a
  // required key.
  auto r = parse_info_json(
      R"({"x":[1,{"y":2}],"state":"listener","session_id":"","pid":"BUSY","mode":"listen","started":"s","vell_id":"a"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(to_text(*r),
            R"({"vell_id":"a","started":"s","mode":"listen","pid":"BUSY","session_id":"","state":"listener"})");
  EXPECT_FALSE(r->parent_pid);
  EXPECT_TRUE(r->project_history.empty());
}

// One row of the reading table; readable tells whether both readers must accept the text.
struct RecordCase {
  const char* name;
  std::string text;
  bool readable;
};

// Builds a valid record with two places to vary. The pid is pasted in as raw JSON, so a text needs
// its own quotes, and extra must bring its leading comma: rec("1", R"(,"cwd":null)") ends in
// "state":"live","cwd":null}.
std::string rec(const std::string& pid, const std::string& extra = "") {
  return R"({"vell_id":"a","started":"s","mode":"listen","pid":)" + pid +
         R"(,"session_id":"s","state":"live")" + extra + "}";
}

// `{"a":{"a":...1...}}`, `levels` objects deep.
std::string deep_objects(size_t levels) {
  std::string text;
  // A level costs five bytes to open and one to close, plus one for the digit: two levels give
  // {"a":{"a":1}}, 2 * 6 + 1 = 13 bytes.
  text.reserve(levels * 6 + 1);
  for (size_t i = 0; i < levels; ++i) text += R"({"a":)";
  text += '1';
  text.append(levels, '}');
  return text;
}

// Keys fall into groups with different strictness. A required key must be present with the right
// kind. The optional parent_pid and cwd may be null, but another kind refuses the record, and
// project_history may be missing or empty but not null. A process mark of the wrong kind is
// dropped and the record kept. Unknown keys may hold any valid JSON, yet a key repeated within one
// object is refused at any depth, even there.
TEST(InfoJson, StrictReadingTable) {
  // The rows sit on both sides of the limits. A pid fits 32 bits: 4294967295 reads and 4294967296
  // does not. Nesting stops at 64 levels with the record itself as the first, so 63 lists under z
  // make 64 and pass, while 64 lists make 65 and fail. The 200,000 objects must be refused without
  // exhausting the stack. Numbers under unknown keys may exceed 64 bits, since nothing stores
  // them.
  const RecordCase cases[] = {
      {"busy text pid", rec(R"("BUSY")"), true},
      {"quoted number is text", rec(R"("1234")"), true},
      {"max u32", rec("4294967295"), true},
      {"above u32", rec("4294967296"), false},
      {"negative", rec("-1"), false},
      {"fraction", rec("12.5"), false},
      {"null pid", rec("null"), false},
      {"bool pid", rec("true"), false},
      {"list pid", rec("[1]"), false},
      {"null parent pid", rec("1", R"(,"parent_pid":null)"), true},
      {"process marks", rec("1", R"(,"parent_start":18446744073709551615,"pid_start":0,"boot_id":"b","pid_ns":4026531836)"), true},
      {"null process marks", rec("1", R"(,"parent_start":null,"pid_start":null,"boot_id":null,"pid_ns":null)"), true},
      // A process mark that does not read is left out, not the record.
      {"quoted start", rec("1", R"(,"parent_start":"5")"), true},
      {"negative start", rec("1", R"(,"pid_start":-5)"), true},
      {"number boot id", rec("1", R"(,"boot_id":5)"), true},
      {"list namespace", rec("1", R"(,"pid_ns":[1])"), true},
      {"quoted parent pid", rec("1", R"(,"parent_pid":"5")"), false},
      {"null cwd", rec("1", R"(,"cwd":null)"), true},
      {"duplicate key", rec("1", R"(,"mode":"x")"), false},
      {"duplicate nested key ok elsewhere", rec("1", R"(,"z":{"a":1},"w":{"a":2})"), true},
      {"duplicate inside nested", rec("1", R"(,"z":{"a":1,"a":2})"), false},
      {"trailing garbage", rec("1") + "x", false},
      {"trailing white space", rec("1") + " \n", true},
      {"capitalised state", R"({"vell_id":"a","started":"s","mode":"m","pid":1,"session_id":"s","state":"Live"})", false},
      {"missing session", R"({"vell_id":"a","started":"s","mode":"m","pid":1,"state":"live"})", false},
      {"legacy string history", rec("1", R"(,"project_history":["proj1"])"), false},
      {"null history", rec("1", R"(,"project_history":null)"), false},
      {"object history", rec("1", R"(,"project_history":[{"name":"p","branch":"main","first_seen":"a","last_seen":"b"}])"), true},
      {"history of two", rec("1", R"(,"project_history":[{"name":"p","branch":"","first_seen":"a","last_seen":"b"},{"name":"q","branch":"x","first_seen":"c","last_seen":"d","extra":[1]}])"), true},
      {"empty history", rec("1", R"(,"project_history":[])"), true},
      {"history entry short of a field", rec("1", R"(,"project_history":[{"name":"p","branch":"","first_seen":"a"}])"), false},
      {"history entry with a duplicate", rec("1", R"(,"project_history":[{"name":"p","name":"q","branch":"","first_seen":"a","last_seen":"b"}])"), false},
      {"history of lists", rec("1", R"(,"project_history":[[]])"), false},
      {"object history field", rec("1", R"(,"project_history":{})"), false},
      {"object cwd", rec("1", R"(,"cwd":{})"), false},
      {"list agent id", rec("1", R"(,"agent_id":[])"), false},
      {"number parent id", rec("1", R"(,"parent_id":5)"), false},
      {"text parent id", rec("1", R"(,"parent_id":"p","agent_id":"q","cwd":"/w")"), true},
      {"negative parent pid", rec("1", R"(,"parent_pid":-1)"), false},
      {"parent pid above u32", rec("1", R"(,"parent_pid":4294967296)"), false},
      {"fraction parent pid", rec("1", R"(,"parent_pid":1.0)"), false},
      {"null state", R"({"vell_id":"a","started":"s","mode":"m","pid":1,"session_id":"s","state":null})", false},
      {"number mode", R"({"vell_id":"a","started":"s","mode":1,"pid":1,"session_id":"s","state":"live"})", false},
      {"null vell id", R"({"vell_id":null,"started":"s","mode":"m","pid":1,"session_id":"s","state":"live"})", false},
      {"missing pid", R"({"vell_id":"a","started":"s","mode":"m","session_id":"s","state":"live"})", false},
      {"duplicate deep in a list", rec("1", R"(,"z":[[{"a":1,"b":{"c":1,"c":2}}]])"), false},
      {"duplicate among many keys", rec("1", R"(,"z":{"k1":1,"k2":1,"k3":1,"k4":1,"k5":1,"k6":1,"k7":1,"k8":1,"k9":1,"k10":1,"k11":1,"k12":1,"k13":1,"k14":1,"k15":1,"k16":1,"k17":1,"k18":1,"k19":1,"k20":1,"k21":1,"k22":1,"k23":1,"k24":1,"k25":1,"k26":1,"k27":1,"k28":1,"k29":1,"k30":1,"k31":1,"k32":1,"k33":1,"k34":1,"k2":1})"), false},
      {"escapes in texts", R"({"vell_id":"a\u00e9\n","started":"s","mode":"m","pid":"\ud83d\ude00","session_id":"s","state":"live"})", true},
      {"lone surrogate", rec(R"("\ud83d")"), false},
      {"bad utf-8", rec("\"\xff\""), false},
      {"byte order mark", "\xef\xbb\xbf" + rec("1"), true},
      {"blanks between the tokens", " {\t\"vell_id\" : \"a\",\r\n\"started\":\"s\" ,\"mode\":\"m\",\"pid\": 1 ,\"session_id\":\"s\",\"state\":\"live\" } ", true},
      {"literals elsewhere", rec("1", R"(,"z":[true,false,null,{},[],0,"",{"q":[[]]}])"), true},
      {"deeply nested elsewhere", rec("1", R"(,"z":)" + std::string(40, '[') + std::string(40, ']')), true},
      {"nested to the bound", rec("1", R"(,"z":)" + std::string(63, '[') + std::string(63, ']')), true},
      {"nested past the bound", rec("1", R"(,"z":)" + std::string(64, '[') + std::string(64, ']')), false},
      {"history nested past the bound", rec("1", R"(,"project_history":)" + std::string(64, '[') + std::string(64, ']')), false},
      {"objects 200,000 deep", rec("1", R"(,"z":)" + deep_objects(200000)), false},
      {"leading zero", rec("01"), false},
      {"exponent", rec("1e2"), false},
      {"nineteen digits", rec("1", R"(,"parent_pid":9999999999999999999)"), false},
      {"twenty digits", rec("1", R"(,"z":18446744073709551615)"), true},
      {"past every whole number", rec("1", R"(,"z":18446744073709551616)"), true},
      {"signed elsewhere", rec("1", R"(,"z":-0)"), true},
      {"trailing comma", rec("1", ","), false},
      {"unquoted key", R"({vell_id:"a"})", false},
      {"cut literal", rec("1", R"(,"z":tru)"), false},
      {"text cut short", R"({"vell_id":"a)", false},
      {"control byte in a text", rec("1", ",\"z\":\"a\tb\""), false},
      {"delete byte in a text", rec("1", ",\"z\":\"a\x7f\""), true},
      {"two values", rec("1") + rec("1"), false},
      {"empty", "", false},
      {"half written", rec("1").substr(0, 30), false},
      {"array", "[]", false},
      {"number", "5", false},
      {"text", R"("a")", false},
      {"null", "null", false},
  };
  // Every row goes through both readers. A change to the rules of one must therefore be made in
  // the other as well, or the comparison below fails.
  for (const auto& c : cases) {
    auto r = parse_info_json(c.text);
    EXPECT_EQ(r.has_value(), c.readable) << c.name << ": " << (r ? "" : r.error());
    // The reader without the document gives the same record, or none.
    auto quick = read_info_json(c.text);
    // Only presence can be compared for a refused text, because the error message comes from
    // parse_info_json alone.
    EXPECT_EQ(quick.has_value(), r.has_value()) << c.name;
    if (quick && r) {
      EXPECT_EQ(*quick, *r) << c.name;
    }
  }
  auto busy = parse_info_json(rec(R"("1234")"));
  // Digits in quotes remain a text and are not turned into the number 1234; the table above shows
  // only that such a record is readable.
  EXPECT_EQ(busy->pid, PidValue::text("1234"));
  auto bad = parse_info_json(rec("-1"));
  // The exact message is part of what callers see when a pid is neither a 32-bit number nor a
  // text.
  EXPECT_EQ(bad.error(), "data did not match any variant of untagged enum PidValue");
}

// A process mark of another kind reads as a missing key, in both readers,
// and is named with its value for the doctor; the marks that read stay.
TEST(InfoJson, ProcessMarksThatDoNotReadAreLeftOut) {
  // Valid marks that must survive beside a bad one. The rows use pid_start and pid_ns, which are
  // not in here, because repeating a key would refuse the whole record.
  const std::string good = R"(,"parent_start":7,"boot_id":"b")";
  // keys is appended to the record after the good marks; named lists the key and value pairs that
  // ignored_process_marks must report for it.
  struct Case {
    std::string name;
    std::string keys;
    std::vector<std::pair<std::string, std::string>> named;
  };
  // The reported value is the parsed value written out again, not the original spelling: 1e30 is
  // shown as 1e+30, and 18446744073709551616, one past the 64-bit range, as a rounded
  // floating-point number. Null counts as a missing key and 0 as a valid start, so neither is
  // reported, and the unknown boot_id2 is not reported either.
  const std::vector<Case> cases = {
      {"text start", R"(,"pid_start":"abc")", {{"pid_start", R"("abc")"}}},
      {"negative start", R"(,"pid_start":-1)", {{"pid_start", "-1"}}},
      {"exponent start", R"(,"pid_start":1e30)", {{"pid_start", "1e+30"}}},
      {"start past 64 bits", R"(,"pid_start":18446744073709551616)", {{"pid_start", "1.8446744073709552e+19"}}},
      {"list start", R"(,"pid_start":[1,2])", {{"pid_start", "[1,2]"}}},
      {"object namespace", R"(,"pid_ns":{"a":[1]})", {{"pid_ns", R"({"a":[1]})"}}},
      {"true namespace", R"(,"pid_ns":true)", {{"pid_ns", "true"}}},
      {"fraction namespace beside an unknown key", R"(,"pid_ns":5.5,"boot_id2":1)", {{"pid_ns", "5.5"}}},
      {"null start", R"(,"pid_start":null)", {}},
      {"whole start", R"(,"pid_start":0)", {}},
  };
  // The record with the good marks alone, which is what a row must read as once its bad mark has
  // been dropped.
  auto plain = parse_info_json(rec("1", good));
  ASSERT_TRUE(plain);
  for (const auto& c : cases) {
    std::string text = rec("1", good + c.keys);
    auto doc = parse_info_json(text);
    auto quick = read_info_json(text);
    // Both results are unwrapped further down, so the test stops here if either is missing.
    ASSERT_TRUE(doc) << c.name << ": " << doc.error();
    ASSERT_TRUE(quick) << c.name;
    EXPECT_EQ(*quick, *doc) << c.name;
    auto expected = *plain;
    // The one row whose mark is valid. A start of 0 is a present value and differs from an absent
    // one.
    if (c.keys.find("\"pid_start\":0") != std::string::npos) expected.pid_start = 0;
    EXPECT_EQ(*doc, expected) << c.name;
    std::vector<std::pair<std::string, std::string>> named;
    // Copied into pairs so that keys, values and their order can be compared in one go.
    for (const auto& m : ignored_process_marks(text)) named.emplace_back(m.key, m.value);
    EXPECT_EQ(named, c.named) << c.name;
  }
  // The boot id is a text; the value shown is cut.
  auto marks = ignored_process_marks(rec("1", R"(,"boot_id":[")" + std::string(100, 'b') + "\"]"));
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].key, "boot_id");
  // The full value has 104 characters. The first 64 are kept, which are the bracket, the quote and
  // 62 letters, and three dots mark the cut.
  EXPECT_EQ(marks[0].value, "[\"" + std::string(62, 'b') + "...");
  // A text that is not JSON gives an empty list and not an error, so an empty answer does not
  // prove that the record is readable.
  EXPECT_TRUE(ignored_process_marks("{not json").empty());
}

// Steps through one folder in turn: no file, an empty file, a pid that is a text, and a numeric
// pid. The readers take the folder and find info.json in it themselves.
TEST(InfoJson, PidReadersAnswerAbsentOnAnyFault) {
  testing_support::TempDir t;
  EXPECT_FALSE(get_pid_from_info(t.path()));
  testing_support::write_file(t / "info.json", "");
  EXPECT_FALSE(get_pid_from_info(t.path()));
  testing_support::write_file(t / "info.json", rec(R"("BUSY")", R"(,"parent_pid":77)"));
  // BUSY is a valid pid value but not a number, so there is no pid to return. The record still
  // reads, which is why the parent pid of 77 is found in the same file.
  EXPECT_FALSE(get_pid_from_info(t.path()));
  EXPECT_EQ(get_parent_pid_from_info(t.path()), 77u);
  testing_support::write_file(t / "info.json", rec("42"));
  EXPECT_EQ(get_pid_from_info(t.path()), 42u);
  // The file was overwritten with a record that has no parent_pid, so the earlier 77 must not be
  // returned again.
  EXPECT_FALSE(get_parent_pid_from_info(t.path()));
}

TEST(TrackedAgentInfo, WritesSixKeysInOrder) {
  TrackedAgentInfo r;
  r.agent_id = "alpha";
  r.last_started = "2026-05-21T08:00:00Z";
  r.last_machine_name = "host1";
  // Both empty histories are written as empty lists, while the unset last_project_name leaves no
  // key.
  EXPECT_EQ(to_text(r),
            R"({"agent_id":"alpha","last_started":"2026-05-21T08:00:00Z","last_machine_name":"host1","machine_history":[],"project_history":[]})");
  r.last_project_name = "proj1";
  r.machine_history.push_back({"host1", "2026-05-21T08:00:00Z", "2026-05-21T08:00:00Z"});
  // The second value is the branch, which a machine entry does not have; the other three are name,
  // first_seen and last_seen in both kinds.
  r.project_history.push_back({"proj1", "main", "2026-05-21T08:00:00Z", "2026-05-21T08:00:00Z"});
  // Once set, last_project_name takes its place before the histories, so the position follows the
  // record's fixed order.
  EXPECT_EQ(to_text(r),
            R"({"agent_id":"alpha","last_started":"2026-05-21T08:00:00Z","last_machine_name":"host1","last_project_name":"proj1","machine_history":[{"name":"host1","first_seen":"2026-05-21T08:00:00Z","last_seen":"2026-05-21T08:00:00Z"}],"project_history":[{"name":"proj1","branch":"main","first_seen":"2026-05-21T08:00:00Z","last_seen":"2026-05-21T08:00:00Z"}]})");
  auto back = parse_tracked_agent_info(to_text(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(TrackedAgentInfo, ReadingTable) {
  // Left without its closing brace so that each line below can append a key before closing it.
  const std::string head = R"({"agent_id":"a","last_started":"t","last_machine_name":"m")";
  // The three keys in head are enough: missing histories are accepted, and so is a missing project
  // name.
  EXPECT_TRUE(parse_tracked_agent_info(head + "}"));
  // A null name reads as an absent one, whereas a null history on the next line refuses the
  // record.
  EXPECT_FALSE(parse_tracked_agent_info(head + R"(,"last_project_name":null})")->last_project_name);
  EXPECT_FALSE(parse_tracked_agent_info(head + R"(,"machine_history":null})"));
  // A history entry has to be an object; a bare name is refused, as it is in InfoJson.
  EXPECT_FALSE(parse_tracked_agent_info(head + R"(,"project_history":["p"]})"));
  // last_machine_name is missing here, and unlike last_project_name it is required.
  EXPECT_FALSE(parse_tracked_agent_info(R"({"agent_id":"a","last_started":"t"})"));
}

}  // namespace types_records_test
