#include "helper/thread.h"

#include <condition_variable>
#include <deque>

#include "helper/thread_annotations.h"

namespace helper {
namespace {

struct Background {
  Mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;

  [[noreturn]] void Serve() {
    for (;;) {
      std::function<void()> job;
      {
        MutexLock lock(mu);
        lock.Wait(cv, [this]() REQUIRES(mu) { return !jobs.empty(); });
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
  MutexLock lock(background->mu);
  if (!background->started) {
    if (helper::Error err = StartThread([] { background->Serve(); })) return err;
    background->started = true;
  }
  background->jobs.push_back(std::move(job));
  background->cv.notify_one();
  return {};
}

}  // namespace helper
