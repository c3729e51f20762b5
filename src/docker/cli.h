// The engine client bundled with the process's standard streams.
#pragma once

#include <termios.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "engine/client.h"
#include "helper/error.h"
#include "platform/io.h"

namespace docker {

struct Cli;
std::unique_ptr<Cli> NewCLI();

/// Standard input: a terminal-aware, closable reader of descriptor 0.
class InStream : public platform::ReadCloser {
 public:
  /// fd is normally 0; isTty is read from the descriptor once, here.
  explicit InStream(int fd);
  InStream(const InStream&) = delete;
  InStream& operator=(const InStream&) = delete;

  platform::IoResult Read(char* buf, size_t len) override;
  /// A terminal's input keeps to Read (raw mode, the detach keys).
  int SpliceFd() const override { return isTty_ ? -1 : fd_; }
  /// Closes standard input without freeing the descriptor number under a
  /// read that may still be blocked on it (/dev/null takes its place).
  helper::Error Close() override;

  /// Enters raw mode unless NORAW is non-empty or this is not a terminal,
  /// saving the previous attributes. On an error nothing is saved and the
  /// terminal is left as it was. Signals are not handled here: raw mode is
  /// only entered once the session's signal watcher runs, and its teardown
  /// puts the terminal back.
  helper::Error SetRaw();
  /// Writes the saved attributes back, if any; failures are ignored. The
  /// saved attributes stay, so a second call restores again.
  void Restore();
  /// For the teardown: restores as Restore does, and from then on SetRaw
  /// changes nothing.
  void EndRawMode();

  int fd() const { return fd_; }
  bool isTty() const { return isTty_; }

  /// The attributes saved on entering raw mode, which a fatal end on any
  /// thread may put back.
  struct SavedState;

 private:
  int fd_;
  bool isTty_;
  std::shared_ptr<SavedState> savedState_;
};

/// Standard output: a terminal-aware writer of descriptor 1.
class OutStream : public platform::Writer {
 public:
  explicit OutStream(int fd);
  platform::IoResult Write(const char* buf, size_t len) override;
  /// A terminal's writes note the last byte (for a fatal end's line), so
  /// only another output is handed to splice.
  int SpliceFd() const override { return isTty_ ? -1 : fd_; }

  /// Never changes the output terminal; always succeeds.
  helper::Error SetRaw() { return {}; }
  /// Nothing was saved, so nothing to restore.
  void Restore() {}
  /// (height, width) of the terminal; (0, 0) when not a terminal or unknown.
  struct Size {
    unsigned height = 0;
    unsigned width = 0;
  };
  Size TtySize() const;

  int fd() const { return fd_; }
  bool isTty() const { return isTty_; }
  /// The last byte written to a terminal, or -1 before the first; any thread.
  int last_byte() const { return last_byte_.load(); }

 private:
  int fd_;
  bool isTty_;
  std::atomic<int> last_byte_{-1};
};

/// The engine client and the standard streams; built once, shared read-only.
/// Tasks started by the docker package hold a reference to it, so it must
/// live until the process ends.
struct Cli {
  std::unique_ptr<engine::Client> Client;
  std::unique_ptr<InStream> In;
  std::unique_ptr<OutStream> Out;
  std::unique_ptr<platform::Writer> Err;
};

/// Sets where the clients that ConnectEngine and StartEngineCheck build go
/// (else they read the environment: ConfigFromEnvironment). Call once,
/// before either and before any other thread exists.
void UseClientConfig(const engine::ClientConfig& config);

/// Builds the engine client from the environment and checks that the engine
/// answers (GET /_ping), or takes the outcome of the check StartEngineCheck
/// sent. An engine that refuses the default API version as too old is asked
/// for its range, and the client then speaks the lowest version it accepts,
/// unless DOCKER_API_VERSION is set. On success *out holds the client; on
/// failure the error says why and nothing ends.
helper::Error ConnectEngine(std::unique_ptr<engine::Client>* out);

/// Builds the client through ConnectEngine; on any failure writes a fatal
/// record and ends the process with status 1, before the terminal is touched
/// (nothing of the login's exists yet). Standard input and error are made
/// blocking, as standard output is at start-up.
std::unique_ptr<Cli> NewCLI();

/// For a line to the user at the login's end, from any thread: puts the
/// terminal back (InStream::Restore) and returns what the line must begin
/// with: "\r\n" when the session's output left the cursor inside a line of
/// the terminal, else "".
std::string RestoreForUserLine(Cli& cli);

/// Sends the engine check at once, on the background thread
/// (helper::RunInBackground), so that its wait overlaps the reading of the
/// configuration; the check has no side effect
/// and makes no record. NewCLI then acts on its outcome exactly as on a check
/// of its own. Reads DOCKER_HOST, DOCKER_API_VERSION and DOCKER_CERT_PATH now.
/// Call it once, before NewCLI; without a thread NewCLI checks by itself.
void StartEngineCheck();

/// Waits until the check sent by StartEngineCheck (if any) has its outcome.
/// For a caller about to change the environment: the check's thread may be
/// reading it (the resolver, OpenSSL), and setenv under a reader is unsafe.
void AwaitEngineCheck();

}  // namespace docker
