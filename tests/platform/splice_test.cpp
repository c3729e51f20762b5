#include "platform/splice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "helper/fd.h"
#include "support/ends.h"

namespace platform {
namespace {

using testsupport::End;
using testsupport::Name;

std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23 + (i / 4099) % 3);
  return s;
}

TEST(SpliceCopyTest, EveryByteToTheEndOfTheInput) {
  const size_t sizes[] = {0, 1, 32767, 32768, 32769, 65535, 65536, 65537, (1 << 20) + 7};
  for (End from : {End::kPipe, End::kSocket, End::kFile}) {
    for (End to : {End::kSocket, End::kPipe}) {
      for (size_t n : sizes) {
        const std::string what = std::string(Name(from)) + " to " + Name(to) + ", " +
                                 std::to_string(n) + " bytes";
        helper::Fd in[2], out[2];
        testsupport::OpenEnds(from, true, in);
        testsupport::OpenEnds(to, false, out);
        const std::string data = Pattern(n);
        std::thread feeder;
        if (from == End::kFile) {
          ASSERT_FALSE(helper::WriteAll(in[1].get(), data));
          in[1].reset();
        } else {
          feeder = std::thread([&] {
            (void)helper::WriteAll(in[1].get(), data);
            // The input ends: a pipe's writer closes, a socket's shuts down.
            if (from == End::kSocket) ::shutdown(in[1].get(), SHUT_WR);
            else in[1].reset();
          });
        }
        std::future<std::string> got = std::async(
            std::launch::async, [fd = out[1].get()] { return testsupport::ReadToEnd(fd); });
        FdReader src(in[0].get());
        FdWriter dst(out[0].get());
        bool spliced = false;
        IoResult r = SpliceCopy(dst, src, &spliced);
        if (feeder.joinable()) feeder.join();
        if (to == End::kSocket) ::shutdown(out[0].get(), SHUT_WR);
        else out[0].reset();
        EXPECT_FALSE(r.err) << what << ": " << r.err.message();
        EXPECT_EQ(r.n, n) << what;
        EXPECT_TRUE(got.get() == data) << what;
        EXPECT_EQ(spliced, n > 0) << what;
      }
    }
  }
}

// A reader that hands out some bytes from memory before its descriptor's,
// as the attach connection does with what came along with its answer.
class PrefixReader : public Reader {
 public:
  PrefixReader(std::string prefix, int fd) : prefix_(std::move(prefix)), fd_(fd) {}
  IoResult Read(char* buf, size_t len) override {
    if (prefix_.empty()) return fd_.Read(buf, len);
    const size_t n = std::min(len, prefix_.size());
    prefix_.copy(buf, n);
    prefix_.erase(0, n);
    return {n, {}};
  }
  int SpliceFd() const override { return fd_.fd(); }
  size_t Buffered() const override { return prefix_.size(); }

 private:
  std::string prefix_;
  FdReader fd_;
};

TEST(SpliceCopyTest, BytesHeldInMemoryGoFirst) {
  for (size_t held : {size_t{1}, size_t{32768}, size_t{70000}}) {
    helper::Fd in[2], out[2];
    testsupport::OpenEnds(End::kSocket, true, in);
    testsupport::OpenEnds(End::kPipe, false, out);
    const std::string data = Pattern(held + 100000);
    std::thread feeder([&] {
      (void)helper::WriteAll(in[1].get(), data.substr(held));
      ::shutdown(in[1].get(), SHUT_WR);
    });
    std::future<std::string> got =
        std::async(std::launch::async, [fd = out[1].get()] { return testsupport::ReadToEnd(fd); });
    PrefixReader src(data.substr(0, held), in[0].get());
    FdWriter dst(out[0].get());
    IoResult r = SpliceCopy(dst, src);
    feeder.join();
    out[0].reset();
    EXPECT_FALSE(r.err) << held << ": " << r.err.message();
    EXPECT_EQ(r.n, data.size()) << held;
    EXPECT_TRUE(got.get() == data) << held;
  }
}

// One choice for every relay: a source on a descriptor and a destination on
// one; null destinations and those that look at the bytes do not count.
TEST(CanSpliceTest, SourceAndOneDestinationOnDescriptors) {
  struct Looking : Writer {
    IoResult Write(const char*, size_t len) override { return {len, {}}; }
  } looking;
  struct NoFd : Reader {
    IoResult Read(char*, size_t) override { return {}; }
  } no_fd;
  FdReader fd_src(0);
  FdWriter fd_dst(1);
  EXPECT_TRUE(CanSplice(fd_src, {&fd_dst}));
  EXPECT_TRUE(CanSplice(fd_src, {nullptr, &fd_dst}));
  EXPECT_TRUE(CanSplice(fd_src, {&looking, &fd_dst}));
  EXPECT_FALSE(CanSplice(fd_src, {&looking}));
  EXPECT_FALSE(CanSplice(fd_src, {nullptr, nullptr}));
  EXPECT_FALSE(CanSplice(no_fd, {&fd_dst}));
}

TEST(SpliceCopyTest, GoneReaderIsAnErrorAndNoSignal) {
  // The engine closed the connection while input was still coming: as a
  // send with MSG_NOSIGNAL, the default SIGPIPE action must not end us.
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  helper::Fd in[2], out[2];
  testsupport::OpenEnds(End::kPipe, true, in);
  testsupport::OpenEnds(End::kSocket, false, out);
  out[1].reset();
  std::thread feeder([&] {
    // Its own write may meet the closed pipe below: not the relay's signal.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    (void)helper::WriteAll(in[1].get(), Pattern(100000));
    in[1].reset();
  });
  FdReader src(in[0].get());
  FdWriter dst(out[0].get());
  IoResult r = SpliceCopy(dst, src);
  EXPECT_EQ(r.err.message(), "write: Broken pipe");
  in[0].reset();  // the feeder may be blocked on a full pipe
  feeder.join();
  sigset_t pending, mask;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE waits to be delivered";
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE)) << "the signal mask was not put back";
  ::sigaction(SIGPIPE, &old, nullptr);
}

// Hands out scripted bytes; its descriptor is one splice(2) refuses.
class RefusedSource : public Reader {
 public:
  RefusedSource(int fd, std::string bytes) : fd_(fd), bytes_(std::move(bytes)) {}
  IoResult Read(char* buf, size_t len) override {
    if (bytes_.empty()) return {0, helper::Error::Eof()};
    size_t n = std::min(len, bytes_.size());
    bytes_.copy(buf, n);
    bytes_.erase(0, n);
    return {n, {}};
  }
  int SpliceFd() const override { return fd_; }

 private:
  int fd_;
  std::string bytes_;
};

// A relay stalled on its destination (the engine not reading) must not
// hold up the writer of its source pipe: sshd writes the user's input
// non-blocking and goes on to read what comes back, so a write of its that
// blocked would stall the session for good.
TEST(SpliceCopyTest, StalledDestinationNeverBlocksTheSourcesWriter) {
  helper::Fd in[2], out[2];
  testsupport::OpenEnds(End::kPipe, true, in);
  testsupport::OpenEnds(End::kSocket, false, out);
  ASSERT_EQ(::fcntl(in[1].get(), F_SETFL, O_NONBLOCK), 0);
  std::future<IoResult> relay = std::async(std::launch::async, [&] {
    FdReader src(in[0].get());
    FdWriter dst(out[0].get());
    return SpliceCopy(dst, src);
  });
  // Nobody reads out[1]: the relay soon waits on a full socket, and the
  // writer's pipe fills behind it. Each write must come back at once,
  // with bytes or EAGAIN.
  const std::string chunk(65536, 'x');
  for (int i = 0; i < 200; ++i) {
    std::future<ssize_t> put = std::async(std::launch::async, [&] {
      return ::write(in[1].get(), chunk.data(), chunk.size());
    });
    if (put.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "write " << i << " to the source pipe blocked";
      out[1].reset();  // frees the relay, and with it the writer
      put.wait();
      break;
    }
    const ssize_t n = put.get();
    ASSERT_TRUE(n > 0 || errno == EAGAIN) << std::strerror(errno);
  }
  in[1].reset();
  out[1].reset();
  relay.wait();
}

TEST(SpliceCopyTest, SourceThatSpliceRefusesIsCopied) {
  // An unconnected stream socket: splice(2) says EINVAL.
  helper::Fd unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  helper::Fd out[2];
  testsupport::OpenEnds(End::kPipe, false, out);
  const std::string data = Pattern(70000);
  RefusedSource src(unconnected.get(), data);
  FdWriter dst(out[0].get());
  std::future<std::string> got =
      std::async(std::launch::async, [fd = out[1].get()] { return testsupport::ReadToEnd(fd); });
  bool spliced = true;
  IoResult r = SpliceCopy(dst, src, &spliced);
  out[0].reset();
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, data.size());
  EXPECT_TRUE(got.get() == data);
  EXPECT_FALSE(spliced);
}

}  // namespace
}  // namespace platform
