#include "docker/hijack.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "docker/detach_keys.h"
#include "helper/fd.h"
#include "helper/log.h"
#include "helper/queue.h"
#include "support/ends.h"
#include "support/pty.h"
#include "support/stream_frames.h"
#include "support/tail.h"

namespace docker {
namespace {

using namespace std::chrono_literals;

// How long a step may take before the test gives up on it; only a guard
// against hanging, never a measure of speed.
constexpr auto kPatience = 10s;

const std::string kP = "\x10";
const std::string kQ = "\x11";
// What Docker writes when it ends an attach on detach keys of its own.
const std::string kEngineNotice =
    "exec attach failed: error on attach stdin: read escape sequence\r\n";

using testsupport::Frame;

// The pump's end of an attach connection: one end of a socket pair.
class SocketConn : public engine::HijackedConn {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  platform::IoResult Read(char* buf, size_t len) override {
    return platform::FdReader(fd_).Read(buf, len);
  }
  platform::IoResult Write(const char* buf, size_t len) override {
    size_t done = 0;
    while (done < len) {
      ssize_t n = ::send(fd_, buf + done, len - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, helper::Error::Errno("send", errno)};
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }
  // As the engine's own connection: the relays may look at the socket.
  int SpliceFd() const override { return fd_; }
  bool CanCloseWrite() const override { return true; }
  helper::Error CloseWrite() override {
    if (close_write_error) return close_write_error;
    if (::shutdown(fd_, SHUT_WR) != 0) return helper::Error::Errno("shutdown", errno);
    return {};
  }
  helper::Error close_write_error;  // set before the pump starts

 private:
  int fd_;
};

// Passes reads through and reports how many bytes each one returned, so that
// a test types the next key only once the previous one was read on its own.
class ReadReporter : public platform::ReadCloser {
 public:
  explicit ReadReporter(platform::ReadCloser& inner) : inner_(inner) {}
  platform::IoResult Read(char* buf, size_t len) override {
    platform::IoResult r = inner_.Read(buf, len);
    (void)reads.TryPut(r.n);
    return r;
  }
  helper::Error Close() override { return inner_.Close(); }

  // The byte count of the next read, or -1 when none came in time.
  long NextRead() {
    std::optional<size_t> n = reads.TakeFor(kPatience);
    return n ? static_cast<long>(*n) : -1;
  }

  helper::Queue<size_t> reads{1024};

 private:
  platform::ReadCloser& inner_;
};

// A closable reader over the read end of a pipe.
class PipeInput : public platform::ReadCloser {
 public:
  explicit PipeInput(int fd) : fd_(fd) {}
  platform::IoResult Read(char* buf, size_t len) override {
    return platform::FdReader(fd_).Read(buf, len);
  }
  helper::Error Close() override { return {}; }

 private:
  int fd_;
};

// Collects what the output relay writes; read only after Stream returned.
class StringWriter : public platform::Writer {
 public:
  platform::IoResult Write(const char* buf, size_t len) override {
    text.append(buf, len);
    return {len, {}};
  }
  std::string text;
};

// Everything one pump borrows. Relays that are no longer awaited stay
// blocked until the process ends, as in the program, and they borrow these;
// so every session is left alive on purpose.
struct Session {
  std::shared_ptr<SocketConn> conn;
  int engine = -1;  // the engine's end of the attach connection
  Cli cli;
  HijackedIOStreamer pump;
};

// Connects s to a fresh attach connection.
void Connect(Session* s) {
  helper::Fd ends[2];
  testsupport::OpenEnds(testsupport::End::kSocket, true, ends);
  if (!ends[0].ok()) return;
  s->conn = std::make_shared<SocketConn>(ends[0].release());
  s->engine = ends[1].release();
  s->pump.Streams = &s->cli;
  s->pump.Resp = s->conn;
}

Session* NewSession() {
  auto* s = new Session;
  Connect(s);
  return s;
}

// A terminal session: the pty's slave is the login terminal, with standard
// input and output on descriptors of their own as in a login.
struct TerminalSession : Session {
  std::unique_ptr<testsupport::Pty> pty;
  int in_fd = -1;
  std::unique_ptr<ReadReporter> input;
  termios before{};
};

TerminalSession* NewTerminalSession(const std::string& detach_keys = "") {
  auto* s = new TerminalSession;
  Connect(s);
  // These tests are about raw mode; a NORAW from the caller would hide it.
  ::unsetenv("NORAW");
  helper::Error err;
  s->pty = testsupport::Pty::Open(&err);
  if (!s->pty) {
    ADD_FAILURE() << err.message();
    return s;
  }
  s->in_fd = ::dup(s->pty->slave());
  ::tcgetattr(s->in_fd, &s->before);
  s->cli.In = std::make_unique<InStream>(s->in_fd);
  s->cli.Out = std::make_unique<OutStream>(s->pty->slave());
  s->input = std::make_unique<ReadReporter>(*s->cli.In);
  s->pump.InputStream = s->input.get();
  s->pump.OutputStream = s->cli.Out.get();
  s->pump.ErrorStream = s->cli.Out.get();
  s->pump.Tty = true;
  s->pump.DetachKeys = detach_keys;
  return s;
}

std::future<helper::Error> StartStream(HijackedIOStreamer* pump) {
  std::promise<helper::Error> promise;
  std::future<helper::Error> result = promise.get_future();
  std::thread([pump, promise = std::move(promise)]() mutable {
    promise.set_value(pump->Stream());
  }).detach();
  return result;
}

helper::Error Await(std::future<helper::Error>& result) {
  if (result.wait_for(kPatience) != std::future_status::ready) {
    return helper::Error("Stream did not return");
  }
  return result.get();
}

// Sends text as the exec's output and waits for it on the user's screen:
// once it arrived, input setup is over and raw mode is in force.
void EchoThroughOutput(TerminalSession* s, const std::string& text) {
  ASSERT_FALSE(helper::WriteAll(s->engine, text));
  EXPECT_EQ(s->pty->ReadOutput(text, kPatience), text);
}

// What the engine received, read until it holds want bytes.
std::string EngineReceives(Session* s, size_t want) {
  std::string got;
  while (got.size() < want) {
    std::string more = testsupport::ReadUntil(s->engine, "", kPatience);
    if (more.empty()) break;
    got += more;
  }
  return got;
}

// Whether the engine's end has nothing to read right now (no bytes, no end).
bool EngineIdle(Session* s) {
  char c;
  ssize_t n = ::recv(s->engine, &c, 1, MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Whether the engine's end is at the end of the stream (the pump half-closed).
bool EngineAtEnd(Session* s) {
  testsupport::ReadUntil(s->engine, "never", kPatience);  // drains until the end
  char c;
  return ::recv(s->engine, &c, 1, MSG_DONTWAIT) == 0;
}

std::string Attrs(const termios& t) {
  std::ostringstream out;
  out << std::hex << "iflag=" << t.c_iflag << " oflag=" << t.c_oflag << " cflag=" << t.c_cflag
      << " lflag=" << t.c_lflag;
  return out.str();
}

std::string AttrsNow(int fd) {
  termios now{};
  if (::tcgetattr(fd, &now) != 0) return "tcgetattr failed";
  return Attrs(now);
}

TEST(PumpTerminalTest, DetachRestoresTheTerminalAndClosesTheInput) {
  struct Case {
    std::string detach_keys;
    std::vector<std::string> writes;  // each written to the terminal at once
    std::string forwarded;            // what reaches the exec before the detach
  };
  const Case cases[] = {
      {"", {kP, kQ}, ""},
      {"ctrl-a,x", {"\x01", "x"}, ""},
      {"ctrl-a,,x", {kP, kQ}, ""},  // does not parse: the default applies
      // A fast typist, a terminal multiplexer, a paste: the keys in one read.
      {"", {kP + kQ}, ""},
      {"", {"ls" + kP + kQ + "rm"}, "ls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("DetachKeys=" + c.detach_keys + " writes " + std::to_string(c.writes.size()) +
                 " forwarded " + c.forwarded);
    TerminalSession* s = NewTerminalSession(c.detach_keys);
    ASSERT_TRUE(s->pty);
    std::future<helper::Error> result = StartStream(&s->pump);
    EchoThroughOutput(s, "ready");
    termios raw{};
    ::tcgetattr(s->pty->slave(), &raw);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw mode while pumping";

    for (const std::string& w : c.writes) {
      ASSERT_FALSE(s->pty->Type(w));
      EXPECT_EQ(s->input->NextRead(), static_cast<long>(w.size()));
    }
    if (!c.forwarded.empty()) {
      EXPECT_EQ(EngineReceives(s, c.forwarded.size()), c.forwarded);
    }

    helper::Error err = Await(result);
    EXPECT_EQ(err.message(), "read escape sequence");
    EXPECT_EQ(err.kind(), helper::Error::Kind::kDetach);
    EXPECT_EQ(AttrsNow(s->pty->slave()), Attrs(s->before));
    EXPECT_TRUE(EngineIdle(s)) << "the engine got a byte or an end of input";
    // Restoring closed the login's input: its descriptor no longer reads
    // from the terminal.
    EXPECT_FALSE(::isatty(s->in_fd));
  }
}

TEST(PumpTerminalTest, KeysReachTheExecAndTheOutputsEndRestores) {
  TerminalSession* s = NewTerminalSession();
  ASSERT_TRUE(s->pty);
  std::future<helper::Error> result = StartStream(&s->pump);
  EchoThroughOutput(s, "ready");

  // ctrl-p then another key: both go out, in order.
  ASSERT_FALSE(s->pty->Type(kP));
  EXPECT_EQ(s->input->NextRead(), 1);
  ASSERT_FALSE(s->pty->Type("x"));
  EXPECT_EQ(EngineReceives(s, 2), kP + "x");
  // ctrl-p twice in one read: the first goes out; the second may begin the
  // sequence and waits for the next key.
  ASSERT_FALSE(s->pty->Type(kP + kP));
  EXPECT_EQ(EngineReceives(s, 1), kP);
  ASSERT_FALSE(s->pty->Type("y"));
  EXPECT_EQ(EngineReceives(s, 2), kP + "y");
  // ctrl-c is a byte for the exec in raw mode.
  ASSERT_FALSE(s->pty->Type("\x03"));
  EXPECT_EQ(EngineReceives(s, 1), "\x03");

  EchoThroughOutput(s, "bye\r\n");
  ASSERT_EQ(::shutdown(s->engine, SHUT_WR), 0);  // the shell exits
  EXPECT_FALSE(Await(result));
  EXPECT_EQ(AttrsNow(s->pty->slave()), Attrs(s->before));
}

// An engine that detached on keys of its own ends the output with its notice
// and closes the stream: that is a detach, and the notice stays off the
// terminal. The same words with more output after them were the session's.
TEST(PumpTerminalTest, EngineDetachNoticeEndsAsADetachOffTheTerminal) {
  TerminalSession* s = NewTerminalSession();
  ASSERT_TRUE(s->pty);
  std::future<helper::Error> result = StartStream(&s->pump);
  EchoThroughOutput(s, "ready");
  ASSERT_FALSE(helper::WriteAll(s->engine, "$ " + kEngineNotice));
  ASSERT_FALSE(helper::WriteAll(s->engine, "more"));
  EXPECT_EQ(s->pty->ReadOutput("more", kPatience), "$ " + kEngineNotice + "more");

  ASSERT_FALSE(helper::WriteAll(s->engine, kEngineNotice));
  ASSERT_EQ(::shutdown(s->engine, SHUT_WR), 0);
  helper::Error err = Await(result);
  EXPECT_EQ(err.kind(), helper::Error::Kind::kDetach) << err.message();
  // The pump has returned: whatever it wrote is in the terminal already.
  EXPECT_EQ(s->pty->ReadOutput("\n", std::chrono::milliseconds(200)), "");
  EXPECT_EQ(AttrsNow(s->pty->slave()), Attrs(s->before));
}

// Output in bulk that comes in pieces, the notice last, is gathered into
// fewer reads: the terminal gets every byte, and the notice still ends the
// session as a detach.
TEST(PumpTerminalTest, BulkOutputGatheredWholeBeforeTheNotice) {
  TerminalSession* s = NewTerminalSession();
  ASSERT_TRUE(s->pty);
  std::future<helper::Error> result = StartStream(&s->pump);
  EchoThroughOutput(s, "ready");
  std::string bulk;
  for (int i = 0; bulk.size() < 20000; ++i) bulk += std::to_string(i) + ' ';
  for (size_t at = 0; at < bulk.size(); at += 5000) {
    ASSERT_FALSE(helper::WriteAll(s->engine, bulk.substr(at, 5000)));
    std::this_thread::sleep_for(100us);
  }
  ASSERT_FALSE(helper::WriteAll(s->engine, kEngineNotice));
  ASSERT_EQ(::shutdown(s->engine, SHUT_WR), 0);
  EXPECT_EQ(s->pty->ReadOutput(bulk.substr(bulk.size() - 12), kPatience), bulk);
  helper::Error err = Await(result);
  EXPECT_EQ(err.kind(), helper::Error::Kind::kDetach) << err.message();
  EXPECT_EQ(s->pty->ReadOutput("\n", std::chrono::milliseconds(200)), "");
}

TEST(PumpTerminalTest, RawModeFailureStartsNothing) {
  TerminalSession* s = NewTerminalSession();
  ASSERT_TRUE(s->pty);
  // The input was a terminal when the stream was made and is not any more.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_GE(::dup2(pipe_fds[0], s->in_fd), 0);

  std::future<helper::Error> result = StartStream(&s->pump);
  helper::Error err = Await(result);
  const std::string prefix =
      "unable to setup input stream: unable to set IO streams as raw terminal: ";
  EXPECT_EQ(err.message().substr(0, prefix.size()), prefix) << err.message();
  EXPECT_GT(err.message().size(), prefix.size()) << "the cause is missing";
  EXPECT_EQ(s->pump.InputStream, s->input.get()) << "no detach filter";
  EXPECT_TRUE(EngineIdle(s)) << "a relay started";
}

// Non-terminal sessions: no raw mode, no filter, multiplexed output.
TEST(PumpPlainTest, InputEndHalfClosesAndTheOutputDecides) {
  struct Case {
    std::string name;
    std::vector<std::string> typed;  // one read each
    std::string frames;              // sent once the input has ended
    std::string result;
    std::string out, err;
  };
  const Case cases[] = {
      {"detach keys are plain bytes",
       {kP, kQ, "\x03"},
       Frame(1, "out") + Frame(2, "err") + Frame(7, "x") + Frame(1, "late"),
       "Unrecognized input header: 7",
       "out",
       "err"},
      {"empty input", {}, Frame(2, "e1") + Frame(0, "o1") + Frame(1, "o2"), "", "o1o2", "e1"},
      {"engine error",
       {"ls\n"},
       Frame(1, "partial") + Frame(3, "exec died"),
       "error from daemon in stream: exec died",
       "partial",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session* s = NewSession();
    helper::Fd typing[2];  // [0] the pump's input, [1] the keyboard
    ASSERT_NO_FATAL_FAILURE(testsupport::OpenEnds(testsupport::End::kPipe, true, typing));
    auto* pipe_input = new PipeInput(typing[0].release());
    auto* input = new ReadReporter(*pipe_input);
    auto* out = new StringWriter;
    auto* err = new StringWriter;
    s->pump.InputStream = input;
    s->pump.OutputStream = out;
    s->pump.ErrorStream = err;
    s->pump.DetachKeys = "ctrl-p,ctrl-q";

    std::future<helper::Error> result = StartStream(&s->pump);
    std::string sent;
    for (const std::string& t : c.typed) {
      ASSERT_FALSE(helper::WriteAll(typing[1].get(), t));
      EXPECT_EQ(input->NextRead(), static_cast<long>(t.size()));
      sent += t;
    }
    typing[1].reset();
    EXPECT_EQ(EngineReceives(s, sent.size()), sent);
    EXPECT_TRUE(EngineAtEnd(s)) << "the input's end did not half-close the connection";
    // The input is over, but the pump goes on until the output ends.
    ASSERT_FALSE(helper::WriteAll(s->engine, c.frames));
    ::shutdown(s->engine, SHUT_WR);

    EXPECT_EQ(Await(result).message(), c.result);
    EXPECT_EQ(out->text, c.out);
    EXPECT_EQ(err->text, c.err);
  }
}

TEST(PumpPlainTest, WithoutOutputTheInputsEndEndsThePump) {
  Session* s = NewSession();
  std::future<helper::Error> result = StartStream(&s->pump);
  EXPECT_TRUE(EngineAtEnd(s));
  EXPECT_FALSE(Await(result));
}

// The pump's log records, checked in a child process of its own so that the
// log can be set up before any thread exists.
TEST(PumpLogDeathTest, Records) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child is started afresh for this test; the file is named after the
  // test process, the child's parent.
  auto log_path = [](pid_t test_process) {
    return testing::TempDir() + "yv-hijack-log-" + std::to_string(test_process) + ".json";
  };

  auto child = [&] {
    const std::string path = log_path(::getppid());
    helper::InitLog(path, static_cast<int8_t>(helper::Level::kDebug));

    // Bad detach keys: a warning, and the default applies.
    TerminalSession* t = NewTerminalSession("ctrl-a,,x");
    RestoreFunc restore;
    if (helper::Error e = t->pump.setupInput(&restore)) {
      std::cerr << "setupInput: " << e.message() << "\n";
      std::_Exit(2);
    }
    restore();

    // A failing input, a failing half-close and an unknown frame type.
    Session* s = NewSession();
    s->conn->close_write_error = helper::Error("no half-close here");
    auto* pipe_input = new PipeInput(-1);  // every read fails
    auto* out = new StringWriter;
    s->pump.InputStream = pipe_input;
    s->pump.OutputStream = out;
    std::future<helper::Error> result = StartStream(&s->pump);
    std::string frame = Frame(9, "");
    (void)helper::WriteAll(s->engine, frame);
    (void)Await(result);

    struct Want {
      std::string message, level, error;
    };
    const Want wants[] = {
        {"Error receive escape key", "warn", "Unknown character: ''"},
        {"End of stdout", "debug", ""},
        {"Receive stdout", "error", "Unrecognized input header: 9"},
        {"End of stdin", "debug", ""},
        {"Send stdin", "debug", "read: Bad file descriptor"},
        {"Unable to send EOF", "debug", "no half-close here"},
    };
    // The input relay may still be logging after Stream returned.
    std::string missing;
    for (auto deadline = std::chrono::steady_clock::now() + kPatience;;) {
      std::ifstream in(path);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      missing.clear();
      for (const Want& w : wants) {
        bool found = false;
        for (const std::string& line : lines) {
          if (line.find("\"message\":\"" + w.message + "\"") == std::string::npos) continue;
          found =
              line.find("\"level\":\"" + w.level + "\"") != std::string::npos &&
              (w.error.empty() ? line.find("\"error\"") == std::string::npos
                               : line.find("\"error\":\"" + w.error + "\"") != std::string::npos);
          if (found) break;
        }
        if (!found) missing += "\n  " + w.level + " " + w.message + " " + w.error;
      }
      if (missing.empty() || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    if (!missing.empty()) {
      std::ifstream in(path);
      std::cerr << "missing records:" << missing << "\nlog:\n" << testsupport::TailOfFile(path);
      std::_Exit(1);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
  ::unlink(log_path(::getpid()).c_str());
}

}  // namespace
}  // namespace docker
