#include "signalhandler/shutdown.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "helper/log.h"
#include "helper/thread.h"
#include "helper/thread_annotations.h"
#include "platform/io.h"
#include "platform/signals.h"

namespace signalhandler {
namespace {

// How many termination signals arrived; touched by the dispatcher alone.
int g_signals = 0;

// The thread that runs a signal's teardown, started with the watch: at the
// moment of the signal no thread may be had (a user at their process
// limit), and a teardown run on the dispatcher would leave no one to take
// its bound's alarm or a second signal.
struct Runner {
  explicit Runner(LoginTeardown& t) : teardown(t) {}
  LoginTeardown& teardown;  // the login's, which lives until the process ends
  helper::Mutex mu;
  std::condition_variable cv;
  int signo GUARDED_BY(mu) = 0;  // the signal to tear down for, once one came
};
// Set once, before the signals are registered: the process has one signal
// dispatcher, and the watch is made once per process.
Runner* g_runner = nullptr;

// Runs on the signal dispatcher's thread, which it never holds up: the
// teardown runs apart, so that the next signal is seen.
void OnTerminationSignal(int signo) {
  if (signo == SIGALRM) {
    // The teardown's bound: nothing to cut short before a teardown began.
    g_runner->teardown.EndOverranTeardown();
    return;
  }
  const int seen = ++g_signals;
  LoginTeardown& teardown = g_runner->teardown;
  if (teardown.BeginTeardown()) {
    {
      helper::MutexLock lock(g_runner->mu);
      g_runner->signo = signo;
    }
    g_runner->cv.notify_one();
  } else if (seen >= 2) {
    teardown.CutShort(
        teardown.CurrentTarget(), 128 + signo,
        std::string("a second signal (") + sigabbrev_np(signo) + ") during the teardown");
  }
}

}  // namespace

void WatchSignals(LoginTeardown& teardown, const Login& login) {
  static std::once_flag started;
  teardown.SetLogin(login);
  std::call_once(started, [&teardown] {
    // Nothing is made yet: a failure here ends the login at once.
    LoginEnd& end = teardown.end();
    // First, so that the threads started below take its signal too.
    if (helper::Error err = teardown.PrepareBound()) end.FailNow(err, {});
    g_runner = new Runner(teardown);  // never freed: its thread lives until the process ends
    if (helper::Error err = helper::StartThread([] {
          int signo = 0;
          {
            helper::MutexLock lock(g_runner->mu);
            lock.Wait(g_runner->cv, []() REQUIRES(g_runner->mu) { return g_runner->signo != 0; });
            signo = g_runner->signo;
          }
          g_runner->teardown.RunSignalTeardown(signo);
        })) {
      end.FailNow(err, {});
    }
    // Registered before returning: a signal that arrives while the caller
    // goes on (attaching) must not find the default action still in place.
    // SIGINT stands twice: as the portable interrupt and as itself. It is
    // handled here alone: an interrupt ends the session as SIGTERM does.
    // SIGALRM is the teardown's bound (RunTeardown sets the alarm).
    if (helper::Error err = platform::HandleSignals(
            OnTerminationSignal, {SIGINT, SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGALRM})) {
      end.FailNow(err, {});
    }
    // The alarm must get through whatever mask the login inherited, or the
    // teardown would have no bound: this thread lives until the process
    // ends, so it can always take it.
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    if (const int rc = pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr); rc != 0) {
      end.FailNow(helper::Error::Errno("unblocking SIGALRM", rc), {});
    }
  });
}

void StartShutdown(const Teardown& t) {
  WatchSignals(*t.owner, {t.cli, t.user_name, t.user_id});
  // From here on a fatal failure leaves no session behind (again, for a
  // login that starts over after its container went away).
  t.owner->ArmTeardown(t);
}

void WatchOutputReaders(LoginTeardown& teardown) {
  static std::once_flag started;
  std::call_once(started, [&teardown] {
    std::vector<int> fds = platform::PipesAndSockets({STDOUT_FILENO, STDERR_FILENO});
    if (fds.empty()) return;
    helper::Error err = helper::StartThread([fds, &teardown] {
      const int fd = platform::WaitForGoneReader(fds);
      if (fd < 0) {
        helper::LogWarn()
            .Err(helper::Error::Errno("poll", errno))
            .Msg("No longer watching the login's output");
        return;
      }
      const Teardown t = teardown.CurrentTarget();
      helper::LogWarn()
          .Str("fd", std::to_string(fd))
          .Msgf("%s's session %s lost its client: the reader of its output has gone", t.user_name,
                t.session_id);
      // The client went without a word, as a broken stream would tell later.
      teardown.ExitContainer(t, Reason::kBroken);
    });
    if (err) teardown.Fail(err);
  });
}

}  // namespace signalhandler
