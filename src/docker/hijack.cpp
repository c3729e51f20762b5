#include "docker/hijack.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "docker/detach_keys.h"
#include "docker/stream_framing.h"
#include "helper/log.h"
#include "helper/thread.h"
#include "platform/io.h"
#include "platform/splice.h"

namespace docker {

namespace {

// Runs the restore action when Stream returns, whichever way.
class RestoreOnExit {
 public:
  explicit RestoreOnExit(RestoreFunc restore) : restore_(std::move(restore)) {}
  ~RestoreOnExit() { restore_(); }
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;

 private:
  RestoreFunc restore_;
};

// update is a lambda that REQUIRES(o.mu) of its parameter o, which the
// analysis does not map to outcomes through the template.
template <typename Update>
void Report(PumpOutcomes& outcomes, Update update) NO_THREAD_SAFETY_ANALYSIS {
  helper::MutexLock lock(outcomes.mu);
  update(outcomes);
  outcomes.cv.notify_all();
}

// A terminal's output is read this much at a time. Output in bulk gathers
// (platform::kGatherFrom), so that the terminal and the record take the
// engine's small pieces in fewer, larger writes.
constexpr size_t kTerminalBuffer = 64 * 1024;

// Copies a terminal session's output to out until the stream ends. A tail
// that is the engine's notice of a detach on its own keys is held back: when
// the stream ends right after it, the notice never reaches the terminal and
// the end is a detach; when more output follows, it was the session's own.
helper::Error CopyTerminalOutput(platform::Writer& out, platform::Reader& in) {
  auto buf = std::make_unique<char[]>(kTerminalBuffer);
  std::string held;
  auto put = [&out](std::string_view bytes) -> helper::Error {
    if (bytes.empty()) return {};
    platform::IoResult w = out.Write(bytes.data(), bytes.size());
    if (w.err) return w.err;
    if (w.n < bytes.size()) return helper::Error("short write");
    return {};
  };
  const int fd = in.SpliceFd();
  for (;;) {
    platform::IoResult r = in.Read(buf.get(), kTerminalBuffer);
    if (fd >= 0 && r.n >= platform::kGatherFrom && r.n < kTerminalBuffer && !r.err &&
        in.Buffered() == 0) {
      const size_t more = platform::GatherMore(fd, kTerminalBuffer - r.n, platform::kGatherWait);
      if (more > 0) {
        platform::IoResult m = in.Read(buf.get() + r.n, more);
        r.n += m.n;
        r.err = std::move(m.err);
      }
    }
    if (r.n > 0) {
      std::string_view chunk(buf.get(), r.n);
      if (!held.empty()) {
        if (helper::Error err = put(std::exchange(held, {}))) return err;
      }
      const size_t notice = EngineDetachNoticeLength(chunk);
      if (helper::Error err = put(chunk.substr(0, chunk.size() - notice))) return err;
      held = chunk.substr(chunk.size() - notice);
    }
    if (r.err) {
      if (!r.err.IsEof()) {
        if (helper::Error err = put(held)) return err;
        return r.err;
      }
      if (!held.empty()) return DetachError();
      return {};
    }
  }
}

}  // namespace

helper::Error setRawTerminal(Cli& cli) {
  if (cli.In) {
    if (helper::Error err = cli.In->SetRaw()) return err;
  }
  if (cli.Out) return cli.Out->SetRaw();
  return {};
}

helper::Error restoreTerminal(Cli& cli, platform::ReadCloser* closer) {
  if (cli.In) cli.In->Restore();
  if (cli.Out) cli.Out->Restore();
  if (closer != nullptr) return closer->Close();
  return {};
}

helper::Error HijackedIOStreamer::setupInput(RestoreFunc* restore) {
  *restore = [] {};
  if (InputStream == nullptr || !Tty) return {};

  if (helper::Error err = setRawTerminal(*Streams)) {
    return err.Prefixed("unable to set IO streams as raw terminal: ");
  }

  // The first call restores with the filter installed below, so the login's
  // input is closed as part of it; later and concurrent calls wait for that
  // first run inside call_once and then do nothing. Only the first run reads
  // this record, and Stream's own call guarantees it happens before Stream
  // returns.
  auto once = std::make_shared<std::once_flag>();
  *restore = [this, once] {
    std::call_once(*once, [this] { (void)restoreTerminal(*Streams, InputStream); });
  };

  std::string keys = defaultDetachKeys();
  if (!DetachKeys.empty()) {
    std::string parsed;
    if (helper::Error err = parseDetachKeys(DetachKeys, &parsed)) {
      helper::LogWarn().Err(err).Msg("Error receive escape key");
    } else {
      keys = std::move(parsed);
    }
  }
  filter_ = detachFilter(*InputStream, std::move(keys));
  InputStream = filter_.get();
  return {};
}

bool HijackedIOStreamer::beginOutputStream(const RestoreFunc& restore,
                                           std::shared_ptr<PumpOutcomes> outcomes) {
  if (OutputStream == nullptr && ErrorStream == nullptr) return false;

  auto relay = [resp = Resp, out = OutputStream, err_out = ErrorStream, tty = Tty, restore,
                outcomes = std::move(outcomes)] {
    helper::Error err;
    if (out != nullptr && tty) {
      // A terminal's output is one raw stream: copied through uninspected.
      err = CopyTerminalOutput(*out, *resp);
      // Back to normal mode as soon as the shell's output ends, before the
      // wait even takes the result.
      restore();
    } else if (platform::CanSplice(*resp, {out, err_out})) {
      // Chosen once for the stream: the payload stays in the kernel.
      helper::LogDebug().Msg("Output relayed with splice");
      bool spliced = false;
      err = DemultiplexSpliced(out, err_out, *resp, &spliced);
      if (!spliced) helper::LogDebug().Msg("No output was spliced");
    } else {
      helper::LogDebug().Msg("Output relayed by copying");
      err = demultiplexStream(out, err_out, *resp);
    }
    helper::LogDebug().Msg("End of stdout");
    if (err && err.kind() != helper::Error::Kind::kDetach) {
      helper::LogError().Err(err).Msg("Receive stdout");
    }
    Report(*outcomes, [&](PumpOutcomes& o) REQUIRES(o.mu) {
      o.output_done = true;
      o.output_result = std::move(err);
    });
  };
  if (helper::Error started = helper::StartThread(std::move(relay))) {
    restore();
    if (FailLogin) FailLogin(started);
    helper::LogFatal(started);
  }
  return true;
}

void HijackedIOStreamer::beginInputStream(const RestoreFunc& restore,
                                          std::shared_ptr<PumpOutcomes> outcomes) {
  auto relay = [resp = Resp, in = InputStream, keep_filter = filter_, restore,
                outcomes = std::move(outcomes)] {
    if (in != nullptr) {
      platform::IoResult r;
      // Without a terminal nothing looks at the input: it can stay in the
      // kernel. Chosen once for the stream.
      if (platform::CanSplice(*in, {static_cast<const platform::Writer*>(resp.get())})) {
        helper::LogDebug().Msg("Input relayed with splice");
        r = platform::SpliceCopy(*resp, *in);
      } else {
        helper::LogDebug().Msg("Input relayed by copying");
        r = platform::Copy(*resp, *in);
      }
      restore();
      helper::LogDebug().Msg("End of stdin");
      if (r.err.kind() == helper::Error::Kind::kDetach) {
        // Detached: the exec keeps its input open, so no half-close.
        Report(*outcomes, [](PumpOutcomes& o) REQUIRES(o.mu) { o.detached = true; });
        return;
      }
      // A failed send normally breaks the output side too, which reports it.
      if (r.err) helper::LogDebug().Err(r.err).Msg("Send stdin");
    }
    if (resp->CanCloseWrite()) {
      if (helper::Error err = resp->CloseWrite()) {
        helper::LogDebug().Err(err).Msg("Unable to send EOF");
      }
    }
    Report(*outcomes, [](PumpOutcomes& o) REQUIRES(o.mu) { o.input_ended = true; });
  };
  if (helper::Error started = helper::StartThread(std::move(relay))) {
    restore();
    if (FailLogin) FailLogin(started);
    helper::LogFatal(started);
  }
}

helper::Error HijackedIOStreamer::Stream() {
  RestoreFunc restore;
  if (helper::Error err = setupInput(&restore)) {
    return err.Prefixed("unable to setup input stream: ");
  }
  RestoreOnExit restore_on_exit(restore);

  auto outcomes = std::make_shared<PumpOutcomes>();
  bool has_output = beginOutputStream(restore, outcomes);
  beginInputStream(restore, outcomes);

  // The first outcome wins. Once the input has ended only the output can
  // follow (or nothing, without an output relay); a relay whose outcome is
  // not taken has already reported without waiting and simply ends.
  helper::MutexLock lock(outcomes->mu);
  lock.Wait(outcomes->cv, [&]() REQUIRES(outcomes->mu) {
    return outcomes->output_done || outcomes->detached || (outcomes->input_ended && !has_output);
  });
  if (outcomes->output_done) return outcomes->output_result;
  if (outcomes->detached) return DetachError();
  return {};
}

}  // namespace docker
