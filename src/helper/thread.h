// Starting a detached thread without the exception that std::thread throws
// when the system refuses one (RLIMIT_NPROC, no memory): uncaught, it would
// abort the process with no teardown. Every thread of the program starts
// here, the log's and the signal dispatcher's included, so it lives at the
// bottom, in helper. Short jobs that only need to stay off the caller's way
// share one thread (RunInBackground): a thread costs a login more than such
// a job does.
#pragma once

#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "helper/error.h"

namespace helper {

/// Runs body on a new detached thread; "unable to start a thread: <cause>"
/// when it cannot be started (body is then not run). The caller decides
/// what a refusal means for it.
inline helper::Error StartThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return helper::Error(std::string("unable to start a thread: ") + e.what());
  }
  return {};
}

/// Queues job for the process's background thread, which the first job
/// starts and which runs jobs one at a time in the order queued, forever.
/// For a job that ends soon and that nothing waits on at once (the engine
/// check sent ahead, the log's clean-up): a job that blocks holds up those
/// after it. As StartThread when the thread cannot be started (job is then
/// not run, and the next call tries again).
helper::Error RunInBackground(std::function<void()> job);

}  // namespace helper
