// The detach filter over random input split into random reads, read through
// random buffer sizes. The reads the filter really made of its input are run
// through a model that looks for the keys in the input as one stream: the
// bytes delivered must be the model's, in the same order, and the detach must
// come exactly where the model puts it, with nothing delivered after it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "check.h"
#include "docker/detach_keys.h"

namespace {

// One read of the input as the filter saw it.
struct InputRead {
  std::string bytes;
  helper::Error err;
};

// An input that hands out prepared chunks, cut to the size asked for, and
// then the end of the stream or an error. Records every read it answered.
class ScriptedInput : public platform::ReadCloser {
 public:
  ScriptedInput(std::deque<std::string> chunks, helper::Error end, bool end_with_last)
      : chunks_(std::move(chunks)), end_(std::move(end)), end_with_last_(end_with_last) {}

  platform::IoResult Read(char* buf, size_t len) override {
    InputRead r;
    if (chunks_.empty()) {
      r.err = end_;
    } else {
      std::string& front = chunks_.front();
      size_t n = std::min(len, front.size());
      r.bytes = front.substr(0, n);
      front.erase(0, n);
      if (front.empty()) chunks_.pop_front();
      // The last bytes may come together with the end.
      if (chunks_.empty() && end_with_last_) r.err = end_;
    }
    std::copy(r.bytes.begin(), r.bytes.end(), buf);
    reads.push_back(r);
    return {r.bytes.size(), r.err};
  }
  helper::Error Close() override { return {}; }

  std::vector<InputRead> reads;

 private:
  std::deque<std::string> chunks_;
  helper::Error end_;
  bool end_with_last_;
};

// What the filter must deliver for these input reads with keys K.
struct Expected {
  std::string bytes;
  bool detached = false;
  helper::Error err;  // the input's end or error, when no detach came first
  size_t reads = 0;   // input reads consumed up to the detach or the end
};

Expected Model(const std::vector<InputRead>& reads, const std::string& keys) {
  // The keys are found in the input as one stream, wherever the reads cut
  // it: everything before their first appearance is delivered, then the
  // detach.
  Expected e;
  std::string all;
  for (const InputRead& r : reads) {
    ++e.reads;
    all += r.bytes;
    if (size_t at = all.find(keys); at != std::string::npos) {
      e.bytes = all.substr(0, at);
      e.detached = true;
      return e;
    }
    if (r.err) {
      e.bytes = all;
      e.err = r.err;
      return e;
    }
  }
  e.bytes = all;
  return e;  // only reached when the caller stopped reading early
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);

  // A short key sequence, biased towards the default so that its bytes turn
  // up in the input often enough.
  std::string keys;
  if (in.ConsumeBool()) {
    keys = docker::defaultDetachKeys();
  } else {
    keys = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 4));
    if (keys.empty()) keys = "\x10";
  }

  const bool error_end = in.ConsumeBool();
  const bool end_with_last = in.ConsumeBool();
  std::vector<size_t> buffer_sizes;
  for (size_t i = in.ConsumeIntegralInRange<size_t>(1, 8); i > 0; --i) {
    buffer_sizes.push_back(in.ConsumeIntegralInRange<size_t>(1, 16));
  }
  // The chunks: mostly single bytes drawn from the keys, so that sequences
  // typed key by key and broken ones both occur.
  std::deque<std::string> chunks;
  while (in.remaining_bytes() > 0 && chunks.size() < 256) {
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    if (kind < 160) {
      chunks.push_back(std::string(1, keys[kind % keys.size()]));
    } else if (kind < 200) {
      chunks.push_back(in.ConsumeBytesAsString(1));
    } else {
      chunks.push_back(in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 20)));
    }
  }

  helper::Error end = error_end ? helper::Error("input broke") : helper::Error::Eof();
  ScriptedInput input(chunks, end, end_with_last);
  auto filter = docker::detachFilter(input, keys);

  std::string got;
  helper::Error got_err;
  std::vector<char> buf(16);
  size_t step = 0;
  // Each filter read either reads the input, which takes at least one byte
  // or one chunk or gives the end, or hands out at least one kept byte.
  size_t total = 0;
  for (const std::string& c : chunks) total += c.size();
  const size_t limit = 2 * (total + chunks.size() + 2);
  for (;; ++step) {
    FUZZ_CHECK(step < limit, "the filter never ended, keys " + fuzz::Show(keys));
    const size_t len = buffer_sizes[step % buffer_sizes.size()];
    platform::IoResult r = filter->Read(buf.data(), len);
    FUZZ_CHECK(r.n <= len, "delivered " + std::to_string(r.n) + " into " + std::to_string(len));
    got.append(buf.data(), r.n);
    if (r.err) {
      if (r.err.kind() == helper::Error::Kind::kDetach) {
        FUZZ_CHECK(r.n == 0, "a detach read delivered bytes");
        FUZZ_CHECK(r.err.message() == "read escape sequence", r.err.message());
      }
      got_err = r.err;
      break;
    }
  }

  const Expected want = Model(input.reads, keys);
  const std::string where =
      "keys " + fuzz::Show(keys) + " got " + fuzz::Show(got) + " want " + fuzz::Show(want.bytes);
  FUZZ_CHECK(want.reads == input.reads.size(), "the filter read on after its end; " + where);
  FUZZ_CHECK(got == want.bytes, where);
  if (want.detached) {
    FUZZ_CHECK(got_err.kind() == helper::Error::Kind::kDetach, "no detach; " + where);
  } else {
    FUZZ_CHECK(
        got_err.kind() == want.err.kind() && got_err.message() == want.err.message(),
        "ended with " + got_err.message() + " instead of " + want.err.message() + "; " + where);
  }
  return 0;
}
