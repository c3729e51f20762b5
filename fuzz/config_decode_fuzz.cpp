// Decoding of the main and the include configuration files. A decoding
// fails exactly when the text is not one JSON value; a failed decoding
// leaves the record alone; a decoded record, encoded as in the log, is valid
// JSON that decodes again to the same record.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "check.h"
#include "helper/json_value.h"
#include "shell/config.h"
#include "shell/config_json.h"

namespace {

template <typename Record, typename Decode, typename Encode>
void Check(std::string_view text, Decode decode, Encode encode, const Record& sentinel) {
  const std::string sentinel_json = helper::EncodeJson(encode(sentinel));
  Record record = sentinel;
  helper::Error err = decode(text, &record);
  const std::string where = "input " + fuzz::Show(text);
  if (err) {
    FUZZ_CHECK(helper::EncodeJson(encode(record)) == sentinel_json,
               "a failed decoding changed the record; " + where);
    FUZZ_CHECK(!err.message().empty(), "a failure without a description; " + where);
    return;
  }
  // Whatever decodes is one JSON value with nothing but white space after it.
  FUZZ_CHECK(nlohmann::json::accept(text), "decoded text that is not JSON; " + where);

  const std::string encoded = helper::EncodeJson(encode(record));
  FUZZ_CHECK(nlohmann::json::accept(encoded), "log encoding is not JSON: " + fuzz::Show(encoded));
  Record again;
  helper::Error again_err = decode(encoded, &again);
  FUZZ_CHECK(!again_err,
             "own encoding does not decode: " + again_err.message() + "; " + fuzz::Show(encoded));
  const std::string reencoded = helper::EncodeJson(encode(again));
  FUZZ_CHECK(reencoded == encoded, "round trip changed the record: " + fuzz::Show(encoded) +
                                       " -> " + fuzz::Show(reencoded));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  shell::MainConfig main_sentinel;
  main_sentinel.Include = "sentinel";
  main_sentinel.Logging.Level = 42;
  Check(text, shell::DecodeMainConfig, shell::MainConfigJson, main_sentinel);

  shell::UserGroupConfig include_sentinel;
  include_sentinel.Match.Name = "sentinel";
  include_sentinel.Container.Volumes.emplace();
  Check(text, shell::DecodeUserGroupConfig, shell::UserGroupConfigJson, include_sentinel);
  return 0;
}
