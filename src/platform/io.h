// Byte streams over descriptors, and the small reader/writer seam that the
// stream relays, the detach filter and the attach connection share.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <vector>

#include "helper/error.h"

namespace platform {

/// What one read or write did: n bytes moved, and an error or none. A read
/// at the end of a stream returns err.IsEof(), possibly together with bytes.
struct [[nodiscard]] IoResult {
  size_t n = 0;
  helper::Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  /// Reads at most len bytes; blocks until at least one byte, the end or an error.
  virtual IoResult Read(char* buf, size_t len) = 0;
  /// For a relay that moves bytes inside the kernel: the descriptor the
  /// stream continues on once Buffered() bytes have been read, or -1 when
  /// every byte must come through Read (the default).
  virtual int SpliceFd() const { return -1; }
  /// How many bytes Read still hands out from memory before SpliceFd's.
  virtual size_t Buffered() const { return 0; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  /// Writes all len bytes unless an error stops it; n says how many went out.
  virtual IoResult Write(const char* buf, size_t len) = 0;
  /// For a relay that moves bytes inside the kernel: the descriptor Write
  /// writes to with nothing done on the way, or -1 when every byte must
  /// come through Write (the default: a writer that looks at the bytes).
  virtual int SpliceFd() const { return -1; }
};

class ReadCloser : public Reader {
 public:
  virtual helper::Error Close() = 0;
};

/// Reads from a descriptor it does not own, retrying EINTR.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  IoResult Read(char* buf, size_t len) override;
  int SpliceFd() const override { return fd_; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

/// Writes to a descriptor it does not own, with helper::WriteAll.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  IoResult Write(const char* buf, size_t len) override;
  int SpliceFd() const override { return fd_; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

/// Clears O_NONBLOCK on fd when it is set, for a descriptor inherited in
/// non-blocking mode that is then written as a blocking one. A descriptor
/// whose flags can't be read or changed is left as it is.
void MakeBlocking(int fd);

/// Of fds, those that are pipes or sockets: the ones whose reader can go
/// away (a terminal hangs up instead; a file never goes).
std::vector<int> PipesAndSockets(std::initializer_list<int> fds);

/// Blocks, using no CPU, until the far end of one of fds has gone: poll
/// reports POLLERR (a pipe whose reader closed) or POLLHUP (a socket whose
/// peer closed). Returns that descriptor, or -1 (errno set) when poll
/// fails. A socket whose peer only shut down its own sending side (a client
/// that closed its input) has not gone. With no fds it waits for good.
int WaitForGoneReader(const std::vector<int>& fds);

/// Output that comes in bulk: a read of kGatherFrom bytes or more is a
/// program's output in full flow (not keys echoed, not a prompt). Then a
/// wait of kGatherWait lets more of it gather, so that it goes on in fewer,
/// larger writes and wakes everyone on the way less often, at no delay
/// anyone could see.
inline constexpr size_t kGatherFrom = 4096;
inline constexpr std::chrono::microseconds kGatherWait{300};

/// For output that comes in bulk: waits `wait` (a fraction of a
/// millisecond), using no CPU, for more bytes to reach fd (a socket or a
/// pipe), and returns how many are there to read now, at most room; 0 when
/// none came or fd cannot tell. The bytes stay in fd for its reader.
size_t GatherMore(int fd, size_t room, std::chrono::microseconds wait);

/// How many bytes fd (a socket or a pipe) holds for its reader now; 0 when
/// none, or fd cannot tell.
size_t Queued(int fd);

/// Blocks, using no CPU, until fd has something to read, has ended or has
/// failed (the read that follows tells which).
void WaitReadable(int fd);

/// Copies from src to dst until the end of src (a clean end: no error) or the
/// first error of either side, with one buffer of kCopyBufferSize bytes.
/// Returns the bytes copied and the error, if any.
inline constexpr size_t kCopyBufferSize = 32 * 1024;
IoResult Copy(Writer& dst, Reader& src);

}  // namespace platform
