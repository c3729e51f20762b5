/*
 * Checks the helpers that turn values into log text against expected output written out by hand:
 * JSON string escaping, whole JSON values and string lists, cutting long text to a bound, and
 * printf-like formatting. Escaping is tested first as whole strings and then at shifting offsets.
 * The tests for values and lists expect the same escapes as EncodeValueString gives, so a change
 * to those rules shows up in several tests. No state is shared between tests, so their order does
 * not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/json_string.h"
#include "helper/json_value.h"
#include "helper/log.h"

namespace {

// One input with two results, since the encoders differ: records use the short forms of backspace
// and form feed and escape 0x7f, while values escape the angle brackets, the ampersand, U+2028 and
// U+2029.
struct StringCase {
  std::string in;
  std::string record;  // EncodeRecordString
  std::string value;   // EncodeValueString
};

TEST(EncodeStringTest, RecordAndValueRules) {
  // Raw literals hold real backslashes, while the inputs hold the bytes themselves. The input with
  // a NUL passes its length, or the string would end at once. A replacement is the six-character
  // escape, not the UTF-8 bytes of U+FFFD.
  const StringCase cases[] = {
      {"plain text", R"("plain text")", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")", R"("say \"hi\"\\")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")", R"("a\tb\nc\rd")"},
      {"\b\f", R"("\b\f")", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", R"("\u007f")", "\"\x7f\""},
      {"<a>&", R"("<a>&")", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Each byte outside a well-formed sequence becomes one replacement.
      {"a\xff"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"", R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper::EncodeRecordString(c.in), c.record) << "input: " << c.in;
    EXPECT_EQ(helper::EncodeValueString(c.in), c.value) << "input: " << c.in;
  }
}

// The encoder takes plain text sixteen and eight bytes at a time: each byte
// that one set of rules escapes is found at every offset of those steps.
TEST(EncodeStringTest, EscapesFoundAtEveryOffset) {
  // The last entry is a cut-off three-byte sequence. The padding is ASCII and can't complete it,
  // so it must encode in the middle of text just as it does alone.
  const std::string specials[] = {"\"", "\\", "\x01", "\x1f", "\x7f", "<", ">", "&",
                                  "\xc3\xa9", "\xe2\x80\xa8", "\xff", "\xe2\x82"};
  using Rules = helper::JsonStringRules;
  for (Rules rules : {Rules::kLogRecord, Rules::kLogValue, Rules::kCast}) {
    for (const std::string& special : specials) {
      std::string alone;
      // The body comes without quotes, so it can be set between the paddings to build the expected
      // string.
      helper::AppendJsonStringBody(special, rules, &alone);
      // The padding is 40 bytes in total. At before = 39 the special follows two steps of sixteen
      // and seven more bytes; at 0 it comes first.
      for (size_t before = 0; before < 40; ++before) {
        const std::string pad_before(before, 'p');
        const std::string pad_after(40 - before, 'q');
        std::string got;
        helper::AppendJsonString(pad_before + special + pad_after, rules, &got);
        EXPECT_EQ(got, "\"" + pad_before + alone + pad_after + "\"")
            << "rules " << static_cast<int>(rules) << ", " << before << " bytes before "
            << testing::PrintToString(special);
      }
    }
  }
}

TEST(EncodeJsonTest, WalksValuesInMemberOrder) {
  using nlohmann::ordered_json;
  // An ordered_json keeps members as inserted, where plain json would sort them by key, so the
  // assignments below fix the expected order.
  ordered_json record = ordered_json::object();
  record["Uid"] = "1000";
  record["Name"] = "Alice <admin> & co";
  record["Volumes"] = nullptr;
  record["Args"] = ordered_json::array({"-c", "a\x01", "bad\xff"});
  record["Size"] = 3;
  record["Neg"] = -7;
  // The largest unsigned 64-bit value, which a signed or floating-point path would not print
  // exactly.
  record["Big"] = 18446744073709551615ull;
  record["ReadOnly"] = true;
  record["Empty"] = ordered_json::object();

  // The floating-point rows pin the layout: 3.0 loses its fraction, 1e20 is written out in digits
  // and 1e21 switches to an exponent.
  const struct {
    ordered_json in;
    std::string want;
  } cases[] = {
      {record,
       R"({"Uid":"1000","Name":"Alice \u003cadmin\u003e \u0026 co","Volumes":null,)"
       R"("Args":["-c","a\u0001","bad\ufffd"],"Size":3,"Neg":-7,"Big":18446744073709551615,)"
       R"("ReadOnly":true,"Empty":{}})"},
      {ordered_json::array(), "[]"},
      {ordered_json(), "null"},
      {ordered_json(3.0), "3"},
      {ordered_json(1e20), "100000000000000000000"},
      {ordered_json(0.25), "0.25"},
      {ordered_json(-1.5e-7), "-1.5e-7"},
      {ordered_json(1e21), "1e+21"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper::EncodeJson(c.in), c.want) << "input: " << c.in.dump();
  }
}

TEST(EncodeJsonTest, StringListMatchesJsonArray) {
  std::vector<std::string> list = {"/bin/bash", "-c", "echo \"<x>\""};
  EXPECT_EQ(helper::EncodeStringList(list), R"(["/bin/bash","-c","echo \"\u003cx\u003e\""])");
  // Ties the two encoders together: a change to the escapes or separators of one alone fails here.
  EXPECT_EQ(helper::EncodeStringList(list), helper::EncodeJson(nlohmann::ordered_json(list)));
  EXPECT_EQ(helper::EncodeStringList({}), "[]");
}

// Text that users supply is cut at a bound, before a character, with the
// number of bytes left out.
TEST(BoundTextTest, CutsBeforeACharacterAndCountsWhatIsLeftOut) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  // The bound covers the kept text, not the note added after it. With max 3, "a", the euro sign
  // and "b" make five bytes; a cut at 3 would split the sign, so it moves back to 1 and 4 bytes
  // are left out.
  const struct {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdef", 4, "abcd [2 bytes left out]"},
      {"", 0, ""},
      {"ab", 0, " [2 bytes left out]"},
      {"a" + euro + "b", 2, "a [4 bytes left out]"},  // not inside the euro sign
      {"a" + euro + "b", 3, "a [4 bytes left out]"},
      {"a" + euro + "b", 4, "a" + euro + " [1 bytes left out]"},
      {"\xff\xfe\xfd", 2, "\xff\xfe [1 bytes left out]"},  // no character to keep whole
      {std::string(120000, 'x'), helper::kMaxRecordText,
       std::string(helper::kMaxRecordText, 'x') + " [" +
           std::to_string(120000 - helper::kMaxRecordText) + " bytes left out]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper::BoundText(c.in, c.max), c.want) << "input: " << c.in << ", " << c.max;
  }
}

TEST(BoundTextTest, ListsShareOneBound) {
  using List = std::vector<std::string>;
  // The bound counts the bytes of the items together. With max 4, "ab" leaves 2, so "cdef" becomes
  // "cd"; its other 2 bytes and the 2 of "gh" make the one note of 4, and "gh" gets no entry. In
  // the long row the first two items use 11 bytes and "true #" 6, hence the 17.
  const struct {
    List in;
    size_t max;
    List want;
  } cases[] = {
      {{"/bin/bash", "-c", "true"}, 15, {"/bin/bash", "-c", "true"}},
      {{"ab", "cdef", "gh"}, 4, {"ab", "cd [4 bytes left out]"}},
      {{"ab", "cd", "efgh"}, 4, {"ab", "cd", " [4 bytes left out]"}},
      {{"/bin/bash", "-c", "true #" + std::string(120000, 'x')},
       helper::kMaxRecordText,
       {"/bin/bash", "-c",
        "true #" + std::string(helper::kMaxRecordText - 17, 'x') + " [" +
            std::to_string(120006 - (helper::kMaxRecordText - 11)) + " bytes left out]"}},
      {{}, 4, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper::BoundList(c.in, c.max), c.want) << testing::PrintToString(c.in);
  }
}

TEST(SprintfTest, Verbs) {
  // Mistakes in a format show up as markers in the text instead of failing the call. In the "%x"
  // row the argument counts as used, since no EXTRA marker follows.
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {helper::Sprintf("Shell login from %s", {"alice"}), "Shell login from alice"},
      {helper::Sprintf("Is terminal session: %t", {false}), "Is terminal session: false"},
      {helper::Sprintf("%s's session %s has ended", {"bob", "abc"}), "bob's session abc has ended"},
      {helper::Sprintf("%d%% of %v", {42, helper::Error("disk")}), "42% of disk"},
      {helper::Sprintf("%s and %s", {"one"}), "one and %!s(MISSING)"},
      {helper::Sprintf("done", {"extra", 7}), "done%!(EXTRA extra, 7)"},
      {helper::Sprintf("%x", {"y"}), "%!x(y)"},
      {helper::Sprintf("50%", {}), "50%!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
