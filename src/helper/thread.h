// Starting a detached thread without the exception that std::thread throws
// when the system refuses one (RLIMIT_NPROC, no memory): uncaught, it would
// abort the process with no teardown. Every thread of the program starts
// here, the log's and the signal dispatcher's included, so it lives at the
// bottom, in helper.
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

}  // namespace helper
