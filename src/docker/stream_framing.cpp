#include "docker/stream_framing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace docker {

namespace {

constexpr size_t kHeaderSize = 8;

enum StreamType : uint8_t { kStdin = 0, kStdout = 1, kStderr = 2, kSystemErr = 3 };

// Reads into buf[*fill ..] until at least want bytes are held. *ended is set
// when src ended first; bytes that arrive together with the end still count.
helper::Error FillTo(platform::Reader& src, std::vector<char>& buf, size_t* fill, size_t want,
                     bool* ended) {
  *ended = false;
  while (*fill < want) {
    platform::IoResult r = src.Read(buf.data() + *fill, buf.size() - *fill);
    *fill += r.n;
    if (r.err.IsEof()) {
      *ended = *fill < want;
      return {};
    }
    if (r.err) return r.err;
  }
  return {};
}

}  // namespace

helper::Error demultiplexStream(platform::Writer* out, platform::Writer* err,
                                platform::Reader& src) {
  std::vector<char> buf(kDemuxBufferSize);
  size_t fill = 0;
  bool ended = false;
  for (;;) {
    if (helper::Error e = FillTo(src, buf, &fill, kHeaderSize, &ended)) return e;
    if (ended) return {};

    auto type = static_cast<uint8_t>(buf[0]);
    platform::Writer* dest = nullptr;
    switch (type) {
      case kStdin:
      case kStdout:
        dest = out;
        break;
      case kStderr:
        dest = err;
        break;
      case kSystemErr:
        break;
      default:
        return helper::Error("Unrecognized input header: " + std::to_string(type));
    }

    const auto* h = reinterpret_cast<const unsigned char*>(buf.data());
    size_t left = (size_t{h[4]} << 24) | (size_t{h[5]} << 16) | (size_t{h[6]} << 8) | size_t{h[7]};
    std::memmove(buf.data(), buf.data() + kHeaderSize, fill - kHeaderSize);
    fill -= kHeaderSize;

    // The payload goes out piece by piece: the header's length is the
    // engine's word only, and a frame claiming 4 GiB must not be held whole.
    do {
      const size_t piece = std::min(left, kDemuxPieceSize);
      if (helper::Error e = FillTo(src, buf, &fill, piece, &ended)) return e;
      if (ended) return {};
      if (type == kSystemErr) {
        return helper::Error("error from daemon in stream: " + std::string(buf.data(), piece));
      }
      if (dest != nullptr) {
        platform::IoResult w = dest->Write(buf.data(), piece);
        if (w.err) return w.err;
        if (w.n < piece) return helper::Error("short write");
      }
      std::memmove(buf.data(), buf.data() + piece, fill - piece);
      fill -= piece;
      left -= piece;
    } while (left > 0);
  }
}

}  // namespace docker
