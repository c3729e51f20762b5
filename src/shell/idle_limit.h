// The idle limit (idleTimeout): the taps that note each byte either way, and
// the watch that ends a session quiet for too long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "helper/error.h"
#include "platform/io.h"
#include "signalhandler/teardown.h"

namespace shell {

/// The time of the last byte either way, shared by the taps and the watch.
class Activity {
 public:
  Activity();
  void Touch();
  std::chrono::steady_clock::time_point Last() const;

 private:
  std::atomic<int64_t> last_;  // steady clock, nanoseconds since its epoch
};

/// A writer that notes activity, then writes through. Borrowed: inner and
/// activity must outlive it.
class ActivityWriter : public platform::Writer {
 public:
  ActivityWriter(platform::Writer* inner, Activity* activity)
      : inner_(inner), activity_(activity) {}
  platform::IoResult Write(const char* buf, size_t len) override;

 private:
  platform::Writer* inner_;
  Activity* activity_;
};

/// A reader that notes activity after each read. Borrowed, as above.
class ActivityReader : public platform::ReadCloser {
 public:
  ActivityReader(platform::ReadCloser* inner, Activity* activity)
      : inner_(inner), activity_(activity) {}
  platform::IoResult Read(char* buf, size_t len) override;
  helper::Error Close() override { return inner_->Close(); }

 private:
  platform::ReadCloser* inner_;
  Activity* activity_;
};

/// The line the user sees before an idle session is ended.
std::string IdleLine(const std::string& idle_text);

/// Watches activity on a thread of its own, sleeping until the moment the
/// session would have been idle for limit (no polling in between). Then it
/// writes IdleLine to out, makes an info record and ends the session as a
/// hang-up would (the teardown with SIGHUP). activity and out live until the
/// process ends.
void WatchIdle(const Activity* activity, platform::Writer* out, std::chrono::seconds limit,
               const std::string& limit_text, const signalhandler::Teardown& teardown);

}  // namespace shell
