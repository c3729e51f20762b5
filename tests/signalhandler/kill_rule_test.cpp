// The settling of a session's end: kill or keep, and the exit status, for
// every way a session ends and every state the other execs can be in.
#include "signalhandler/kill_rule.h"

#include <gtest/gtest.h>

#include <string>

namespace signalhandler {
namespace {

using S = ExecState;

// The default leaves an exec within its grace. This matters for S::kNotStarted: such an exec holds
// back the kill until past_grace is true.
OtherExec Other(S state, bool past_grace = false) { return {state, past_grace}; }

// The rows settle two separate answers. The status follows the reason and the session's own exec,
// while the kill also depends on the other execs and on the container having been inspected. So
// signal 15 gives 128 + 15 = 143 even where another running session keeps the container.
TEST(DecideTest, KillAndStatusForEveryWayASessionEnds) {
  struct Case {
    std::string name;
    // Filled by position: the reason, the signal number, the own exec's state and exit code,
    // whether the container was inspected, a code that is 0 in every row, and the other execs. A
    // new field in the middle would shift every row.
    EndFacts facts;
    // One other exec that is running, not inspectable or still within its grace is enough for
    // false.
    bool kill;
    // An exit code keeps its low byte, so 256 + 3 = 259 gives 3. A stream that ends or breaks
    // without a known exit code gives 255, and a fatal failure gives 1 even over the command's own
    // 4.
    int status;
  } cases[] = {
      {"command exited, alone", {Reason::kSessionEnded, 0, S::kEnded, 7, true, 0, {}}, true, 7},
      {"command exited, code above 255 keeps its low byte",
       {Reason::kSessionEnded, 0, S::kEnded, 256 + 3, true, 0, {}},
       true,
       3},
      {"command exited, another session runs",
       {Reason::kSessionEnded, 0, S::kEnded, 0, true, 0, {Other(S::kRunning)}},
       false,
       0},
      {"stream closed while the command runs",
       {Reason::kSessionEnded, 0, S::kRunning, 0, true, 0, {}},
       true,
       255},
      {"stream ended, own exec not inspectable",
       {Reason::kSessionEnded, 0, S::kUnknown, 0, true, 0, {}},
       true,
       255},
      {"broken stream", {Reason::kBroken, 0, S::kRunning, 0, true, 0, {}}, true, 255},
      {"broken stream after the command ended by itself",
       {Reason::kBroken, 0, S::kEnded, 4, true, 0, {}},
       true,
       4},
      {"hang-up", {Reason::kSignal, 1, S::kRunning, 0, true, 0, {}}, true, 129},
      {"fatal failure, command running", {Reason::kFatal, 0, S::kRunning, 0, true, 0, {}}, true, 1},
      {"fatal failure after the command ended with its own code",
       {Reason::kFatal, 0, S::kEnded, 4, true, 0, {}},
       true,
       1},
      {"fatal failure, exec never started, another session runs",
       {Reason::kFatal, 0, S::kNotStarted, 0, true, 0, {Other(S::kRunning)}},
       false,
       1},
      {"termination, another session runs",
       {Reason::kSignal, 15, S::kRunning, 0, true, 0, {Other(S::kRunning)}},
       false,
       143},
      {"detached, container state's code",
       {Reason::kDetached, 0, S::kRunning, 0, true, 0, {}},
       false,
       0},
      {"detached, own state unknown: kept",
       {Reason::kDetached, 0, S::kUnknown, 0, true, 0, {}},
       false,
       0},
      {"detached shell already ended", {Reason::kDetached, 0, S::kEnded, 2, true, 0, {}}, true, 2},
      {"other exec created, within its grace",
       {Reason::kSessionEnded, 0, S::kEnded, 0, true, 0, {Other(S::kNotStarted)}},
       false,
       0},
      {"other exec created, never started past the grace",
       {Reason::kSessionEnded, 0, S::kEnded, 0, true, 0, {Other(S::kNotStarted, true)}},
       true,
       0},
      {"other exec not inspectable",
       {Reason::kSessionEnded, 0, S::kEnded, 0, true, 0, {Other(S::kUnknown)}},
       false,
       0},
      {"other execs all ended",
       {Reason::kSessionEnded, 0, S::kEnded, 0, true, 0, {Other(S::kEnded), Other(S::kEnded)}},
       true,
       0},
      {"one live among ended ones",
       {Reason::kSignal, 3, S::kRunning, 0, true, 0, {Other(S::kEnded), Other(S::kNotStarted)}},
       false,
       131},
      {"container not inspected: never killed",
       {Reason::kSessionEnded, 0, S::kEnded, 0, false, 0, {}},
       false,
       0},
      {"container not inspected, detached",
       {Reason::kDetached, 0, S::kRunning, 0, false, 0, {}},
       false,
       255},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
  // which row failed.
  for (const Case& c : cases) {
    const EndDecision d = Decide(c.facts);
    EXPECT_EQ(d.kill, c.kill) << c.name;
    EXPECT_EQ(d.status, c.status) << c.name;
  }
}

// True needs both an own exec that is still running and a reason other than a detach. An ended,
// unknown or never started exec gets no hang-up.
TEST(DecideTest, HangUpOnlyWhenTheSessionEndedOtherwiseThanByItsCommandOrADetach) {
  struct Case {
    Reason reason;
    S own;
    bool hang_up;
  } cases[] = {
      {Reason::kSessionEnded, S::kEnded, false}, {Reason::kSessionEnded, S::kRunning, true},
      {Reason::kBroken, S::kRunning, true},      {Reason::kBroken, S::kEnded, false},
      {Reason::kSignal, S::kRunning, true},      {Reason::kSignal, S::kUnknown, false},
      {Reason::kDetached, S::kRunning, false},   {Reason::kSignal, S::kNotStarted, false},
      {Reason::kFatal, S::kRunning, true},       {Reason::kFatal, S::kNotStarted, false},
  };
  for (const Case& c : cases) {
    // These rows have no name, so a failure is found by the two enumerators, printed as integers.
    EXPECT_EQ(ShouldHangUp(c.reason, c.own), c.hang_up)
        << "reason " << static_cast<int>(c.reason) << " own " << static_cast<int>(c.own);
  }
}

}  // namespace
}  // namespace signalhandler
