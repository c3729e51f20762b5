// A scripted stand-in for the Docker engine: an HTTP/1.1 server on a Unix
// socket in a fresh temporary directory (or on a loopback TCP port, for
// the tcp:// forms of the address), serving each connection on a
// thread of its own. It records every request and answers each with the
// next queued reply, else with the handler's reply. A request it has no
// reply for fails the running test and gets a 500.
//
// Usage:
//   testsupport::FakeEngine fake;
//   fake.Push(testsupport::FakeReply::Json(201, R"({"Id":"c1"})"));
//   fake.Push(testsupport::FakeReply::Raw("HTTP/1.1 500 Oops\r\n\r\nbody"));  // then closes
//   engine::ClientConfig config;
//   config.host = fake.Host();
//   ... run the client ...
//   EXPECT_EQ(fake.Requests()[0].target, "/v1.41/containers/create?name=x");
//
// Upgrades: a reply made with FakeReply::Upgrade (or any reply with
// Then::kHijack) hands the connection to the test after it is sent:
//   fake.Push(testsupport::FakeReply::Upgrade("early output"));
//   ... client attaches ...
//   std::unique_ptr<testsupport::FakeConn> conn = fake.TakeHijacked();
//   conn->Write("more output"); conn->ReadAll();  // the client's input, to its half-close
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

/// One request as the fake engine received it.
struct FakeRequest {
  std::string method;
  std::string target;                                        // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

  /// The value of the first header called name (any case); "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  /// The target without its query.
  std::string Path() const;
  /// The decoded value of the query parameter key ("+" and %XX); "" when absent.
  std::string Query(std::string_view key) const;
};

/// What the fake engine sends for one request.
struct FakeReply {
  /// What happens to the connection after the reply: serve the next
  /// request, close it, or hand it to the test (TakeHijacked).
  enum class Then { kKeepAlive, kClose, kHijack };

  int status = 200;
  std::string reason;  // empty: the usual phrase for status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // sent with Content-Length ...
  std::vector<std::string> chunks;  // ... unless chunks is not empty: chunked, one chunk each
  std::string raw;                  // not empty: sent verbatim instead of all the above
  Then then = Then::kKeepAlive;

  /// status with a JSON body and Content-Type application/json.
  static FakeReply Json(int status, std::string body);
  /// bytes exactly as given, in one write; then closes unless told otherwise.
  static FakeReply Raw(std::string bytes, Then then = Then::kClose);
  /// "HTTP/1.1 101 UPGRADED" with the engine's upgrade headers, followed
  /// in the same write by same_packet; then the connection goes to the test.
  static FakeReply Upgrade(std::string same_packet = "");
};

/// An upgraded connection, driven by the test. Closes with the object.
class FakeConn {
 public:
  /// Takes fd; pending holds bytes the client sent after its request.
  FakeConn(int fd, std::string pending);
  ~FakeConn();
  FakeConn(const FakeConn&) = delete;
  FakeConn& operator=(const FakeConn&) = delete;

  /// Writes all of bytes; false on an error.
  bool Write(std::string_view bytes);
  /// Reads until the client's end of stream (its half-close or close).
  std::string ReadAll();
  /// Reads until at least n bytes arrived in all, or the end of stream.
  std::string ReadAtLeast(size_t n);
  /// Ends the sending half: the client reads the end of the stream.
  void CloseWrite();

 private:
  int fd_;
  std::string pending_;
};

class FakeEngine {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  enum class Listen { kUnix, kTcpLoopback };

  /// Starts listening at once (kTcpLoopback: 127.0.0.1, a free port); a
  /// failure to set up fails the running test.
  explicit FakeEngine(Listen where = Listen::kUnix);
  /// Stops serving, ends every open connection and removes the directory.
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  /// "unix://<dir>/docker.sock" or "tcp://127.0.0.1:<port>", for ClientConfig::host.
  const std::string& Host() const { return host_; }
  /// The Unix socket's file name; empty on TCP.
  const std::string& SocketPath() const { return socket_path_; }

  /// Queues a reply; queued replies answer requests in order.
  void Push(FakeReply reply);
  /// Answers the requests that find the queue empty. Runs on a server
  /// thread, possibly on several at once.
  void SetHandler(Handler handler);

  /// Every request so far, in the order they were read.
  std::vector<FakeRequest> Requests() const;
  /// Connections accepted so far.
  int Connections() const;
  /// The next connection handed over by a kHijack reply; waits up to ten
  /// seconds and fails the running test with nullptr after that.
  std::unique_ptr<FakeConn> TakeHijacked();

 private:
  void AcceptLoop();
  void Serve(int fd, int number);
  // Reads one request and answers it; false at the end of the connection.
  bool ServeOne(int fd, int number, std::string* buf, FakeReply::Then* then);
  FakeReply ReplyFor(const FakeRequest& request);

  std::string dir_;
  std::string socket_path_;
  std::string host_;
  int listen_fd_ = -1;
  std::thread acceptor_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable hijacked_ready_;
  bool stopping_ = false;
  int connections_ = 0;
  std::vector<int> open_fds_;  // connections being served, shut down on stop
  std::vector<std::thread> servers_;
  std::deque<FakeReply> queue_;
  Handler handler_;
  std::vector<FakeRequest> requests_;
  std::deque<std::unique_ptr<FakeConn>> hijacked_;
};

}  // namespace testsupport
