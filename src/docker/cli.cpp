#include "docker/cli.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "helper/log.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/thread.h"

namespace docker {

struct InStream::SavedState {
  std::mutex mu;
  std::optional<termios> attrs;  // guarded by mu
  bool watching = false;         // guarded by mu: the interrupt watcher is armed
  bool ended = false;            // guarded by mu: the session's teardown has begun
};

namespace {

void RestoreSaved(InStream::SavedState& state, int fd) {
  std::lock_guard<std::mutex> lock(state.mu);
  if (state.attrs) (void)platform::SetAttributes(fd, *state.attrs);
}

// Waits for SIGINT for the rest of the process. The terminal no longer turns
// ctrl-c into SIGINT in raw mode, so one arriving now came from outside; the
// line is ended and the terminal put back before the process goes.
void StartInterruptWatcher(std::shared_ptr<InStream::SavedState> state, int fd) {
  auto queue = std::make_shared<platform::SignalQueue>(1);
  platform::NotifySignals(queue, {SIGINT});
  helper::Error err = platform::StartThread([state = std::move(state), fd, queue] {
    if (!queue->Take()) return;
    {
      // Once the teardown has begun it alone ends the process.
      std::lock_guard<std::mutex> lock(state->mu);
      if (state->ended) return;
    }
    (void)platform::WriteAll(STDOUT_FILENO, "\n", 1);
    RestoreSaved(*state, fd);
    helper::Exit(1);
  });
  if (err) helper::LogFatal(err);
}

// A standard stream inherited in non-blocking mode would make reads and
// writes fail with EAGAIN whenever the other side is slow.
void MakeBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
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

  bool arm = false;
  {
    // Under the lock, so that a teardown beginning meanwhile either finds
    // the attributes to put back or keeps raw mode from being entered.
    std::lock_guard<std::mutex> lock(savedState_->mu);
    if (savedState_->ended) return {};
    termios saved;
    if (helper::Error err = platform::GetAttributes(fd_, &saved)) return err;
    termios raw = saved;
    platform::MakeRaw(&raw);
    if (helper::Error err = platform::SetAttributes(fd_, raw)) return err;
    savedState_->attrs = saved;
    arm = !savedState_->watching;
    savedState_->watching = true;
  }
  if (arm) StartInterruptWatcher(savedState_, fd_);
  return {};
}

void InStream::Restore() { RestoreSaved(*savedState_, fd_); }

void InStream::EndRawMode() {
  std::lock_guard<std::mutex> lock(savedState_->mu);
  savedState_->ended = true;
  if (savedState_->attrs) (void)platform::SetAttributes(fd_, *savedState_->attrs);
}

OutStream::OutStream(int fd) : fd_(fd), isTty_(platform::IsTerminal(fd)) {}

platform::IoResult OutStream::Write(const char* buf, size_t len) {
  return platform::FdWriter(fd_).Write(buf, len);
}

OutStream::Size OutStream::TtySize() const {
  if (!isTty_) return {};
  platform::WindowSize ws;
  if (platform::GetWindowSize(fd_, &ws)) return {};
  return {ws.rows, ws.cols};
}

std::unique_ptr<Cli> NewCLI() {
  std::unique_ptr<engine::Client> client;
  // A client that cannot be built is as fatal as an engine that does not
  // answer: either way there is no session to run.
  helper::Error err = engine::Client::Create(engine::ConfigFromEnvironment(), &client);
  if (!err) err = client->Info();
  if (err) helper::LogFatal(err);

  MakeBlocking(STDIN_FILENO);
  MakeBlocking(STDERR_FILENO);
  auto cli = std::make_unique<Cli>();
  cli->Client = std::move(client);
  cli->In = std::make_unique<InStream>(STDIN_FILENO);
  cli->Out = std::make_unique<OutStream>(STDOUT_FILENO);
  cli->Err = std::make_unique<platform::FdWriter>(STDERR_FILENO);
  return cli;
}

}  // namespace docker
