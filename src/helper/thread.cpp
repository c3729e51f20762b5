#include "helper/thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace helper {
namespace {

struct Background {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;  // guarded by mu
  bool started = false;                    // guarded by mu

  [[noreturn]] void Serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [this] { return !jobs.empty(); });
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
};

}  // namespace

helper::Error RunInBackground(std::function<void()> job) {
  // Never destroyed: its thread outlives main.
  static auto* background = new Background;
  std::lock_guard<std::mutex> lock(background->mu);
  if (!background->started) {
    if (helper::Error err = StartThread([] { background->Serve(); })) return err;
    background->started = true;
  }
  background->jobs.push_back(std::move(job));
  background->cv.notify_one();
  return {};
}

}  // namespace helper
