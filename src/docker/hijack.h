// The stream pump: relays an attached exec between the login's standard
// streams and the attach connection, with raw mode, detach keys and the
// terminal put back on every way out.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <string>

#include "docker/cli.h"
#include "engine/client.h"
#include "helper/error.h"
#include "helper/thread_annotations.h"
#include "platform/io.h"

namespace docker {

/// Puts the terminal back; safe to call from several threads, and only the
/// first call acts (see setupInput).
using RestoreFunc = std::function<void()>;

/// What the relays hand to the wait in Stream. Each relay sets its part once
/// and never waits for it to be taken.
struct PumpOutcomes {
  helper::Mutex mu;
  std::condition_variable cv;
  bool output_done GUARDED_BY(mu) = false;
  helper::Error output_result GUARDED_BY(mu);  // none after a clean end of the output
  bool input_ended GUARDED_BY(mu) = false;     // the input ended or failed; half-close was tried
  bool detached GUARDED_BY(mu) = false;        // the detach sequence was typed
};

/// One attached exec session's relay. Filled by the caller, then Stream is
/// called once; the record is not reused.
///
/// Lifetime: the relay threads are never joined. One whose result is no
/// longer awaited stays blocked until the process ends, so Streams, the
/// original InputStream, OutputStream and ErrorStream must live until then.
struct HijackedIOStreamer {
  Cli* Streams = nullptr;                       // raw mode and restore; not owned
  platform::ReadCloser* InputStream = nullptr;  // may be null; see setupInput
  platform::Writer* OutputStream = nullptr;     // may be null
  platform::Writer* ErrorStream = nullptr;      // may be null; multiplexed stderr
  std::shared_ptr<engine::HijackedConn> Resp;   // read for output, written for input
  bool Tty = false;        // the exec has a terminal: output is not multiplexed
  std::string DetachKeys;  // empty: defaultDetachKeys()
  /// Ends the login when a relay's thread cannot be started (the terminal
  /// is restored by then); must not return. Null: helper::LogFatal.
  std::function<void(const helper::Error&)> FailLogin;

  /// Sets up the input, starts both relays and returns the first outcome:
  /// the output's result (none on a clean end), none when the input ended
  /// and there is no output relay, or DetachError() after a detach. The
  /// terminal is restored before it returns. A setup failure returns
  /// "unable to setup input stream: <cause>" with nothing started.
  helper::Error Stream();

  /// For a terminal session with input: enters raw mode, replaces
  /// InputStream by a detach filter over it (DetachKeys, or the default
  /// with a warning when they do not parse) and sets *restore to the
  /// run-once restore, which calls restoreTerminal with Streams and the
  /// InputStream of that moment. Otherwise *restore does nothing. A raw
  /// mode failure gives "unable to set IO streams as raw terminal: <cause>".
  helper::Error setupInput(RestoreFunc* restore);

  /// Starts the output relay unless OutputStream and ErrorStream are both
  /// null; returns whether it started. The relay copies the terminal
  /// output (then restores), or demultiplexes, and reports to outcomes.
  [[nodiscard]] bool beginOutputStream(const RestoreFunc& restore,
                                       std::shared_ptr<PumpOutcomes> outcomes);

  /// Starts the input relay: copies InputStream to Resp, restores, and
  /// reports a detach, or half-closes Resp and reports the input's end.
  void beginInputStream(const RestoreFunc& restore, std::shared_ptr<PumpOutcomes> outcomes);

 private:
  // Keeps the detach filter alive for the input relay, which may outlive
  // this record while blocked in a read.
  std::shared_ptr<platform::ReadCloser> filter_;
};

/// SetRaw of In, then (if that succeeded) SetRaw of Out.
helper::Error setRawTerminal(Cli& cli);

/// Restore of In and Out (failures ignored), then closes closer if given and
/// returns the close's error.
helper::Error restoreTerminal(Cli& cli, platform::ReadCloser* closer);

}  // namespace docker
