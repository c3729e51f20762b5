#include "docker/stream_framing.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "helper/fd.h"
#include "platform/splice.h"

namespace docker {

namespace {

constexpr size_t kHeaderSize = 8;
// What the relay's pipe holds where it can: a batch and a piece.
constexpr size_t kGatherRoom = 256 * 1024;
// How much output in bulk gathers on the engine's socket before the relay
// takes it: about the most the socket holds at the kernel's default buffer
// size. The fewer the batches, the fewer the wakeups, which are most of a
// relay's cost; the engine, held up a moment when the socket is full, has
// buffers of its own to write meanwhile.
constexpr size_t kGatherTarget = 224 * 1024;
// The bounds of one gather's wait: a shorter one is not worth the wakeup,
// and a longer one would be felt.
constexpr std::chrono::microseconds kShortestGather{50};
constexpr std::chrono::microseconds kLongestGather{600};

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
      platform::SpliceResult r =
          platform::SpliceIn(src.SpliceFd(), pipe.write_end.get(), len - staged);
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
    if (r.err.IsEof())
      short_end = staged < len;
    else if (r.err)
      return r.err;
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

namespace {

// One spliced demultiplexing. A destination that splice(2) has taken a
// piece from once gets the pieces that follow held in the pipe while the
// source has more at once, and spliced on together: in bulk, one wakeup of
// the reader for a batch instead of one for each frame. Pieces are held only
// whole, and only while the next step needs no wait: before any wait for the
// engine, what is held goes on.
class SplicedDemux {
 public:
  SplicedDemux(platform::Writer* out, platform::Writer* err, platform::Reader& src,
               const platform::SplicePipe& pipe, size_t room, bool* spliced)
      : out_{out, out != nullptr && out->SpliceFd() >= 0},
        err_{err, err != nullptr && err->SpliceFd() >= 0},
        src_(src),
        fd_(src.SpliceFd()),
        pipe_(pipe),
        room_(room),
        spliced_(spliced),
        scratch_(kDemuxPieceSize) {}

  helper::Error Run() {
    for (;;) {
      unsigned char h[kHeaderSize];
      bool ended = false;
      if (helper::Error e = Take(kHeaderSize, [&] {
            return ReadExactly(src_, fd_, reinterpret_cast<char*>(h), kHeaderSize, &ended);
          })) {
        return Finish(std::move(e));
      }
      if (ended) return Finish({});

      const uint8_t type = h[0];
      Dest* dest = nullptr;
      switch (type) {
        case kStdin:
        case kStdout:
          dest = &out_;
          break;
        case kStderr:
          dest = &err_;
          break;
        case kSystemErr:
          break;
        default:
          return Finish(helper::Error("Unrecognized input header: " + std::to_string(type)));
      }
      size_t left =
          (size_t{h[4]} << 24) | (size_t{h[5]} << 16) | (size_t{h[6]} << 8) | size_t{h[7]};

      // Piece by piece as demultiplexStream does: a piece leaves only once
      // it is whole, so a stream cut inside one loses it there too.
      do {
        const size_t piece = std::min(left, kDemuxPieceSize);
        if (type == kSystemErr) {
          if (helper::Error e = Flush()) return e;
          if (helper::Error e = ReadExactly(src_, fd_, scratch_.data(), piece, &ended)) return e;
          if (ended) return {};
          return helper::Error("error from daemon in stream: " +
                               std::string(scratch_.data(), piece));
        }
        // Held only where the piece both comes and goes with splice(2).
        const bool hold = dest->w != nullptr && dest->splice && dest->proven && splice_src_ &&
                          src_.Buffered() == 0;
        if (held_ > 0 && (!hold || held_for_ != dest || held_ + piece > room_)) {
          if (helper::Error e = Flush()) return e;
        }
        if (helper::Error e = Take(piece, [&] { return StagePiece(piece, &ended); })) {
          return Finish(std::move(e));
        }
        if (ended) return Finish({});
        if (hold) {
          held_ += piece;
          held_for_ = dest;
        } else {
          if (helper::Error e =
                  Deliver(dest->w, &dest->splice, pipe_, scratch_.data(), piece, spliced_)) {
            return e;
          }
          dest->proven = dest->splice;
        }
        left -= piece;
      } while (left > 0);
    }
  }

 private:
  struct Dest {
    platform::Writer* w;
    bool splice;          // splice(2) has not refused it
    bool proven = false;  // and has taken a piece to it
  };

  // Takes the next n bytes of the stream with step. When they are not all
  // there to take, the held pieces go on first, then the wait; once output
  // in bulk has begun to come, a moment more lets it gather.
  template <typename Step>
  helper::Error Take(size_t n, Step step) {
    const size_t in_memory = src_.Buffered();
    if (in_memory + ready_ < n) ready_ = platform::Queued(fd_);
    if (in_memory + ready_ < n) {
      if (helper::Error e = Flush()) return e;
      if (in_memory == 0) {
        platform::WaitReadable(fd_);
        ready_ = platform::Queued(fd_);
        if (ready_ >= platform::kGatherFrom) ready_ = Gather(ready_);
      }
    }
    helper::Error e = step();
    const size_t from_fd = n - std::min(n, in_memory);
    ready_ -= std::min(ready_, from_fd);
    return e;
  }

  // Stages the next piece behind the held ones. The pipe's room is counted
  // in pages, not bytes, so it may fill before the bytes say: then the held
  // pieces go on first, and so they do if the source should have to be
  // waited for after all.
  helper::Error StagePiece(size_t piece, bool* ended) {
    size_t staged = 0;
    if (held_ > 0 && src_.Buffered() == 0 && splice_src_) {
      platform::SpliceResult r = platform::SpliceInNoWait(fd_, pipe_.write_end.get(), piece);
      staged = r.n;
      if (r.err) return r.err;
      *ended = r.ended;
      if (r.ended || staged == piece) return {};
      if (r.refused) splice_src_ = false;
      if (helper::Error e = Flush()) return e;
    }
    return Stage(src_, &splice_src_, pipe_, scratch_.data(), piece - staged, ended);
  }

  // Lets output in bulk gather on the engine's socket, queued bytes there
  // already, for about as long as the engine takes to queue kGatherTarget
  // at the rate it sent during the gather before: one wait for each batch,
  // which the engine spends sending. Returns the bytes queued then.
  size_t Gather(size_t queued) {
    auto wait = platform::kGatherWait;
    if (rate_ > 0) {
      const double left = static_cast<double>(kGatherTarget - std::min(queued, kGatherTarget));
      wait = std::chrono::microseconds(static_cast<long>(left / rate_));
      if (wait < kShortestGather) {
        // Nearly there already, or a rate too high to last: not measured
        // again from here, so let it fade.
        rate_ /= 2;
        return queued;
      }
      wait = std::min(wait, kLongestGather);
    }
    const size_t got = std::max(queued, platform::GatherMore(fd_, SIZE_MAX, wait));
    // Little came: a pause in the output, which says nothing of its rate.
    // A socket that reached the target may have filled before the end, so
    // its rate is taken only where it is higher.
    if (got - queued >= platform::kGatherFrom) {
      const double rate = static_cast<double>(got - queued) / static_cast<double>(wait.count());
      rate_ = got >= kGatherTarget ? std::max(rate_, rate) : rate;
    }
    return got;
  }

  // Splices the held pieces on to their destination.
  helper::Error Flush() {
    if (held_ == 0) return {};
    const size_t len = std::exchange(held_, 0);
    platform::SpliceResult r =
        platform::SpliceOut(pipe_.read_end.get(), held_for_->w->SpliceFd(), len);
    if (r.err || !r.refused) return std::move(r.err);
    // Refused now, though it took a piece before: written instead.
    held_for_->splice = false;
    for (size_t left = len; left > 0;) {
      const size_t piece = std::min(left, kDemuxPieceSize);
      if (helper::Error e =
              Deliver(held_for_->w, &held_for_->splice, pipe_, scratch_.data(), piece, spliced_)) {
        return e;
      }
      left -= piece;
    }
    return {};
  }

  // The stream's end or failure, after the held pieces, which came before it.
  helper::Error Finish(helper::Error e) {
    if (helper::Error f = Flush()) return f;
    return e;
  }

  Dest out_, err_;
  platform::Reader& src_;
  const int fd_;
  const platform::SplicePipe& pipe_;
  const size_t room_;
  bool* spliced_;
  std::vector<char> scratch_;
  bool splice_src_ = true;
  size_t ready_ = 0;  // bytes the descriptor is known to hold
  double rate_ = 0;   // bytes per microsecond the last gather saw come
  size_t held_ = 0;   // bytes of whole pieces in the pipe, for held_for_
  Dest* held_for_ = nullptr;
};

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
  // Room for what the engine's socket holds at once, where the account's
  // pipe allowance gives it; a piece at the least.
  const size_t room = platform::GrowPipe(pipe.write_end.get(), kGatherRoom);
  return SplicedDemux(out, err, src, pipe, room, spliced).Run();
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
