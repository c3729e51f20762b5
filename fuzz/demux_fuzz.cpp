// The demultiplexer over random frames split at random points. A model
// walks the same bytes frame by frame; the writes (destination and payload,
// one write per frame), the result and the point where reading stopped must
// agree with it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "docker/stream_framing.h"

namespace {

constexpr uint64_t kMaxFrame = 1 << 20;

struct Sent {
  char dest;  // 'o' output, 'e' error
  std::string bytes;
  bool operator==(const Sent& o) const { return dest == o.dest && bytes == o.bytes; }
};

// A destination that records writes and can fail or fall short at the
// write numbered fail_at (counted over both destinations).
struct Failure {
  size_t at = SIZE_MAX;
  bool short_write = false;  // else an error "write broke"
};

class Recorder : public platform::Writer {
 public:
  Recorder(char dest, std::vector<Sent>* log, const Failure* failure)
      : dest_(dest), log_(log), failure_(failure) {}
  platform::IoResult Write(const char* buf, size_t len) override {
    const size_t index = log_->size();
    log_->push_back({dest_, std::string(buf, len)});
    if (index == failure_->at) {
      if (failure_->short_write && len > 0) return {len - 1, {}};
      if (!failure_->short_write) return {0, helper::Error("write broke")};
    }
    return {len, {}};
  }

 private:
  char dest_;
  std::vector<Sent>* log_;
  const Failure* failure_;
};

// A source that hands out the stream in prepared pieces, then ends (the end
// may come with the last piece) or fails.
class Pieces : public platform::Reader {
 public:
  Pieces(const std::string& stream, std::vector<size_t> cuts, bool fail, bool end_with_last)
      : stream_(stream), cuts_(std::move(cuts)), fail_(fail), end_with_last_(end_with_last) {}
  platform::IoResult Read(char* buf, size_t len) override {
    ++reads;
    FUZZ_CHECK(len > 0, "a read with no room");
    // Like a socket, an ended source keeps answering with its end.
    if (pos_ == stream_.size()) {
      return {0, fail_ ? helper::Error("read broke") : helper::Error::Eof()};
    }
    size_t want = next_ < cuts_.size() ? cuts_[next_++] : stream_.size();
    size_t n = std::min({len, want, stream_.size() - pos_});
    std::copy_n(stream_.data() + pos_, n, buf);
    pos_ += n;
    if (pos_ == stream_.size() && end_with_last_ && !fail_) return {n, helper::Error::Eof()};
    return {n, {}};
  }
  size_t consumed() const { return pos_; }
  size_t reads = 0;

 private:
  const std::string& stream_;
  std::vector<size_t> cuts_;
  size_t next_ = 0;
  size_t pos_ = 0;
  bool fail_, end_with_last_;
};

struct Expected {
  std::vector<Sent> writes;
  std::string err;  // "" for a clean end
};

Expected Model(const std::string& s, bool fail, const Failure& failure) {
  Expected e;
  const std::string end = fail ? "read broke" : "";
  size_t pos = 0;
  for (;;) {
    if (s.size() - pos < 8) {
      e.err = end;
      return e;
    }
    const auto type = static_cast<uint8_t>(s[pos]);
    if (type > 3) {
      e.err = "Unrecognized input header: " + std::to_string(type);
      return e;
    }
    const auto* h = reinterpret_cast<const uint8_t*>(s.data() + pos + 4);
    const uint64_t len = (uint64_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
    // Long payloads go out in pieces; a piece cut off by the end is dropped.
    size_t at = pos + 8;
    const size_t frame_end = at + len;
    do {
      const size_t piece = std::min<size_t>(frame_end - at, docker::kDemuxPieceSize);
      if (s.size() - at < piece) {
        e.err = end;
        return e;
      }
      std::string payload = s.substr(at, piece);
      if (type == 3) {
        e.err = "error from daemon in stream: " + payload;
        return e;
      }
      const size_t index = e.writes.size();
      e.writes.push_back({type == 2 ? 'e' : 'o', payload});
      if (index == failure.at) {
        if (!failure.short_write) {
          e.err = "write broke";
          return e;
        }
        if (piece > 0) {
          e.err = "short write";
          return e;
        }
      }
      at += piece;
    } while (at < frame_end);
    pos = frame_end;
  }
}

void AppendFrame(std::string* s, uint8_t type, uint32_t len, char fill) {
  s->push_back(static_cast<char>(type));
  s->append(3, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) s->push_back(static_cast<char>(len >> shift));
  for (uint32_t i = 0; i < len; ++i) s->push_back(static_cast<char>(fill + i % 7));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool fail = in.ConsumeBool();
  const bool end_with_last = in.ConsumeBool();
  Failure failure;
  if (in.ConsumeBool()) {
    failure.at = in.ConsumeIntegralInRange<size_t>(0, 8);
    failure.short_write = in.ConsumeBool();
  }
  std::vector<size_t> cuts;
  for (size_t i = in.ConsumeIntegralInRange<size_t>(0, 32); i > 0; --i) {
    cuts.push_back(in.ConsumeIntegralInRange<size_t>(1, 40000));
  }

  // Either frames built here, large payloads included (the buffer must
  // grow), or the fuzzer's own bytes as the stream.
  std::string stream;
  if (in.ConsumeBool()) {
    for (size_t i = in.ConsumeIntegralInRange<size_t>(0, 6); i > 0; --i) {
      uint8_t type = in.ConsumeIntegralInRange<uint8_t>(0, 4);
      if (type == 4) type = in.ConsumeIntegral<uint8_t>();
      uint32_t len = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 64)
                                      : in.ConsumeIntegralInRange<uint32_t>(0, 70000);
      AppendFrame(&stream, type, len, static_cast<char>('a' + i));
    }
    // Sometimes cut off inside the last frame.
    if (in.ConsumeBool() && !stream.empty()) {
      stream.resize(in.ConsumeIntegralInRange<size_t>(0, stream.size()));
    }
  } else {
    stream = in.ConsumeRemainingBytesAsString();
  }

  // A header may declare up to 4 GiB, and the buffer grows to hold the
  // whole frame; keep the fuzzer's memory to frames of a realistic size.
  for (size_t pos = 0; stream.size() - pos >= 8;) {
    const auto* h = reinterpret_cast<const uint8_t*>(stream.data() + pos + 4);
    const uint64_t len = (uint64_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
    if (len > kMaxFrame) return 0;
    pos += 8 + len;
    if (pos > stream.size()) break;
  }

  std::vector<Sent> writes;
  Recorder out('o', &writes, &failure);
  Recorder err('e', &writes, &failure);
  Pieces src(stream, cuts, fail, end_with_last);
  helper::Error got = docker::demultiplexStream(&out, &err, src);

  const Expected want = Model(stream, fail, failure);
  const std::string where = "stream " + fuzz::Show(stream.substr(0, 200)) + " (" +
                            std::to_string(stream.size()) + " bytes)";
  FUZZ_CHECK(got.message() == want.err, "result " + fuzz::Show(got.message()) + " want " +
                                            fuzz::Show(want.err) + "; " + where);
  FUZZ_CHECK(writes.size() == want.writes.size(), std::to_string(writes.size()) + " writes, want " +
                                                      std::to_string(want.writes.size()) + "; " +
                                                      where);
  for (size_t i = 0; i < writes.size(); ++i) {
    FUZZ_CHECK(writes[i] == want.writes[i], "write " + std::to_string(i) + " differs; " + where);
  }
  return 0;
}
