// The log line encoders. Every encoded text must be valid JSON on one line
// that decodes back to the input with each byte outside a well-formed UTF-8
// sequence replaced by U+FFFD; the value rules also keep "<", ">", "&",
// U+2028 and U+2029 out of the output. A whole record, written through the
// process-wide logger to a file, must be one line holding one JSON object
// with its members in order: "level", the fields, "time", "message".
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "helper/json_value.h"
#include "helper/log.h"
#include "utf8.h"

namespace {

using ojson = nlohmann::ordered_json;

// The lower bound of 0x20 also rules out a newline. The two rule sets differ both ways: record
// strings may hold a raw "<" but no raw DEL, value strings the reverse.
void CheckOneLine(const std::string& out, bool value_rules, const std::string& input) {
  for (unsigned char c : out) {
    FUZZ_CHECK(c >= 0x20, "raw control byte in " + fuzz::Show(out) + " for " + fuzz::Show(input));
    if (!value_rules) FUZZ_CHECK(c != 0x7f, "raw DEL in " + fuzz::Show(out));
    if (value_rules) {
      FUZZ_CHECK(c != '<' && c != '>' && c != '&', "raw <>& in " + fuzz::Show(out));
    }
  }
  if (value_rules) {
    FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string::npos &&
                   out.find("\xE2\x80\xA9") == std::string::npos,
               "raw U+2028/U+2029 in " + fuzz::Show(out));
  }
}

void CheckString(const std::string& s) {
  const std::string want = fuzz::Sanitize(s);
  for (bool value_rules : {false, true}) {
    const std::string out =
        value_rules ? helper::EncodeValueString(s) : helper::EncodeRecordString(s);
    CheckOneLine(out, value_rules, s);
    // With exceptions turned off, bad JSON comes back as a discarded value. That is not a string,
    // so the next check reports it together with the input instead of the parser throwing.
    ojson back = ojson::parse(out, nullptr, false);
    FUZZ_CHECK(back.is_string(), "not a JSON string: " + fuzz::Show(out) + " for " + fuzz::Show(s));
    FUZZ_CHECK(back.get<std::string>() == want,
               "decodes to " + fuzz::Show(back.get<std::string>()) + " for " + fuzz::Show(s));
  }
}

// A value built from the input, its strings kept raw, and its expected
// decoding with strings sanitized. Objects whose sanitized keys collide are
// given distinct keys by a numeric prefix.
void BuildValue(FuzzedDataProvider& in, int depth, ojson* raw, ojson* want) {
  // Kinds 5 and 6 recurse and are offered at depths 0 to 3 only. A value at depth 4 is a scalar or
  // a string, which bounds the recursion whatever the input asks for.
  const int kind = in.ConsumeIntegralInRange(0, depth > 3 ? 4 : 6);
  switch (kind) {
    case 0:
      *raw = *want = nullptr;
      return;
    case 1:
      *raw = *want = in.ConsumeBool();
      return;
    case 2:
      *raw = *want = in.ConsumeIntegral<int64_t>();
      return;
    case 3:
      *raw = *want = in.ConsumeIntegral<uint64_t>();
      return;
    case 4: {
      // The raw value keeps its broken UTF-8, because turning that into U+FFFD is the encoder's
      // work under test.
      std::string s = in.ConsumeRandomLengthString(64);
      *raw = s;
      *want = fuzz::Sanitize(s);
      return;
    }
    case 5: {
      *raw = *want = ojson::array();
      for (size_t i = in.ConsumeIntegralInRange<size_t>(0, 4); i > 0; --i) {
        ojson r, w;
        BuildValue(in, depth + 1, &r, &w);
        raw->push_back(r);
        want->push_back(w);
      }
      return;
    }
    default: {
      *raw = *want = ojson::object();
      for (size_t i = in.ConsumeIntegralInRange<size_t>(0, 4); i > 0; --i) {
        // The counter runs from at most 4 down to 1, so each key starts with a different ASCII
        // digit. Sanitize leaves that digit alone, and two keys that differ only in stray bytes,
        // such as "2\xFF" and "1\xFE", stay two members.
        std::string key = std::to_string(i) + in.ConsumeRandomLengthString(16);
        ojson r, w;
        BuildValue(in, depth + 1, &r, &w);
        (*raw)[key] = r;
        (*want)[fuzz::Sanitize(key)] = w;
      }
      return;
    }
  }
}

// The logger writes to a file of its own; each record is read back from
// where the previous one ended.
std::string g_log_path;
off_t g_log_offset = 0;

// Returns what was added to the log since the previous call and moves g_log_offset to the size
// stat saw. It must be called once after each record; a skipped call would hand two records to the
// next check. A log that can't be seen gives an empty text, which CheckRecord reports as a missing
// line.
std::string NewLogBytes() {
  struct stat st;
  if (stat(g_log_path.c_str(), &st) != 0) return "";
  if (st.st_size < g_log_offset) g_log_offset = 0;  // rotated
  std::ifstream f(g_log_path, std::ios::binary);
  f.seekg(g_log_offset);
  std::stringstream ss;
  ss << f.rdbuf();
  g_log_offset = st.st_size;
  return ss.str();
}

void CheckRecord(FuzzedDataProvider& in) {
  // The prefix keeps a random key from being "level", "time", "message", "error" or "l:list". A
  // clash would put two members of one name in the record and upset the order check.
  const std::string key = "k:" + in.ConsumeRandomLengthString(32);
  const std::string value = in.ConsumeRandomLengthString(128);
  const std::string err_text = in.ConsumeRandomLengthString(64);
  std::vector<std::string> list;
  for (size_t i = in.ConsumeIntegralInRange<size_t>(0, 3); i > 0; --i) {
    list.push_back(in.ConsumeRandomLengthString(32));
  }
  const std::string message = in.ConsumeRandomLengthString(128);
  const helper::Level level = in.PickValueInArray(
      {helper::Level::kDebug, helper::Level::kInfo, helper::Level::kWarn, helper::Level::kError});

  // The record has to be in the file when this statement ends, since NewLogBytes reads it back
  // right after.
  helper::Event(level)
      .Str(key, value)
      .Json("l:list", helper::EncodeStringList(list))
      .Err(err_text.empty() ? helper::Error() : helper::Error(err_text))
      .Msg(message);

  const std::string line = NewLogBytes();
  const std::string where = "line " + fuzz::Show(line);
  FUZZ_CHECK(!line.empty() && line.back() == '\n', "not one whole line: " + where);
  // The first newline must also be the last byte, so a raw newline inside any field fails here.
  FUZZ_CHECK(line.find('\n') == line.size() - 1, "more than one line: " + where);
  ojson record = ojson::parse(line, nullptr, false);
  FUZZ_CHECK(record.is_object(), "not a JSON object: " + where);

  // ordered_json keeps members in the order they were parsed, so this list shows the order in the
  // file. The default json type would sort them and hide a wrong order.
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  std::vector<std::string> want_keys = {"level", fuzz::Sanitize(key), "l:list"};
  // An empty error text was passed on as an Error without a value, and such a record must have no
  // "error" member at all. An empty message likewise leaves out "message".
  if (!err_text.empty()) want_keys.push_back("error");
  want_keys.push_back("time");
  if (!message.empty()) want_keys.push_back("message");
  FUZZ_CHECK(keys == want_keys, "members out of order: " + where);

  FUZZ_CHECK(record[fuzz::Sanitize(key)] == fuzz::Sanitize(value), "field value: " + where);
  ojson want_list = ojson::array();
  for (const std::string& s : list) want_list.push_back(fuzz::Sanitize(s));
  FUZZ_CHECK(record["l:list"] == want_list, "list value: " + where);
  if (!err_text.empty()) FUZZ_CHECK(record["error"] == fuzz::Sanitize(err_text), "error: " + where);
  if (!message.empty())
    FUZZ_CHECK(record["message"] == fuzz::Sanitize(message), "message: " + where);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/yv-fuzz-log.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  // Static, so that the exit handler can use it without a capture. It is built before the handler
  // is registered, and exit work runs in reverse order, so the string still exists when the
  // directory is removed.
  static std::string log_dir = dir;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(log_dir, ignored);
  });
  g_log_path = log_dir + "/yv.log";
  helper::InitLog(g_log_path, -1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The first integer picks one of three checks: both string encoders, a nested value, or a whole
  // record through the logger.
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      CheckString(in.ConsumeRemainingBytesAsString());
      break;
    case 1: {
      ojson raw, want;
      BuildValue(in, 0, &raw, &want);
      const std::string out = helper::EncodeJson(raw);
      // The raw value may hold broken UTF-8, on which a plain dump() throws. The replace handler
      // lets the text for the failure message be built.
      CheckOneLine(out, true, raw.dump(-1, ' ', true, ojson::error_handler_t::replace));
      ojson back = ojson::parse(out, nullptr, false);
      FUZZ_CHECK(!back.is_discarded(), "not valid JSON: " + fuzz::Show(out));
      // Objects of ordered_json compare member by member in order, so this also checks that
      // EncodeJson keeps the order of the keys.
      FUZZ_CHECK(back == want,
                 "decodes to " + fuzz::Show(back.dump()) + " want " + fuzz::Show(want.dump()));
      break;
    }
    default:
      CheckRecord(in);
  }
  return 0;
}
