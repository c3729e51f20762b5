// The last resort behind a bounded wait: the process ends at a deadline
// whatever its threads are doing, stalled in a write to a file system that
// no longer answers, waiting for a lock such a write holds, or with no
// thread left to take an alarm. The timer's signal ends the process from
// its handler, which needs no lock, thread or file.
#pragma once

#include <atomic>
#include <chrono>

#include "helper/error.h"

namespace platform {

/// Prepares the deadline: a timer on the monotonic clock whose signal (a
/// real-time signal of this facility alone) ends the process with
/// _exit(*status). The signal is unblocked on the calling thread, and so on
/// the threads it starts from then on. status lives until the process
/// ends. Once per process; an error when the timer cannot be had.
helper::Error PrepareHardDeadline(const std::atomic<int>* status);

/// Sets the prepared deadline to after from now (replacing one set before);
/// does nothing when none was prepared.
void ArmHardDeadline(std::chrono::milliseconds after);

}  // namespace platform
