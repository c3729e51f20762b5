#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "helper/thread.h"
#include "helper/thread_annotations.h"

namespace platform {
namespace {

// Write end of the self-pipe. Set once, before the first handler is
// installed, and never changed; lock-free, so the handler may read it.
std::atomic<int> g_pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Runs in signal context: only async-signal-safe calls, errno put back. The
// write end is non-blocking, so a full pipe drops the signal rather than
// stalling whichever thread the signal interrupted.
void OnSignal(int signo) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  ssize_t ignored = ::write(g_pipe_write.load(std::memory_order_acquire), &byte, 1);
  (void)ignored;
  errno = saved;
}

// What a registration does with a signal, on the dispatcher thread. Two
// with the same key are one registration.
struct Delivery {
  const void* key;
  std::function<void(int)> deliver;
};

class Registry {
 public:
  helper::Error Add(const std::shared_ptr<const Delivery>& delivery,
                    std::initializer_list<int> signals) {
    helper::MutexLock lock(mu_);
    if (helper::Error err = StartLocked()) return err;
    for (int signo : signals) {
      auto& deliveries = watchers_[signo];
      const bool listed = std::any_of(deliveries.begin(), deliveries.end(),
                                      [&](const auto& d) { return d->key == delivery->key; });
      if (!listed) deliveries.push_back(delivery);
      // The delivery is listed before the handler goes in, so no signal caught
      // by the new handler can miss it.
      if (installed_.insert(signo).second && Install(signo) != 0) {
        const int err = errno;
        installed_.erase(signo);
        return helper::Error::Errno("sigaction", err);
      }
    }
    return {};
  }

 private:
  // Creates the self-pipe and the dispatcher on first use. An error when
  // either cannot be had; nothing is installed then, so the signals keep
  // their default effect, and the next registration tries again.
  helper::Error StartLocked() REQUIRES(mu_) {
    if (read_fd_ >= 0) return {};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return helper::Error::Errno("pipe2", errno);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    read_fd_ = fds[0];
    if (helper::Error err = helper::StartThread([this] { Dispatch(); })) {
      ::close(fds[0]);
      ::close(fds[1]);
      read_fd_ = -1;
      return err;
    }
    g_pipe_write.store(fds[1], std::memory_order_release);
    return {};
  }

  // 0, or -1 with errno.
  static int Install(int signo) {
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(signo, &sa, nullptr);
  }

  // The dispatcher thread: hands each signal number read from the pipe to
  // every registration for it, outside the lock (a handler may register).
  void Dispatch() {
    unsigned char buf[64];
    for (;;) {
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // cannot happen while the write end stays open
      for (ssize_t i = 0; i < n; ++i) {
        std::vector<std::shared_ptr<const Delivery>> deliveries;
        {
          helper::MutexLock lock(mu_);
          auto it = watchers_.find(buf[i]);
          if (it == watchers_.end()) continue;
          deliveries = it->second;
        }
        for (const auto& delivery : deliveries) delivery->deliver(buf[i]);
      }
    }
  }

  helper::Mutex mu_;
  std::map<int, std::vector<std::shared_ptr<const Delivery>>> watchers_ GUARDED_BY(mu_);
  std::set<int> installed_ GUARDED_BY(mu_);
  int read_fd_ = -1;  // set once under mu_, before the dispatcher starts
};

// The process-wide facility; never destroyed, as the dispatcher outlives main.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

helper::Error NotifySignals(const std::shared_ptr<SignalQueue>& queue,
                            std::initializer_list<int> signals) {
  // Never waits on the queue.
  auto put = [queue](int signo) { (void)queue->TryPut(signo); };
  return TheRegistry().Add(std::make_shared<const Delivery>(Delivery{queue.get(), put}), signals);
}

helper::Error HandleSignals(std::function<void(int)> handler, std::initializer_list<int> signals) {
  auto delivery = std::make_shared<Delivery>();
  delivery->key = delivery.get();
  delivery->deliver = std::move(handler);
  return TheRegistry().Add(delivery, signals);
}

}  // namespace platform
