// Moving bytes between descriptors inside the kernel (splice(2)), through a
// pipe of the relay's own where neither end is one.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "helper/error.h"
#include "helper/fd.h"
#include "platform/io.h"

namespace platform {

/// A pipe only the relay uses: bytes are staged in it between a source and
/// a destination that splice(2) cannot join directly.
struct SplicePipe {
  helper::Fd read_end;
  helper::Fd write_end;
};

/// Opens a close-on-exec pipe for *pipe that holds at least capacity bytes
/// (grown when smaller); an error when it cannot.
helper::Error OpenSplicePipe(size_t capacity, SplicePipe* pipe);

/// Grows the pipe that fd is an end of to hold want bytes, where the
/// account's pipe allowance lets it, and returns what it holds then (0 when
/// fd is no pipe). A pipe that holds more already stays as it is.
size_t GrowPipe(int fd, size_t want);

/// What a move did: n bytes moved; ended when the source ended first; err
/// for a failure. refused: splice(2) is not supported between these
/// descriptors and nothing was moved (EINVAL), so the caller copies instead.
struct [[nodiscard]] SpliceResult {
  size_t n = 0;
  bool ended = false;
  bool refused = false;
  /// SpliceInNoWait: it stopped where it would have had to wait.
  bool would_wait = false;
  helper::Error err;
};

/// Moves up to len bytes from the descriptor from into the pipe end to,
/// with splice(2), until len bytes are there, the source ends or fails.
/// EINTR is retried; EAGAIN (a non-blocking end) waits in poll(2). A read
/// failure is "read: <cause>".
SpliceResult SpliceIn(int from, int to, size_t len);

/// SpliceIn that never waits: it stops with would_wait when the source has
/// nothing more for now or the pipe has no room left (a pipe's room is in
/// pages, so many small pieces fill it with few bytes).
SpliceResult SpliceInNoWait(int from, int to, size_t len);

/// Moves exactly len bytes from the pipe end from to the descriptor to, with
/// splice(2); the pipe must hold them. A write failure is "write: <cause>".
SpliceResult SpliceOut(int from, int to, size_t len);

/// Whether a relay from src to dsts moves bytes with splice(2), the one
/// choice for every stream: src continues on a descriptor (SpliceFd), and so
/// does one of dsts (null ones aside). A relay that looks at the bytes (a
/// terminal's, a detach filter, a record, TLS) has none, and copies.
bool CanSplice(const Reader& src, std::initializer_list<const Writer*> dsts);

/// Copy (io.h) with the same bytes and ends, moving them with splice(2)
/// from src.SpliceFd() through a pipe of its own to dst.SpliceFd(): each
/// splice takes what the source has, as a read would (up to 256 KiB, or
/// kCopyBufferSize where the account's pipe allowance keeps the relay's
/// pipe small; a source pipe is grown to 256 KiB where it allows), and all
/// of it goes on before the next. Falls back to Copy when
/// splice(2) refuses the source, and to Write when it refuses dst. Raises
/// no SIGPIPE (a gone reader is "write: Broken pipe"), as a send with
/// MSG_NOSIGNAL. src's Buffered() bytes are read and written first. Needs
/// both descriptors; *spliced, when given, tells whether any byte was
/// spliced.
IoResult SpliceCopy(Writer& dst, Reader& src, bool* spliced = nullptr);

}  // namespace platform
