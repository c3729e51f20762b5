// The kill rule: how a session's end is settled, whether the container is
// killed and which status the process ends with, decided from what the
// engine reported. Pure: the teardown gathers the facts, this decides.
#pragma once

#include <cstdint>
#include <vector>

namespace signalhandler {

/// How the session ended, as the teardown learns it.
enum class Reason {
  kSessionEnded,  // the attach stream ended cleanly (the command exited, or the stream closed)
  kDetached,      // the user detached: the session's shell goes on
  kBroken,        // the relay failed: a failed write or read on either side
  kSignal,        // a termination signal (a hang-up, a dropped connection)
  kFatal,         // a failure the session cannot go on from, after the exec was created
};

/// An exec as one inspection saw it.
enum class ExecState {
  kRunning,
  kNotStarted,  // created, not (yet) started: no exit code, not running
  kEnded,       // has an exit code
  kUnknown,     // the inspection failed
};

/// Another exec of the container, with what a second look after the start
/// grace showed for one that had not started at the first.
struct OtherExec {
  ExecState state = ExecState::kUnknown;
  bool unstarted_past_grace = false;  // kNotStarted only: still not started after the grace
};

struct EndFacts {
  Reason reason = Reason::kSessionEnded;
  int signo = 0;  // kSignal only
  /// The session's own exec, as seen before any hang-up from this side, so
  /// that an exit caused by our own SIGHUP never passes for the command's.
  ExecState own = ExecState::kUnknown;
  int64_t own_exit_code = 0;  // kEnded only
  bool container_inspected = false;
  int64_t container_exit_code = 0;  // the container state's, when inspected
  std::vector<OtherExec> others;    // the container's other execs
};

struct EndDecision {
  bool kill = false;
  int status = 255;
};

/// Whether the session's own exec is sent SIGHUP, as a terminal hang-up
/// would: whenever the session ended otherwise than by its command's exit or
/// a detach, and the exec is (as far as known) still running.
bool ShouldHangUp(Reason reason, ExecState own);

/// Whether an exec keeps the container: running; created and still within
/// its start grace (another login about to attach); or of unknown state.
/// Doubt keeps the container.
bool KeepsContainer(const OtherExec& exec);

/// The status: 1 after a fatal failure, whatever else is known; the own
/// exec's code whenever it ended by itself; after a
/// detach of a shell that still runs, the container state's code (as
/// before); 128 + the signal's number for a session ended by a signal; 255
/// when the stream broke or the command's code cannot be known. The kill:
/// the container is inspected and no other exec keeps it (after a detach the
/// own running shell keeps it too).
EndDecision Decide(const EndFacts& facts);

}  // namespace signalhandler
