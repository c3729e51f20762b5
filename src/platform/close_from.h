// Closing every descriptor above a number, on any kernel.
#pragma once

namespace platform {

/// How CloseFrom closed the descriptors.
enum class ClosedBy {
  kCloseRange,  // the close_range system call (Linux 5.9 and later)
  kListed,      // one by one, as the descriptor directory listed them
  kLimit,       // one by one, every number below the open-file limits;
                // the directory could not be read, and a descriptor above
                // both limits (they were lowered after it was opened) stays
};

/// Closes every descriptor numbered first or above. close_range first;
/// where the kernel lacks it (ENOSYS before Linux 5.9) or refuses it,
/// CloseEachFrom. Async-signal-safe (no allocation): callable in the child
/// of a fork. REQUIRES: first >= 0.
ClosedBy CloseFrom(int first);

/// CloseFrom without close_range: closes the descriptors that fd_dir
/// ("/proc/self/fd" in use; a test names another) lists, reading it again
/// until a pass finds none; when fd_dir can't be opened, every number below
/// the larger of the soft and hard open-file limits (at most 2^20 when the
/// hard one is unlimited). Async-signal-safe.
ClosedBy CloseEachFrom(int first, const char* fd_dir = "/proc/self/fd");

}  // namespace platform
