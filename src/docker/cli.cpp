#include "docker/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "helper/fd.h"
#include "helper/log.h"
#include "helper/thread.h"
#include "helper/thread_annotations.h"
#include "platform/io.h"
#include "platform/terminal.h"

namespace docker {

struct InStream::SavedState {
  helper::Mutex mu;
  std::optional<termios> attrs GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;  // the session's teardown has begun
};

namespace {

void RestoreSaved(InStream::SavedState& state, int fd) {
  helper::MutexLock lock(state.mu);
  if (state.attrs) (void)platform::SetAttributes(fd, *state.attrs);
}

}  // namespace

InStream::InStream(int fd)
    : fd_(fd), isTty_(platform::IsTerminal(fd)), savedState_(std::make_shared<SavedState>()) {}

platform::IoResult InStream::Read(char* buf, size_t len) {
  return platform::FdReader(fd_).Read(buf, len);
}

helper::Error InStream::Close() {
  // A plain close would free the number while another thread may still be
  // blocked reading it, and the next open could then take it over. /dev/null
  // in its place keeps the number taken and makes every later read end.
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return helper::Error::Errno("open /dev/null", errno);
  helper::Error err;
  while (::dup2(null, fd_) < 0) {
    if (errno != EINTR) {
      err = helper::Error::Errno("dup2", errno);
      break;
    }
  }
  ::close(null);
  return err;
}

helper::Error InStream::SetRaw() {
  const char* noraw = std::getenv("NORAW");
  if ((noraw != nullptr && *noraw != '\0') || !isTty_) return {};

  // Under the lock, so that a teardown beginning meanwhile either finds the
  // attributes to put back or keeps raw mode from being entered. In raw mode
  // the terminal turns no key into SIGINT; one sent from outside reaches the
  // session's signal watcher, whose teardown puts the terminal back.
  helper::MutexLock lock(savedState_->mu);
  if (savedState_->ended) return {};
  termios saved;
  if (helper::Error err = platform::GetAttributes(fd_, &saved)) return err;
  termios raw = saved;
  platform::MakeRaw(&raw);
  if (helper::Error err = platform::SetAttributes(fd_, raw)) return err;
  savedState_->attrs = saved;
  return {};
}

void InStream::Restore() { RestoreSaved(*savedState_, fd_); }

void InStream::EndRawMode() {
  helper::MutexLock lock(savedState_->mu);
  savedState_->ended = true;
  if (savedState_->attrs) (void)platform::SetAttributes(fd_, *savedState_->attrs);
}

OutStream::OutStream(int fd) : fd_(fd), isTty_(platform::IsTerminal(fd)) {}

platform::IoResult OutStream::Write(const char* buf, size_t len) {
  platform::IoResult r = platform::FdWriter(fd_).Write(buf, len);
  if (isTty_ && r.n > 0) last_byte_.store(static_cast<unsigned char>(buf[r.n - 1]));
  return r;
}

OutStream::Size OutStream::TtySize() const {
  if (!isTty_) return {};
  platform::WindowSize ws;
  if (platform::GetWindowSize(fd_, &ws)) return {};
  return {ws.rows, ws.cols};
}

namespace {

// An engine that refuses the default API version as too old (Docker Engine
// 29 accepts 1.44 and later) is asked for its range, and the login goes on
// with the lowest version it accepts: every later request, the attach and
// the resizes included, goes through the client built for that version.
// Without a version to go on with, the refusal stands. The range comes from
// GET /version: the API-Version header of the check's answer names only the
// highest version, and speaking that one would change what the engine's
// answers mean wherever the API changed since the lowest.
helper::Error UseLowestAcceptedVersion(engine::ClientConfig* config,
                                       std::unique_ptr<engine::Client>* client,
                                       const helper::Error& refusal) {
  engine::VersionRange range;
  if ((*client)->Version(&range)) return refusal;
  const std::string chosen = engine::LowestAcceptedVersion(range, config->api_version);
  if (chosen.empty()) return refusal;
  helper::LogWarn()
      .Str("refused", config->api_version)
      .Str("chosen", chosen)
      .Str("MinAPIVersion", range.MinAPIVersion)
      .Str("ApiVersion", range.ApiVersion)
      .Msgf(
          "The engine refuses API version %s as too old; using %s, the lowest it accepts "
          "(DOCKER_API_VERSION sets one)",
          config->api_version, chosen);
  config->api_version = chosen;
  if (helper::Error err = engine::Client::Create(*config, client)) return err;
  return (*client)->Ping();
}

// The engine check sent ahead by StartEngineCheck. Never freed: its job may
// still be finishing when the process ends.
struct EngineCheck {
  engine::ClientConfig config;  // set before the thread starts
  helper::Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  std::unique_ptr<engine::Client> client GUARDED_BY(mu);
  helper::Error err GUARDED_BY(mu);
};

// The process's one check, sent ahead of its one client: set by
// StartEngineCheck and taken by NewCLI, both on the main thread.
EngineCheck* g_engine_check = nullptr;

// Where the process's engine is: set by UseClientConfig before any other
// thread exists; only read afterwards.
std::optional<engine::ClientConfig> g_client_config;

engine::ClientConfig ClientConfig() {
  return g_client_config ? *g_client_config : engine::ConfigFromEnvironment();
}

// The client and the outcome of its check: a client that cannot be built
// is as fatal as an engine that does not answer (either way there is no
// session to run), so both come out as err.
helper::Error CheckEngine(const engine::ClientConfig& config,
                          std::unique_ptr<engine::Client>* client) {
  helper::Error err = engine::Client::Create(config, client);
  if (!err) err = (*client)->Ping();
  return err;
}

}  // namespace

void UseClientConfig(const engine::ClientConfig& config) { g_client_config = config; }

void StartEngineCheck() {
  if (g_engine_check != nullptr) return;
  auto* check = new EngineCheck;
  check->config = ClientConfig();
  helper::Error started = helper::RunInBackground([check] {
    std::unique_ptr<engine::Client> client;
    helper::Error err = CheckEngine(check->config, &client);
    helper::MutexLock lock(check->mu);
    check->client = std::move(client);
    check->err = std::move(err);
    check->done = true;
    check->cv.notify_all();
  });
  if (started) {
    delete check;  // no thread: ConnectEngine checks by itself
    return;
  }
  g_engine_check = check;
}

void AwaitEngineCheck() {
  EngineCheck* check = g_engine_check;
  if (check == nullptr) return;
  helper::MutexLock lock(check->mu);
  lock.Wait(check->cv, [check]() REQUIRES(check->mu) { return check->done; });
}

helper::Error ConnectEngine(std::unique_ptr<engine::Client>* out) {
  std::unique_ptr<engine::Client> client;
  engine::ClientConfig config;
  helper::Error err;
  if (EngineCheck* check = std::exchange(g_engine_check, nullptr)) {
    config = check->config;
    helper::MutexLock lock(check->mu);
    lock.Wait(check->cv, [check]() REQUIRES(check->mu) { return check->done; });
    client = std::move(check->client);
    err = check->err;
  } else {
    config = ClientConfig();
    err = CheckEngine(config, &client);
  }
  if (err && !config.api_version_from_environment &&
      err.kind() == helper::Error::Kind::kApiTooOld) {
    err = UseLowestAcceptedVersion(&config, &client, err);
  }
  if (!err) *out = std::move(client);
  return err;
}

std::unique_ptr<Cli> NewCLI() {
  std::unique_ptr<engine::Client> client;
  // A client that cannot be built is as fatal as an engine that does not
  // answer: either way there is no session to run.
  // Nothing of the login exists yet that its end would have to finish.
  if (helper::Error err = ConnectEngine(&client)) helper::LogFatal(err);

  // A standard stream inherited in non-blocking mode would make reads and
  // writes fail with EAGAIN whenever the other side is slow.
  platform::MakeBlocking(STDIN_FILENO);
  platform::MakeBlocking(STDERR_FILENO);
  auto cli = std::make_unique<Cli>();
  cli->Client = std::move(client);
  cli->In = std::make_unique<InStream>(STDIN_FILENO);
  cli->Out = std::make_unique<OutStream>(STDOUT_FILENO);
  cli->Err = std::make_unique<platform::FdWriter>(STDERR_FILENO);
  return cli;
}

// The terminal back in its ordinary mode, and a line of its own for the
// message when the session's output left the cursor inside one (a prompt,
// say). The terminal now turns "\n" into "\r\n" again, but "\r\n" holds
// even if the restore failed.
std::string RestoreForUserLine(Cli& cli) {
  cli.In->Restore();
  const int last = cli.Out->last_byte();
  const bool inside_line = cli.Out->isTty() && last >= 0 && last != '\n';
  return inside_line && platform::IsTerminal(STDERR_FILENO) ? "\r\n" : "";
}

}  // namespace docker
