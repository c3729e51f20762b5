// parseDetachKeys against the key syntax written out piece by piece: split
// at every comma, one byte per piece, the first bad piece named in the error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "docker/detach_keys.h"

namespace {

// The model: returns false and the bad piece, or true and the keys.
bool Model(std::string_view text, std::string* keys, std::string* bad) {
  static constexpr std::string_view kCtrl = "@abcdefghijklmnopqrstuvwxyz[\\]^_";
  keys->clear();
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (piece.size() == 1) {
      keys->push_back(piece[0]);
    } else if (piece == "DEL") {
      keys->push_back('\x7f');
    } else if (piece.size() == 6 && piece.substr(0, 5) == "ctrl-" &&
               kCtrl.find(piece[5]) != std::string_view::npos) {
      keys->push_back(static_cast<char>(kCtrl.find(piece[5])));
    } else {
      *bad = std::string(piece);
      return false;
    }
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string want, bad;
  const bool ok = Model(text, &want, &bad);

  std::string got = "untouched";
  helper::Error err = docker::parseDetachKeys(text, &got);
  if (ok) {
    FUZZ_CHECK(!err, "input " + fuzz::Show(text) + " error " + err.message());
    FUZZ_CHECK(got == want, "input " + fuzz::Show(text) + " got " + fuzz::Show(got) + " want " +
                                fuzz::Show(want));
  } else {
    FUZZ_CHECK(err.message() == "Unknown character: '" + bad + "'",
               "input " + fuzz::Show(text) + " error " + fuzz::Show(err.message()));
    FUZZ_CHECK(got == "untouched", "a failed parse wrote " + fuzz::Show(got));
  }
  return 0;
}
