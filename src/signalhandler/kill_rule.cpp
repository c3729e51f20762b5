#include "signalhandler/kill_rule.h"

namespace signalhandler {

bool ShouldHangUp(Reason reason, ExecState own) {
  return reason != Reason::kDetached && (own == ExecState::kRunning);
}

bool KeepsContainer(const OtherExec& exec) {
  switch (exec.state) {
    case ExecState::kRunning:
    case ExecState::kUnknown:
      return true;
    case ExecState::kNotStarted:
      return !exec.unstarted_past_grace;
    case ExecState::kEnded:
      return false;
  }
  return true;
}

EndDecision Decide(const EndFacts& facts) {
  EndDecision d;
  const bool detached_running = facts.reason == Reason::kDetached && facts.own != ExecState::kEnded;

  if (facts.reason == Reason::kFatal) {
    d.status = 1;
  } else if (facts.own == ExecState::kEnded) {
    d.status = static_cast<int>(facts.own_exit_code & 0xff);
  } else if (facts.reason == Reason::kDetached) {
    d.status = facts.container_inspected ? static_cast<int>(facts.container_exit_code & 0xff) : 255;
  } else if (facts.reason == Reason::kSignal) {
    d.status = 128 + facts.signo;
  } else {
    d.status = 255;
  }

  if (!facts.container_inspected) return d;
  // A detached shell that may still run keeps the container like any other
  // session; one whose state is unknown is given the benefit of the doubt.
  if (detached_running) return d;
  for (const OtherExec& exec : facts.others) {
    if (KeepsContainer(exec)) return d;
  }
  d.kill = true;
  return d;
}

}  // namespace signalhandler
