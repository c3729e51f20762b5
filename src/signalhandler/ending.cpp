#include "signalhandler/ending.h"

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
      return !exec.unstartedPastGrace;
    case ExecState::kEnded:
      return false;
  }
  return true;
}

EndDecision Decide(const EndFacts& facts) {
  EndDecision d;
  const bool detachedRunning = facts.reason == Reason::kDetached && facts.own != ExecState::kEnded;

  if (facts.reason == Reason::kFatal) {
    d.status = 1;
  } else if (facts.own == ExecState::kEnded) {
    d.status = static_cast<int>(facts.ownExitCode & 0xff);
  } else if (facts.reason == Reason::kDetached) {
    d.status = facts.containerInspected ? static_cast<int>(facts.containerExitCode & 0xff) : 255;
  } else if (facts.reason == Reason::kSignal) {
    d.status = 128 + facts.signo;
  } else {
    d.status = 255;
  }

  if (!facts.containerInspected) return d;
  // A detached shell that may still run keeps the container like any other
  // session; one whose state is unknown is given the benefit of the doubt.
  if (detachedRunning) return d;
  for (const OtherExec& exec : facts.others) {
    if (KeepsContainer(exec)) return d;
  }
  d.kill = true;
  return d;
}

}  // namespace signalhandler
