/*
 * Ends a session that has been quiet for too long. The reader and writer wrappers stamp one shared
 * atomic time as bytes pass; a watch thread sleeps until that time plus the limit, looks again,
 * and then either sleeps on or tears the session down with SIGHUP.
 */
#include "shell/idle_limit.h"

#include <csignal>
#include <thread>
#include <utility>

#include "helper/log.h"
#include "helper/thread.h"

namespace shell {

using std::chrono::seconds;

namespace {
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Activity::Activity() : last_(NowNs()) {}
// Relaxed order is enough: the time stands alone, and no other data is published through it.
void Activity::Touch() { last_.store(NowNs(), std::memory_order_relaxed); }
std::chrono::steady_clock::time_point Activity::Last() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(last_.load(std::memory_order_relaxed)));
}

// Stamped before the write, so output counts even when the write blocks or fails.
platform::IoResult ActivityWriter::Write(const char* buf, size_t len) {
  activity_->Touch();
  return inner_->Write(buf, len);
}

platform::IoResult ActivityReader::Read(char* buf, size_t len) {
  platform::IoResult r = inner_->Read(buf, len);
  // A read that brings no bytes, such as end of input, is no activity.
  if (r.n > 0) activity_->Touch();
  return r;
}

std::string IdleLine(const std::string& idle_text) {
  return "yv-shell: idle for " + idle_text + ", ending the session";
}

void WatchIdle(const Activity* activity, platform::Writer* out, seconds limit,
               const std::string& limit_text, const signalhandler::Teardown& teardown) {
  if (limit.count() <= 0) return;
  // The text and the teardown are copied, since the thread outlives this call.
  auto watch = [activity, out, limit, limit_text, teardown] {
    for (;;) {
      // Sleeps until the moment the session would be idle; activity in the
      // meantime moves that moment on, and the next sleep waits for it.
      const auto due = activity->Last() + limit;
      // With a limit of 600 s and the last byte at 100, it sleeps until 700; a byte at 650 then
      // makes it sleep on until 1250.
      if (std::chrono::steady_clock::now() < due) {
        std::this_thread::sleep_until(due);
        continue;
      }
      // The terminal is in raw mode: the line begins and ends by itself.
      const std::string line = "\r\n" + IdleLine(limit_text) + "\r\n";
      (void)out->Write(line.data(), line.size());
      helper::LogInfo()
          .Str("idleTimeout", limit_text)
          .Msgf("%s's session %s was idle for %s: ending it", teardown.user_name,
                teardown.session_id, limit_text);
      signalhandler::ExitContainer(teardown, signalhandler::Reason::kSignal, SIGHUP);
    }
  };
  if (helper::Error err = helper::StartThread(std::move(watch))) {
    helper::LogError().Err(err).Msg("No idle limit for this session");
  }
}

}  // namespace shell
