#include "docker/stream_framing.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "helper/fd.h"
#include "platform/splice.h"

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

// Reads exactly len bytes into buf, from memory first and then the
// descriptor. *ended: src ended first (the bytes read so far are lost).
helper::Error ReadExactly(platform::Reader& src, int fd, char* buf, size_t len, bool* ended) {
  *ended = false;
  size_t fill = 0;
  while (fill < len) {
    if (src.Buffered() == 0) {
      ssize_t n = ::read(fd, buf + fill, len - fill);
      if (n > 0) {
        fill += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) {
        *ended = true;
        return {};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      return helper::Error::Errno("read", errno);
    }
    platform::IoResult r = src.Read(buf + fill, std::min(len - fill, src.Buffered()));
    fill += r.n;
    if (r.err.IsEof()) {
      *ended = fill < len;
      return {};
    }
    if (r.err) return r.err;
  }
  return {};
}

// Stages the next len bytes of src in the pipe: its buffered bytes through
// memory, the rest with splice(2) while *splice_src allows (a refusal clears
// it and copies instead).
helper::Error Stage(platform::Reader& src, bool* splice_src, const platform::SplicePipe& pipe,
                    char* scratch, size_t len, bool* ended) {
  *ended = false;
  size_t staged = 0;
  while (staged < len) {
    if (src.Buffered() == 0 && *splice_src) {
      platform::SpliceResult r = platform::SpliceIn(src.SpliceFd(), pipe.write_end.get(), len - staged);
      staged += r.n;
      if (r.err) return r.err;
      if (r.ended) {
        *ended = true;
        return {};
      }
      if (r.refused) *splice_src = false;
      continue;
    }
    bool short_end = false;
    const size_t want = src.Buffered() > 0 ? std::min(len - staged, src.Buffered()) : len - staged;
    platform::IoResult r = src.Read(scratch, want);
    if (r.n > 0) {
      if (helper::Error e = helper::WriteAll(pipe.write_end.get(), {scratch, r.n})) return e;
      staged += r.n;
    }
    if (r.err.IsEof()) short_end = staged < len;
    else if (r.err) return r.err;
    if (short_end) {
      *ended = true;
      return {};
    }
  }
  return {};
}

// Hands the len bytes staged in the pipe to dest: spliced while *splice_dest
// allows, else read back and written at once; a null dest drops them.
helper::Error Deliver(platform::Writer* dest, bool* splice_dest, const platform::SplicePipe& pipe,
                      char* scratch, size_t len, bool* spliced) {
  if (dest != nullptr && *splice_dest) {
    platform::SpliceResult r = platform::SpliceOut(pipe.read_end.get(), dest->SpliceFd(), len);
    if (r.err) return r.err;
    if (!r.refused) {
      *spliced = true;
      return {};
    }
    *splice_dest = false;
  }
  // The pipe holds all len bytes, so one read takes them.
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(pipe.read_end.get(), scratch + got, len - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return helper::Error::Errno("read", n == 0 ? EPIPE : errno);
    }
  }
  if (dest == nullptr) return {};
  platform::IoResult w = dest->Write(scratch, len);
  if (w.err) return w.err;
  if (w.n < len) return helper::Error("short write");
  return {};
}

}  // namespace

helper::Error DemultiplexSpliced(platform::Writer* out, platform::Writer* err,
                                 platform::Reader& src, bool* spliced) {
  bool any_spliced = false;
  if (spliced == nullptr) spliced = &any_spliced;
  *spliced = false;
  platform::SplicePipe pipe;
  if (helper::Error e = platform::OpenSplicePipe(kDemuxPieceSize, &pipe)) {
    return demultiplexStream(out, err, src);
  }
  std::vector<char> scratch(kDemuxPieceSize);
  const int fd = src.SpliceFd();
  bool splice_src = true;
  bool splice_out = out != nullptr && out->SpliceFd() >= 0;
  bool splice_err = err != nullptr && err->SpliceFd() >= 0;
  bool ended = false;
  for (;;) {
    unsigned char h[kHeaderSize];
    if (helper::Error e = ReadExactly(src, fd, reinterpret_cast<char*>(h), kHeaderSize, &ended)) {
      return e;
    }
    if (ended) return {};

    const uint8_t type = h[0];
    platform::Writer* dest = nullptr;
    bool* splice_dest = nullptr;
    switch (type) {
      case kStdin:
      case kStdout:
        dest = out;
        splice_dest = &splice_out;
        break;
      case kStderr:
        dest = err;
        splice_dest = &splice_err;
        break;
      case kSystemErr:
        break;
      default:
        return helper::Error("Unrecognized input header: " + std::to_string(type));
    }
    size_t left = (size_t{h[4]} << 24) | (size_t{h[5]} << 16) | (size_t{h[6]} << 8) | size_t{h[7]};

    // Piece by piece as demultiplexStream does: a piece leaves only once
    // it is whole, so a stream cut inside one loses it there too.
    do {
      const size_t piece = std::min(left, kDemuxPieceSize);
      if (type == kSystemErr) {
        if (helper::Error e = ReadExactly(src, fd, scratch.data(), piece, &ended)) return e;
        if (ended) return {};
        return helper::Error("error from daemon in stream: " + std::string(scratch.data(), piece));
      }
      if (helper::Error e = Stage(src, &splice_src, pipe, scratch.data(), piece, &ended)) return e;
      if (ended) return {};
      if (helper::Error e = Deliver(dest, splice_dest, pipe, scratch.data(), piece, spliced)) {
        return e;
      }
      left -= piece;
    } while (left > 0);
  }
}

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
