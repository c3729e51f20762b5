#include "platform/thread.h"

#include <system_error>
#include <thread>
#include <utility>

namespace platform {

helper::Error StartThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return helper::Error(std::string("unable to start a thread: ") + e.what());
  }
  return {};
}

}  // namespace platform
