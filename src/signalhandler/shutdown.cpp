#include "signalhandler/shutdown.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include "helper/log.h"
#include "platform/signals.h"

namespace signalhandler {
namespace {

// How long the teardown waits for the session's own exec to report its exit
// after the output ended: the engine records the code a moment after the
// stream closes.
constexpr auto kExecExitWait = std::chrono::milliseconds(1000);
constexpr auto kExecExitPoll = std::chrono::milliseconds(20);

std::string EncodeIds(const engine::ContainerInspect& container) {
  // The list as the engine sent it: an empty list stays [], while a missing
  // one and null show as null. The teardown counts all three as empty.
  if (!container.ExecIDsListed && container.ExecIDs.empty()) return "null";
  return helper::EncodeStringList(container.ExecIDs);
}

// The exit code of the session's own exec, once it has ended. After the
// session's output ended the engine may still report it running for a moment.
bool OwnExecExitCode(engine::Client& client, const std::string& exec_id, Reason reason,
                     int64_t* code) {
  const auto deadline = std::chrono::steady_clock::now() + kExecExitWait;
  for (;;) {
    engine::ExecInspect exec;
    if (client.ExecInspectById(exec_id, &exec)) return false;
    if (!exec.Running && exec.HasExitCode) {
      *code = exec.ExitCode;
      return true;
    }
    if (reason != Reason::kSessionEnded || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kExecExitPoll);
  }
}

// Counts the exec sessions that still run in the container, leaving out
// `own` (this login's, unless it detached): the engine also lists execs that
// were created and never started (a login that died before attaching) until
// the container stops.
size_t OtherRunningExecs(engine::Client& client, const std::vector<std::string>& ids,
                         const std::string& own) {
  size_t running = 0;
  for (const std::string& id : ids) {
    if (id == own) continue;
    engine::ExecInspect exec;
    if (!client.ExecInspectById(id, &exec) && exec.Running) ++running;
  }
  return running;
}

std::shared_ptr<platform::SignalQueue> WatchTerminationSignals() {
  auto queue = std::make_shared<platform::SignalQueue>(1);
  // SIGINT stands twice: as the portable interrupt and as itself.
  platform::NotifySignals(queue, {SIGINT, SIGHUP, SIGINT, SIGTERM, SIGQUIT});
  return queue;
}

[[noreturn]] void AwaitSignal(const Teardown& t, platform::SignalQueue& queue) {
  queue.Take();
  ExitContainer(t, Reason::kOther);
}

}  // namespace

void Shutdown(const Teardown& t) { AwaitSignal(t, *WatchTerminationSignals()); }

void StartShutdown(const Teardown& t) {
  // Registered before returning: a signal that arrives while the caller goes
  // on (attaching) must not find the default action still in place.
  std::shared_ptr<platform::SignalQueue> queue = WatchTerminationSignals();
  std::thread([t, queue] { AwaitSignal(t, *queue); }).detach();
}

void ExitContainer(const Teardown& t, Reason reason) {
  static std::atomic<bool> entered{false};
  if (entered.exchange(true)) {
    // The first teardown ends the process; this one only waits for that.
    for (;;) pause();
  }
  engine::Client& client = *t.cli->Client;

  // A terminal left in raw mode would wedge the login's terminal when a
  // signal ends the session while the pump still runs.
  t.cli->In->Restore();

  int64_t exec_code = 0;
  const bool exec_ended = OwnExecExitCode(client, t.sessionId, reason, &exec_code);

  engine::ContainerInspect container;
  if (helper::Error err = client.ContainerInspectById(t.containerId, &container)) {
    helper::LogFatal(err);
  }
  helper::LogInfo().Msgf("%s's session %s has ended", t.userName, t.sessionId);
  helper::LogDebug().Json("ExecIDS", EncodeIds(container)).Msg("");

  // A detached session's shell goes on in the container, so it keeps the
  // container alive like any other session.
  const std::string skip = reason == Reason::kDetached ? std::string() : t.sessionId;
  if (OtherRunningExecs(client, container.ExecIDs, skip) == 0) {
    client.ContainerKill(t.containerId, "KILL");  // its outcome changes nothing here
    helper::LogInfo().Msgf("%s has successfully logout", t.userName);
  }
  const int64_t code = exec_ended ? exec_code : container.ExitCode;
  helper::Exit(static_cast<int>(code & 0xff));
}

}  // namespace signalhandler
