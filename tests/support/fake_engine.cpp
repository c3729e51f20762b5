/*
 * Runs a small HTTP/1.1 server inside the test program, on a Unix socket or a loopback TCP port,
 * and answers with replies the test has scripted. One thread accepts connections and gives each
 * its own thread, which reads a request, records it, and replies from the queue first, then from
 * the handler. A request that neither covers fails the test and gets a 500. After each reply the
 * connection is kept, closed, or passed to the test as a FakeConn. The queue, handler, records and
 * descriptor lists are shared between threads and used under mu_, and the destructor stops the
 * acceptor before the connection threads.
 */
#include "support/fake_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace testsupport {
namespace {

// The sizes are compared first because a view need not end in a NUL, and because a prefix alone
// must not match.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a client that has gone into an error; otherwise SIGPIPE would
    // end the whole test program.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends what one read brings; false at the end of the stream or an error.
bool ReadMore(int fd, std::string* buf) {
  char chunk[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf->append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Decodes one key or value of a query: "a%2Fb+c" becomes "a/b c". A '%' without two characters
// after it is copied as it stands.
std::string Decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      std::string hex(s.substr(i + 1, 2));
      out.push_back(static_cast<char>(std::strtol(hex.c_str(), nullptr, 16)));
      // Passes the two digits; the loop's own step passes the '%'.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

const char* Phrase(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

bool HasField(const FakeReply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers) {
    if (EqualsIgnoreCase(key, name)) return true;
  }
  return false;
}

// Raw bytes go out untouched and every other field but then is ignored. Otherwise chunks win over
// body, and a framing field is added only where the test has not set its own, so a test can state
// a length of its choosing.
std::string Serialize(const FakeReply& reply) {
  if (!reply.raw.empty()) return reply.raw;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    (reply.reason.empty() ? Phrase(reply.status) : reply.reason) + "\r\n";
  for (const auto& [key, value] : reply.headers) out += key + ": " + value + "\r\n";
  const bool no_body = reply.status < 200 || reply.status == 204 || reply.status == 304;
  if (!reply.chunks.empty()) {
    if (!HasField(reply, "Transfer-Encoding")) out += "Transfer-Encoding: chunked\r\n";
  } else if (!no_body && !HasField(reply, "Content-Length")) {
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  if (reply.then == FakeReply::Then::kClose && !HasField(reply, "Connection")) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  if (!reply.chunks.empty()) {
    char size[32];
    for (const std::string& chunk : reply.chunks) {
      // The size line is hexadecimal: a chunk of 26 bytes starts with "1a". An empty chunk would
      // read as the end of the body.
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      out += size + chunk + "\r\n";
    }
    out += "0\r\n\r\n";
  } else {
    out += reply.body;
  }
  return out;
}

// Parses the head (request line and fields, without the blank line).
bool ParseHead(std::string_view head, FakeRequest* req) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // The target lies between the first and the last space: in "GET /x HTTP/1.1" these are at 3 and
  // 6, which leaves the 2 characters from 4. With a single space both searches find the same one,
  // and the head is refused.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req->method = std::string(line.substr(0, sp1));
  req->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  // eol is the end of the line just handled. The last line has no CRLF after it, so eol becomes
  // npos there, substr takes the rest, and the loop ends.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view field = head.substr(0, eol);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    req->headers.emplace_back(std::string(field.substr(0, colon)), Trim(field.substr(colon + 1)));
  }
  return true;
}

}  // namespace

// ---- FakeRequest

std::string FakeRequest::Header(std::string_view name) const {
  // The first field of that name wins. An absent field and an empty one both give an empty string;
  // HasHeader tells them apart.
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

bool FakeRequest::HasHeader(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return true;
  }
  return false;
}

std::string FakeRequest::Path() const { return target.substr(0, target.find('?')); }

std::string FakeRequest::Query(std::string_view key) const {
  size_t q = target.find('?');
  if (q == std::string::npos) return {};
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    // Without a '=', substr(0, npos) makes the whole pair the key, and its value is empty, the
    // same result as for a missing key.
    if (Decode(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : Decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

// ---- FakeReply

FakeReply FakeReply::Json(int status, std::string body) {
  FakeReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.body = std::move(body);
  return reply;
}

// Nothing is read back out of the bytes, so then alone decides what happens to the connection
// after them.
FakeReply FakeReply::Raw(std::string bytes, Then then) {
  FakeReply reply;
  reply.raw = std::move(bytes);
  reply.then = then;
  return reply;
}

FakeReply FakeReply::Upgrade(std::string same_packet) {
  // same_packet is joined to the head so that both go out in one buffer, and a client may receive
  // stream bytes in the read that brings the end of the head.
  return Raw(
      "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
      "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n" +
          same_packet,
      Then::kHijack);
}

// ---- FakeConn

FakeConn::FakeConn(int fd, std::string pending) : fd_(fd), pending_(std::move(pending)) {}

// The connection owns its descriptor from the moment Serve hands it over.
FakeConn::~FakeConn() { ::close(fd_); }

bool FakeConn::Write(std::string_view bytes) { return SendAll(fd_, bytes); }

std::string FakeConn::ReadAll() {
  // Bytes that arrived behind the upgrade request were already read by Serve, so they come before
  // anything still in the socket.
  std::string out = std::move(pending_);
  pending_.clear();
  // Blocks until the client closes its sending side or the read fails.
  while (ReadMore(fd_, &out)) {
  }
  return out;
}

std::string FakeConn::ReadAtLeast(size_t n) {
  std::string out = std::move(pending_);
  pending_.clear();
  // May return more than n, since one read takes whatever is there up to 16 KiB, or less when the
  // stream ends first.
  while (out.size() < n && ReadMore(fd_, &out)) {
  }
  return out;
}

// Closes one direction only: the client sees the end of the stream, while its own bytes can still
// be read here.
void FakeConn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

// ---- FakeEngine

FakeEngine::FakeEngine(Listen where) {
  if (where == Listen::kTcpLoopback) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one; getsockname then fetches it for host_.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) < 0 ||
        ::listen(listen_fd_, 64) < 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
      ADD_FAILURE() << "fake engine: cannot listen on 127.0.0.1: " << std::strerror(errno);
      return;
    }
    host_ = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  } else {
    char tmpl[] = "/tmp/yv-fake-engine.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "fake engine: mkdtemp: " << std::strerror(errno);
      return;
    }
    dir_ = tmpl;
    socket_path_ = dir_ + "/docker.sock";
    host_ = "unix://" + socket_path_;
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::listen(listen_fd_, 64) < 0) {
      ADD_FAILURE() << "fake engine: cannot listen on " << socket_path_ << ": "
                    << std::strerror(errno);
      return;
    }
  }
  // Started last, when the socket is listening and the members are set. After an early return no
  // thread exists, hence the joinable check in the destructor.
  acceptor_ = std::thread(&FakeEngine::AcceptLoop, this);
}

FakeEngine::~FakeEngine() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the shutdown, so that the acceptor, once woken, takes the failed accept as the
    // end and not as an error.
    stopping_ = true;
  }
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  // After this join no thread can add to open_fds_ or servers_, so the lists taken below are
  // complete.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> servers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);  // wakes their reads
    // Swapped out so that the joins run without mu_, which each Serve needs in order to finish.
    servers.swap(servers_);
  }
  for (std::thread& t : servers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  // Closes upgraded connections that the test never took.
  hijacked_.clear();
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

void FakeEngine::Push(FakeReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(reply));
}

void FakeEngine::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

std::vector<FakeRequest> FakeEngine::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int FakeEngine::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

std::unique_ptr<FakeConn> FakeEngine::TakeHijacked() {
  std::unique_lock<std::mutex> lock(mu_);
  // The client can see the 101 before Serve has queued the connection, so this waits, but not
  // forever if no upgrade comes.
  if (!hijacked_ready_.wait_for(lock, std::chrono::seconds(10),
                                [this] { return !hijacked_.empty(); })) {
    ADD_FAILURE() << "fake engine: no upgraded connection";
    return nullptr;
  }
  std::unique_ptr<FakeConn> conn = std::move(hijacked_.front());
  hijacked_.pop_front();
  return conn;
}

void FakeEngine::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> lock(mu_);
    // Checked before fd, because the destructor's shutdown makes accept fail too.
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      ADD_FAILURE() << "fake engine: accept: " << std::strerror(errno);
      return;
    }
    // Listed under the same lock as the stopping_ check, so the destructor finds every connection
    // it has to wake.
    open_fds_.push_back(fd);
    servers_.emplace_back(&FakeEngine::Serve, this, fd, ++connections_);
  }
}

FakeReply FakeEngine::ReplyFor(const FakeRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before any reply is sent, so a client that has its answer can count on the request
    // being in Requests().
    requests_.push_back(request);
    if (!queue_.empty()) {
      FakeReply reply = std::move(queue_.front());
      queue_.pop_front();
      return reply;
    }
    // Copied so that it runs without mu_: a handler may then call Push or Requests without a
    // deadlock. Several connections can be in it at once.
    handler = handler_;
  }
  if (handler) return handler(request);
  ADD_FAILURE() << "fake engine: unexpected request " << request.method << " " << request.target;
  return FakeReply::Json(500, R"({"message":"fake engine: unexpected request"})");
}

// False means the connection ended before a whole reply was sent; then is left at kKeepAlive,
// which makes Serve close the descriptor.
bool FakeEngine::ServeOne(int fd, int number, std::string* buf, FakeReply::Then* then) {
  size_t head_end;
  while ((head_end = buf->find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(fd, buf)) return false;
  }
  FakeRequest request;
  request.connection = number;
  if (!ParseHead(std::string_view(*buf).substr(0, head_end), &request)) {
    ADD_FAILURE() << "fake engine: malformed request head: " << buf->substr(0, head_end);
    return false;
  }
  buf->erase(0, head_end + 4);
  if (request.HasHeader("Transfer-Encoding")) {
    ADD_FAILURE() << "fake engine: chunked request bodies are not supported";
    return false;
  }
  // Without the field this parses an empty string and gives 0, so no body is awaited.
  size_t length = std::strtoul(request.Header("Content-Length").c_str(), nullptr, 10);
  while (buf->size() < length) {
    if (!ReadMore(fd, buf)) return false;
  }
  request.body = buf->substr(0, length);
  // What remains is the start of the next request, or the first stream bytes after an upgrade.
  buf->erase(0, length);

  FakeReply reply = ReplyFor(request);
  if (!SendAll(fd, Serialize(reply))) return false;
  *then = reply.then;
  return true;
}

void FakeEngine::Serve(int fd, int number) {
  std::string buf;  // bytes read past the last request
  FakeReply::Then then = FakeReply::Then::kKeepAlive;
  while (then == FakeReply::Then::kKeepAlive && ServeOne(fd, number, &buf, &then)) {
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Removed under the same lock as the close, since the destructor could otherwise shut down a
  // number already reused. A hijacked connection leaves the list too, and from then on FakeConn
  // closes it.
  std::erase(open_fds_, fd);
  if (then == FakeReply::Then::kHijack) {
    hijacked_.push_back(std::make_unique<FakeConn>(fd, std::move(buf)));
    hijacked_ready_.notify_all();
  } else {
    ::close(fd);
  }
}

}  // namespace testsupport
