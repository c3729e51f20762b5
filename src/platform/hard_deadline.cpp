#include "platform/hard_deadline.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

static_assert(std::atomic<int>::is_always_lock_free);

// Set once by PrepareHardDeadline, before the timer can fire.
std::atomic<const std::atomic<int>*> g_status{nullptr};
std::atomic<bool> g_prepared{false};
timer_t g_timer{};  // written once, before g_prepared is set

// Runs in signal context: a lock-free load and _exit, both safe there.
void OnDeadline(int /*signo*/) {
  const std::atomic<int>* status = g_status.load();
  _exit(status != nullptr ? status->load() : 1);
}

}  // namespace

helper::Error PrepareHardDeadline(const std::atomic<int>* status) {
  const int signo = SIGRTMIN + 2;
  struct sigaction sa = {};
  sa.sa_handler = OnDeadline;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(signo, &sa, nullptr) != 0) return helper::Error::Errno("sigaction", errno);
  sigevent event = {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = signo;
  if (::timer_create(CLOCK_MONOTONIC, &event, &g_timer) != 0) {
    return helper::Error::Errno("timer_create", errno);
  }
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  g_status.store(status);
  g_prepared.store(true);
  return {};
}

void ArmHardDeadline(std::chrono::milliseconds after) {
  if (!g_prepared.load()) return;
  itimerspec spec = {};
  spec.it_value.tv_sec = static_cast<time_t>(after.count() / 1000);
  spec.it_value.tv_nsec = static_cast<long>((after.count() % 1000) * 1000000);
  ::timer_settime(g_timer, 0, &spec, nullptr);
}

}  // namespace platform
