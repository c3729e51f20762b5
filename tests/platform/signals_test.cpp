/*
 * Raises real signals in the test process and checks which queues and handlers receive them. Most
 * tests register the queues under test first and a probe queue last, raise, and take from the
 * probe; the zero-wait checks that follow count on the other queues having been served by then. No
 * test undoes its registrations, and signal dispositions belong to the whole process, so a signal
 * used in one test can still be caught in the next.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace platform {
namespace {

using std::chrono::milliseconds;

std::shared_ptr<SignalQueue> NewQueue(size_t room) { return std::make_shared<SignalQueue>(room); }

// raise() runs the handler before it returns; the dispatcher hands the signal
// on afterwards, so a probe with ample room shows when that has happened.
void RaiseAndWait(int signo, SignalQueue& probe, int times = 1) {
  // All raises come before the first Take(), so the probe needs room for times signals; a dropped
  // one would leave Take() waiting.
  for (int i = 0; i < times; ++i) ASSERT_EQ(raise(signo), 0);
  for (int i = 0; i < times; ++i) ASSERT_EQ(probe.Take(), signo);
}

TEST(Signals, EveryWatcherOfASignalGetsIt) {
  auto first = NewQueue(1);
  // Room for two, so that a second delivery would show instead of being dropped.
  auto second = NewQueue(2);
  auto probe = NewQueue(1);
  ASSERT_FALSE(NotifySignals(first, {SIGUSR1}));
  ASSERT_FALSE(NotifySignals(second, {SIGUSR1, SIGUSR1}));  // a duplicate counts once
  ASSERT_FALSE(NotifySignals(second, {SIGUSR1}));
  ASSERT_FALSE(NotifySignals(probe, {SIGUSR1}));
  RaiseAndWait(SIGUSR1, *probe);  // would end the process without a handler
  EXPECT_EQ(first->TakeFor(milliseconds(0)), SIGUSR1);
  EXPECT_EQ(second->TakeFor(milliseconds(0)), SIGUSR1);
  EXPECT_EQ(second->TakeFor(milliseconds(0)), std::nullopt) << "delivered twice to one queue";
}

TEST(Signals, FullQueueDropsOnlyForThatWatcher) {
  auto full = NewQueue(1);
  auto probe = NewQueue(8);
  ASSERT_FALSE(NotifySignals(full, {SIGUSR2}));
  ASSERT_FALSE(NotifySignals(probe, {SIGUSR2}));
  RaiseAndWait(SIGUSR2, *probe, 3);
  // Three signals came and one fitted: the first Take gets it, the second finds nothing.
  EXPECT_EQ(full->TakeFor(milliseconds(0)), SIGUSR2);
  EXPECT_EQ(full->TakeFor(milliseconds(0)), std::nullopt) << "a full queue must drop";
}

TEST(Signals, OneQueueForSeveralSignalsTellsThemApart) {
  auto both = NewQueue(2);
  auto probe = NewQueue(2);
  ASSERT_FALSE(NotifySignals(both, {SIGHUP, SIGTERM}));
  ASSERT_FALSE(NotifySignals(probe, {SIGHUP, SIGTERM}));
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_EQ(probe->Take(), SIGTERM);
  ASSERT_EQ(raise(SIGHUP), 0);
  ASSERT_EQ(probe->Take(), SIGHUP);
  EXPECT_EQ(both->Take(), SIGTERM);
  EXPECT_EQ(both->Take(), SIGHUP);
}

TEST(Signals, HandlerRunsOnTheDispatcherBesideTheQueues) {
  auto probe = NewQueue(2);
  // Two raises handled twice each would put four entries, and all would fit.
  auto seen = NewQueue(4);
  std::thread::id handler_thread;
  ASSERT_FALSE(HandleSignals(
      [&, seen](int signo) {
        handler_thread = std::this_thread::get_id();
        EXPECT_TRUE(seen->TryPut(signo));
      },
      {SIGWINCH, SIGWINCH}));  // a duplicate counts once
  ASSERT_FALSE(NotifySignals(probe, {SIGWINCH}));
  RaiseAndWait(SIGWINCH, *probe, 2);
  // The handler stores its thread id before TryPut(), so the id is set once these return.
  EXPECT_EQ(seen->Take(), SIGWINCH);
  EXPECT_EQ(seen->Take(), SIGWINCH);
  EXPECT_EQ(seen->TakeFor(milliseconds(0)), std::nullopt) << "handled twice for one signal";
  EXPECT_NE(handler_thread, std::this_thread::get_id());
}

TEST(Signals, UnregisteredSignalsKeepTheirDisposition) {
  ASSERT_FALSE(NotifySignals(NewQueue(1), {SIGUSR1}));
  struct sigaction sa;
  // Holds only while no test in this process registers SIGQUIT.
  ASSERT_EQ(sigaction(SIGQUIT, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &sa), 0);
  EXPECT_NE(sa.sa_handler, SIG_DFL);
  EXPECT_TRUE(sa.sa_flags & SA_RESTART) << "interrupted calls must resume";
}

TEST(Signals, ReachesAThreadBlockedInTake) {
  auto queue = NewQueue(1);
  ASSERT_FALSE(NotifySignals(queue, {SIGALRM}));
  std::optional<int> got;
  std::thread waiter([&] { got = queue->Take(); });
  // May come before the waiter blocks; the queue then keeps the signal for it.
  ASSERT_EQ(raise(SIGALRM), 0);
  waiter.join();
  EXPECT_EQ(got, SIGALRM);
}

}  // namespace
}  // namespace platform
