#include "engine/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "engine/openssl_loader.h"
#include "helper/fd.h"

namespace engine {
namespace {

// The keep-alive probe interval of TCP connections, in seconds.
constexpr int kKeepAliveSeconds = 30;

// ---- A socket BIO that writes with MSG_NOSIGNAL. OpenSSL's own socket BIO
// uses write(2), which raises SIGPIPE when the engine has gone away.

struct SocketBioState {
  int fd;
  bool eof = false;
};

bool Retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int SocketBioWrite(BIO* bio, const char* in, int len) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(state->fd, in, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && Retryable(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int SocketBioRead(BIO* bio, char* out, int len) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::read(state->fd, out, static_cast<size_t>(len));
  if (n == 0) state->eof = true;
  if (n < 0 && Retryable(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long SocketBioCtrl(BIO* bio, int cmd, long num, void* ptr) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      // Lets SSL_OP_IGNORE_UNEXPECTED_EOF turn a bare TCP close into an end.
      return state != nullptr && state->eof ? 1 : 0;
    default:
      return 0;
  }
}

int SocketBioDestroy(BIO* bio) {
  delete static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  // Built once and kept for the life of the process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "engine socket");
    BIO_meth_set_write(m, SocketBioWrite);
    BIO_meth_set_read(m, SocketBioRead);
    BIO_meth_set_ctrl(m, SocketBioCtrl);
    BIO_meth_set_destroy(m, SocketBioDestroy);
    return m;
  }();
  return method;
}

// The oldest error of this thread's OpenSSL queue, as text; the queue is emptied.
std::string OpenSslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Waits until fd is ready for events (or in error, which the next call
// reports); false when timeout (zero: none) passed first.
bool WaitFor(int fd, short events,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wait = -1;
    if (timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, wait);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call reports it
  }
}

helper::Error TimedOut(const char* what) {
  return helper::Error(std::string(what) + ": i/o timeout");
}

helper::Error SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return helper::Error::Errno("fcntl", errno);
  }
  return {};
}

// connect(2), given up after timeout (zero: none); the socket is left
// blocking. A Unix socket whose listener does not accept (its backlog is
// full) refuses a non-blocking connect with EAGAIN: tried again until then.
int ConnectWithin(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int err = 0;
  for (;;) {
    if (::connect(fd, addr, len) == 0) break;
    if (errno == EAGAIN) {
      if (timeout.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
        err = ETIMEDOUT;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
      err = errno;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (timeout.count() > 0 && left.count() <= 0) {
      err = ETIMEDOUT;
      break;
    }
    if (!WaitFor(fd, POLLOUT, timeout.count() > 0 ? left : timeout)) {
      err = ETIMEDOUT;
      break;
    }
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0) err = errno;
    break;
  }
  if (::fcntl(fd, F_SETFL, flags) < 0 && err == 0) err = errno;
  return err;
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

using helper::Fd;

// What one SSL_read_ex or SSL_write_ex left for its caller once the
// connection's lock is let go: the bytes it moved, OpenSSL's error code,
// errno as the call left it, and the error queue's text for SSL_ERROR_SSL.
struct [[nodiscard]] TlsStep {
  size_t n = 0;
  int result = SSL_ERROR_NONE;
  int saved_errno = 0;
  std::string ssl_error;
};

// Runs call(ssl, &n) under mu: one SSL object takes no two calls at once
// (the reader and the writer share it), and its error queue and errno are
// read before another thread's call can change them.
template <typename Call>
TlsStep LockedTlsCall(helper::Mutex& mu, SSL* ssl, Call call) {
  TlsStep step;
  helper::MutexLock lock(mu);
  ERR_clear_error();
  errno = 0;
  int ret = call(ssl, &step.n);
  step.saved_errno = errno;
  step.result = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, ret);
  if (step.result == SSL_ERROR_SSL) step.ssl_error = OpenSslErrorText();
  return step;
}

}  // namespace

helper::Error CannotConnect(const std::string& host) {
  return helper::Error("Cannot connect to the Docker daemon at " + host +
                       ". Is the docker daemon running?");
}

// ---- Conn

Conn::Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

Conn::~Conn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ::close(fd_);
}

bool Conn::Await(short events) const {
  // Also without a bound: a TLS socket is non-blocking, and a call that
  // could not go on would otherwise be retried at once, round and round,
  // for as long as the engine stays silent (an idle session).
  return WaitFor(fd_, events, silence_);
}

platform::IoResult Conn::Read(char* buf, size_t len) {
  if (ssl_ != nullptr) return TlsRead(buf, len);
  for (;;) {
    if (!Await(POLLIN)) return {0, TimedOut("read")};
    ssize_t n = ::read(fd_, buf, len);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, helper::Error::Eof()};
    if (errno != EINTR) return {0, helper::Error::Errno("read", errno)};
  }
}

platform::IoResult Conn::Write(const char* buf, size_t len) {
  if (ssl_ != nullptr) return TlsWrite(buf, len);
  bool timed_out = false;
  size_t done = 0;
  helper::Error err =
      helper::WriteAllWith({buf, len}, "write", &done, [&](const char* p, size_t n) -> ssize_t {
        if (!Await(POLLOUT)) {
          timed_out = true;
          errno = ETIMEDOUT;
          return -1;
        }
        return ::send(fd_, p, n, MSG_NOSIGNAL);
      });
  if (timed_out) err = TimedOut("write");
  return {done, err};
}

platform::IoResult Conn::TlsRead(char* buf, size_t len) {
  for (;;) {
    const TlsStep step = LockedTlsCall(
        mu_, ssl_, [&](SSL* ssl, size_t* n) { return SSL_read_ex(ssl, buf, len, n); });
    switch (step.result) {
      case SSL_ERROR_NONE:
        return {step.n, {}};
      case SSL_ERROR_ZERO_RETURN:
        return {0, helper::Error::Eof()};
      case SSL_ERROR_WANT_READ:
        if (!Await(POLLIN)) return {0, TimedOut("read")};
        continue;
      case SSL_ERROR_WANT_WRITE:
        if (!Await(POLLOUT)) return {0, TimedOut("read")};
        continue;
      case SSL_ERROR_SYSCALL:
        if (step.saved_errno == 0) return {0, helper::Error::Eof()};
        return {0, helper::Error::Errno("read", step.saved_errno)};
      default:
        return {0, helper::Error("read: " + step.ssl_error)};
    }
  }
}

platform::IoResult Conn::TlsWrite(const char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    const TlsStep step = LockedTlsCall(mu_, ssl_, [&](SSL* ssl, size_t* n) {
      return SSL_write_ex(ssl, buf + done, len - done, n);
    });
    switch (step.result) {
      case SSL_ERROR_NONE:
        done += step.n;
        continue;
      case SSL_ERROR_WANT_WRITE:
        if (!Await(POLLOUT)) return {done, TimedOut("write")};
        continue;
      case SSL_ERROR_WANT_READ:
        if (!Await(POLLIN)) return {done, TimedOut("write")};
        continue;
      case SSL_ERROR_SYSCALL:
        return {done,
                helper::Error::Errno("write", step.saved_errno != 0 ? step.saved_errno : EPIPE)};
      default:
        return {done, helper::Error("write: " + step.ssl_error)};
    }
  }
  return {done, {}};
}

helper::Error Conn::CloseWrite() {
  if (ssl_ != nullptr) {
    // close_notify is TLS's end of stream: the engine's TLS layer reports it
    // as EOF, while this side may go on reading until the engine's own end.
    for (;;) {
      int result;
      {
        helper::MutexLock lock(mu_);
        ERR_clear_error();
        int ret = SSL_shutdown(ssl_);
        if (ret >= 0) break;
        result = SSL_get_error(ssl_, ret);
        if (result != SSL_ERROR_WANT_WRITE) {
          // WANT_READ: our alert is out and OpenSSL waits for the engine's,
          // which the reader will see; that is all a half-close needs.
          if ((SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0 && result == SSL_ERROR_WANT_READ) {
            break;
          }
          return helper::Error("close_notify: " + OpenSslErrorText());
        }
      }
      WaitFor(fd_, POLLOUT);
    }
  }
  if (::shutdown(fd_, SHUT_WR) < 0) return helper::Error::Errno("shutdown", errno);
  return {};
}

bool Conn::Idle() const {
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return false;
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n == 0;
}

// ---- Dialer

Dialer::~Dialer() {
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

helper::Error Dialer::Create(const std::string& host, const std::string& cert_path,
                             std::unique_ptr<Dialer>* out) {
  std::unique_ptr<Dialer> dialer(new Dialer());
  dialer->host_ = host;
  if (helper::Error err = ParseHost(host, &dialer->endpoint_)) return err;

  if (!cert_path.empty()) {
    const std::string ca = cert_path + "/ca.pem";
    const std::string cert = cert_path + "/cert.pem";
    const std::string key = cert_path + "/key.pem";
    for (const std::string* file : {&ca, &cert, &key}) {
      if (::access(file->c_str(), R_OK) != 0) {
        return helper::Error::Errno("unable to read TLS file " + *file, errno);
      }
    }
    if (helper::Error err = LoadOpenSsl()) return err;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return helper::Error("unable to set up TLS: " + OpenSslErrorText());
    dialer->tls_ = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
      return helper::Error("unable to load CA certificate " + ca + ": " + OpenSslErrorText());
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
      return helper::Error("unable to load client certificate " + cert + ": " + OpenSslErrorText());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return helper::Error("unable to load client key " + key + ": " + OpenSslErrorText());
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      return helper::Error("client key " + key + " does not match " + cert + ": " +
                           OpenSslErrorText());
    }
  }
  *out = std::move(dialer);
  return {};
}

helper::Error Dialer::Dial(std::unique_ptr<Conn>* out, std::chrono::milliseconds timeout) const {
  int fd = -1;
  helper::Error err =
      endpoint_.kind == Endpoint::Kind::kUnix ? DialUnix(&fd, timeout) : DialTcp(&fd, timeout);
  if (err) return err;
  Fd owned(fd);
  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    if (helper::Error err = Handshake(fd, &ssl, timeout)) return err;
  }
  *out = std::make_unique<Conn>(owned.release(), ssl);
  return {};
}

helper::Error Dialer::DialUnix(int* out, std::chrono::milliseconds timeout) const {
  const std::string& path = endpoint_.path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return helper::Error("error during connect: socket path too long: " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return helper::Error::Errno("error during connect: socket", errno);
  int err = ConnectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr, timeout);
  if (err == EACCES || err == EPERM) {
    return helper::Error(
        "Got permission denied while trying to connect to the Docker daemon "
        "socket at " +
        host_ + ": connect " + path + ": " + std::strerror(err));
  }
  if (err != 0) return CannotConnect(host_);
  *out = fd.release();
  return {};
}

helper::Error Dialer::DialTcp(int* out, std::chrono::milliseconds timeout) const {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(endpoint_.host.c_str(), endpoint_.port.c_str(), &hints, &list) != 0) {
    return CannotConnect(host_);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.ok()) continue;
    int on = 1, interval = kKeepAliveSeconds;
    // Requests and key presses are small writes that must leave at once.
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Probes keep an idle attach alive through NAT and notice a dead peer.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &interval, sizeof interval);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    if (ConnectWithin(fd.get(), ai->ai_addr, ai->ai_addrlen, timeout) == 0) {
      *out = fd.release();
      return {};
    }
  }
  return CannotConnect(host_);
}

helper::Error Dialer::Handshake(int fd, SSL** out, std::chrono::milliseconds timeout) const {
  auto fail = [this](const std::string& why) {
    return helper::Error("error during connect: TLS handshake with " + host_ + ": " + why);
  };
  // Non-blocking from here on: see Conn.
  if (helper::Error err = SetNonBlocking(fd)) return fail(err.message());
  std::unique_ptr<SSL, decltype(&::SSL_free)> ssl(SSL_new(tls_), ::SSL_free);
  BIO* bio = ssl ? BIO_new(SocketBioMethod()) : nullptr;
  if (bio == nullptr) return fail(OpenSslErrorText());
  BIO_set_data(bio, new SocketBioState{fd});
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl.get(), bio, bio);

  if (endpoint_.kind == Endpoint::Kind::kTcp) {
    const std::string& name = endpoint_.host;
    if (IsIpAddress(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl.get(), name.c_str());
      SSL_set1_host(ssl.get(), name.c_str());
    }
  }
  SSL_set_connect_state(ssl.get());
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int ret = SSL_connect(ssl.get());
    if (ret == 1) break;
    int saved_errno = errno;
    int result = SSL_get_error(ssl.get(), ret);
    if (result == SSL_ERROR_WANT_READ) {
      if (!WaitFor(fd, POLLIN, timeout)) return fail("i/o timeout");
    } else if (result == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(fd, POLLOUT, timeout)) return fail("i/o timeout");
    } else {
      long verify = SSL_get_verify_result(ssl.get());
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return fail(std::string("certificate verify failed: ") +
                    X509_verify_cert_error_string(verify));
      }
      if (result == SSL_ERROR_SYSCALL) {
        return fail(saved_errno != 0 ? std::strerror(saved_errno) : "connection closed");
      }
      return fail(OpenSslErrorText());
    }
  }
  *out = ssl.release();
  return {};
}

}  // namespace engine
