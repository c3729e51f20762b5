/*
 * Checks, against fixed tables, how detach-key text becomes key bytes, how the engine's detach
 * notice is measured, and how the input filter watches for those keys. The parser and notice tests
 * call one function per row and compare its result. The filter tests put a scripted input under
 * the filter and turn each read into a short string, so a whole session compares as a list. Bytes
 * that may begin the key sequence are withheld until a later read settles them, and the expected
 * lists spell out that delay.
 */
#include "docker/detach_keys.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace docker {
namespace {

// Escapes are decimal, not hex or octal: ctrl-p, byte 0x10, comes out as \16 and ctrl-q as \17.
// The expected strings in the filter table depend on this form.
std::string Printable(const std::string& bytes) {
  std::string out;
  // The unsigned type matters: where plain char is signed, a byte such as 0xff would print as -1
  // instead of 255.
  for (unsigned char c : bytes) {
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      out += "\\" + std::to_string(c);
    }
  }
  return out;
}

TEST(ParseDetachKeysTest, Accepted) {
  struct Case {
    std::string text;
    std::string keys;
  };
  // A single character stands for itself, even a space, while ctrl- pieces map to 0 through 31:
  // ctrl-@ is 0, ctrl-a is 1, ctrl-_ is 31. The zero byte needs the counted constructor, because a
  // string built from the literal "\0" would be empty.
  const Case cases[] = {
      {"ctrl-p,ctrl-q", {'\x10', '\x11'}},
      {"ctrl-a,x", {'\x01', 'x'}},
      {"ctrl-x,DEL", {'\x18', '\x7f'}},
      {"ctrl-@", std::string(1, '\0')},
      {"ctrl-z,ctrl-[,ctrl-\\,ctrl-],ctrl-^,ctrl-_", {26, 27, 28, 29, 30, 31}},
      {"a", "a"},
      {"A,1, ", "A1 "},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty value shows that parsing replaces the output and does not append
    // to it.
    std::string keys = "unchanged";
    helper::Error err = parseDetachKeys(c.text, &keys);
    EXPECT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(Printable(keys), Printable(c.keys)) << c.text;
  }
}

TEST(ParseDetachKeysTest, RejectedNamingTheFirstBadPiece) {
  struct Case {
    std::string text;
    std::string message;
  };
  // An empty piece is an error wherever it stands, so empty text fails too. Matching is
  // case-sensitive, and with several bad pieces the leftmost is reported: "a,esc,ctrl-" names
  // 'esc'.
  const Case cases[] = {
      {"ctrl-a,,x", "Unknown character: ''"},
      {"", "Unknown character: ''"},
      {"a,", "Unknown character: ''"},
      {",", "Unknown character: ''"},
      {"CTRL-A", "Unknown character: 'CTRL-A'"},
      {"ctrl-A", "Unknown character: 'ctrl-A'"},
      {"ctrl-", "Unknown character: 'ctrl-'"},
      {"ctrl-,a", "Unknown character: 'ctrl-'"},
      {"esc", "Unknown character: 'esc'"},
      {"a,esc,ctrl-", "Unknown character: 'esc'"},
      {"ctrl-ab", "Unknown character: 'ctrl-ab'"},
      {"ctrl-{", "Unknown character: 'ctrl-{'"},
      {"del", "Unknown character: 'del'"},
  };
  for (const Case& c : cases) {
    std::string keys = "unchanged";
    helper::Error err = parseDetachKeys(c.text, &keys);
    EXPECT_EQ(err.message(), c.message) << c.text;
    // Rows such as "a," have a good first piece, so this also rules out partial results after a
    // failure.
    EXPECT_EQ(keys, "unchanged") << c.text;
  }
}

// The result counts the notice's bytes at the end of the output, so a prompt before it is not
// included. Anything after the notice, or only its closing words, gives 0.
TEST(DetachKeysTest, EngineNoticeAtTheEndOfOutput) {
  const std::string notice = "exec attach failed: error on attach stdin: read escape sequence\r\n";
  struct Case {
    std::string output;
    size_t length;
  } cases[] = {
      {notice, notice.size()},
      {"user@box:~$ " + notice, notice.size()},
      {notice + "more", 0},
      {"read escape sequence\r\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EngineDetachNoticeLength(c.output), c.length) << Printable(c.output);
  }
}

TEST(DetachKeysTest, DefaultAndError) {
  EXPECT_EQ(defaultDetachKeys(), std::string("\x10\x11"));
  helper::Error err = DetachError();
  EXPECT_EQ(err.message(), "read escape sequence");
  EXPECT_EQ(err.kind(), helper::Error::Kind::kDetach);
}

// An input that hands out one scripted step per read and then the end.
class ScriptedInput : public platform::ReadCloser {
 public:
  struct Step {
    // The default error lets a table row write a plain step as just its bytes.
    Step(std::string b, helper::Error e = {}) : bytes(std::move(b)), err(std::move(e)) {}
    std::string bytes;
    helper::Error err;  // returned with the bytes
  };
  explicit ScriptedInput(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  // One read returns one whole step, never a part of it, so a row controls exactly which bytes
  // arrive together. The size check also tests the filter: with a 4-byte buffer and ctrl-p already
  // held, it must still offer room for all of "abcd".
  platform::IoResult Read(char* buf, size_t len) override {
    if (steps_.empty()) return {0, helper::Error::Eof()};
    Step step = steps_.front();
    steps_.pop_front();
    if (step.bytes.size() > len) {
      ADD_FAILURE() << "script step of " << step.bytes.size() << " bytes for a read of " << len;
      return {0, helper::Error("script does not fit")};
    }
    step.bytes.copy(buf, step.bytes.size());
    return {step.bytes.size(), step.err};
  }
  helper::Error Close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::deque<Step> steps_;
};

// One filter read as seen by the caller: the bytes and the error text.
std::string Describe(const std::string& bytes, const helper::Error& err) {
  // Empty brackets without an error mean a read that delivered nothing yet, as when the filter is
  // holding a key.
  return "[" + Printable(bytes) + "]" + (err ? " " + err.message() : "");
}

// Kept as strings so that rows can join them to text. Written as one literal, "\x11cd" would take
// c and d as further hex digits.
const std::string kP = "\x10";
const std::string kQ = "\x11";
const helper::Error kEof = helper::Error::Eof();

TEST(DetachFilterTest, Reads) {
  struct Case {
    std::string name;
    std::string keys;
    size_t len;  // the caller's buffer
    std::vector<ScriptedInput::Step> script;
    std::vector<std::string> reads;  // Describe() of each filter read
  };
  // Take "abc" with a 2-byte buffer. The reads "a" and "b" are held, giving two empty results.
  // "xa" breaks the match, so "ab" goes out, then "x", while the new "a" is held. "bc" then
  // completes the sequence and the detach error comes back. When bytes precede the keys in one
  // read, they are delivered first and the error follows on the next read.
  const Case cases[] = {
      {"plain input passes", "\x10\x11", 32, {{"hello"}, {"x"}}, {"[hello]", "[x]", "[] EOF"}},
      {"ctrl-p then ctrl-q detaches",
       "\x10\x11",
       32,
       {{kP}, {kQ}, {"after"}},
       {"[]", "[] read escape sequence"}},
      {"ctrl-p then x delivers both", "\x10\x11", 32, {{kP}, {"x"}}, {"[]", "[\\16x]", "[] EOF"}},
      {"ctrl-p ctrl-p ctrl-q: the second ctrl-p begins the sequence",
       "\x10\x11",
       32,
       {{kP}, {kP}, {kQ}},
       {"[]", "[\\16]", "[] read escape sequence"}},
      {"ctrl-p then the end", "\x10\x11", 32, {{kP}, {"", kEof}}, {"[]", "[\\16] EOF"}},
      {"ctrl-p then a burst", "\x10\x11", 32, {{kP}, {"abc"}}, {"[]", "[\\16abc]", "[] EOF"}},
      {"ctrl-p then a read error",
       "\x10\x11",
       32,
       {{kP}, {"", helper::Error("boom")}},
       {"[]", "[\\16] boom"}},
      // However the keys arrive, they never pass: an engine told the same
      // keys would otherwise detach on them itself.
      {"sequence within one read detaches",
       "\x10\x11",
       32,
       {{kP + kQ}, {"after"}},
       {"[] read escape sequence"}},
      {"sequence amid other bytes: those before it pass, the rest is dropped",
       "\x10\x11",
       32,
       {{"ls" + kP + kQ + "rm"}, {"after"}},
       {"[ls]", "[] read escape sequence"}},
      {"sequence split across reads with bytes around it",
       "\x10\x11",
       32,
       {{"ab" + kP}, {kQ + "cd"}},
       {"[ab]", "[] read escape sequence"}},
      {"held keys past the buffer, then the sequence",
       "abc",
       2,
       {{"a"}, {"b"}, {"xa"}, {"bc"}},
       {"[]", "[]", "[ab]", "[x]", "[] read escape sequence"}},
      {"ctrl-p ctrl-p in one read: the first passes",
       "\x10\x11",
       32,
       {{kP + kP}, {"x"}},
       {"[\\16]", "[\\16x]", "[] EOF"}},
      {"ctrl-p with the end is no key press", "\x10\x11", 32, {{kP, kEof}}, {"[\\16] EOF"}},
      {"ctrl-q alone passes", "\x10\x11", 32, {{kQ}}, {"[\\17]", "[] EOF"}},
      {"one-key sequence", "x", 32, {{"a"}, {"x"}}, {"[a]", "[] read escape sequence"}},
      {"three keys typed",
       "abc",
       32,
       {{"a"}, {"b"}, {"c"}},
       {"[]", "[]", "[] read escape sequence"}},
      {"three keys broken off, begun again",
       "abc",
       32,
       {{"a"}, {"b"}, {"a"}, {"b"}, {"c"}},
       {"[]", "[]", "[ab]", "[]", "[] read escape sequence"}},
      {"three keys broken off", "abc", 32, {{"a"}, {"b"}, {"x"}}, {"[]", "[]", "[abx]", "[] EOF"}},
      // The caller's buffer is full: held keys go first, the rest waits, and
      // the input is not read again until the surplus is out.
      {"full buffer keeps the surplus",
       "\x10\x11",
       4,
       {{kP}, {"abcd"}, {"e"}},
       {"[]", "[\\16abc]", "[d]", "[e]", "[] EOF"}},
      {"full buffer keeps the error with the surplus",
       "\x10\x11",
       4,
       {{kP}, {"abcd", kEof}},
       {"[]", "[\\16abc]", "[d] EOF"}},
      {"one-byte buffer",
       "abc",
       1,
       {{"a"}, {"b"}, {"x"}, {"y"}},
       {"[]", "[]", "[a]", "[b]", "[x]", "[y]", "[] EOF"}},
      {"held keys then detach after surplus",
       "\x10\x11",
       2,
       {{kP}, {"ab"}, {kP}, {kQ}},
       {"[]", "[\\16a]", "[b]", "[]", "[] read escape sequence"}},
  };
  for (const Case& c : cases) {
    ScriptedInput input(c.script);
    auto filter = detachFilter(input, c.keys);
    std::vector<std::string> got;
    std::vector<char> buf(c.len);
    // The expected list sets the number of reads, so steps scripted after a detach, such as
    // "after", stay unread.
    for (size_t i = 0; i < c.reads.size(); ++i) {
      platform::IoResult r = filter->Read(buf.data(), buf.size());
      // Must stop the test before the next line, which would otherwise copy past the end of the
      // buffer.
      ASSERT_LE(r.n, c.len) << c.name;
      got.push_back(Describe(std::string(buf.data(), r.n), r.err));
    }
    EXPECT_EQ(got, c.reads) << c.name;
  }
}

// Closing the filter has to reach the very input it was given, and report no error when that input
// closes without one.
TEST(DetachFilterTest, CloseClosesTheInput) {
  ScriptedInput input({});
  auto filter = detachFilter(input, defaultDetachKeys());
  EXPECT_FALSE(filter->Close());
  EXPECT_TRUE(input.closed);
}

}  // namespace
}  // namespace docker
