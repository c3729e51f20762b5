// Connections to the engine: a socket descriptor, with an OpenSSL session
// over it when TLS is on. Plain POSIX and OpenSSL, so that an upgraded
// attach connection is read and written without any framework in between.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/endpoint.h"
#include "helper/error.h"
#include "helper/thread_annotations.h"
#include "platform/io.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace engine {

/// One connection. Read and Write may run at the same time on two threads
/// (one reader, one writer); everything else belongs to one thread.
///
/// TLS: one SSL object cannot be used by two threads at once, so every
/// OpenSSL call on it holds mu_, and the socket is non-blocking so that no
/// call ever sleeps with mu_ held: a call that cannot go on (WANT_READ or
/// WANT_WRITE) drops mu_ and waits in poll(2) for the descriptor instead.
/// Renegotiation is refused, so only SSL_read ever consumes incoming records
/// and a waiting reader is never robbed of its data by the writer.
class Conn {
 public:
  /// Takes ownership of fd and of ssl (may be null for a plain socket).
  Conn(int fd, SSL* ssl);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  /// Blocks until at least one byte, the end of the stream or an error;
  /// with a silence bound set, "i/o timeout" once nothing came for that long.
  platform::IoResult Read(char* buf, size_t len);
  /// Writes all of buf unless an error stops it; never raises SIGPIPE. With
  /// a silence bound set, "i/o timeout" once no byte could leave for that long.
  platform::IoResult Write(const char* buf, size_t len);
  /// How long one Read or Write may wait for progress; zero (the default)
  /// waits for ever, as an attached stream must. Set it before handing the
  /// connection to other threads.
  void SetSilenceBound(std::chrono::milliseconds bound) { silence_ = bound; }
  /// The socket, for splice(2) of a plain connection; -1 on TLS, whose
  /// bytes only OpenSSL can read.
  int SpliceFd() const { return ssl_ == nullptr ? fd_ : -1; }
  /// Ends the sending half: close_notify on TLS, then shutdown(SHUT_WR).
  helper::Error CloseWrite();
  /// True while the peer has sent nothing and not hung up, so the
  /// connection can carry another request.
  bool Idle() const;

 private:
  platform::IoResult TlsRead(char* buf, size_t len);
  platform::IoResult TlsWrite(const char* buf, size_t len);

  // Waits until fd_ is ready for events; false when the silence bound ran out.
  bool Await(short events) const;

  int fd_;
  SSL* ssl_;
  std::chrono::milliseconds silence_{0};
  helper::Mutex mu_;  // guards every call on ssl_
};

/// Opens connections to one endpoint. Immutable once built; Dial is safe to
/// call from several threads at once.
class Dialer {
 public:
  /// host is the endpoint as configured, for messages. cert_path non-empty:
  /// TLS with ca.pem, cert.pem and key.pem from there, and the engine's
  /// certificate is always verified against ca.pem (and its name against
  /// the host's name or address on TCP).
  static helper::Error Create(const std::string& host, const std::string& cert_path,
                              std::unique_ptr<Dialer>* out);
  ~Dialer();

  const Endpoint& endpoint() const { return endpoint_; }
  const std::string& host() const { return host_; }

  /// A new connection. Errors carry the engine's standard texts: "Cannot
  /// connect to the Docker daemon at <host>. Is the docker daemon running?"
  /// when nothing can be reached, "Got permission denied while trying to
  /// connect to the Docker daemon socket at <host>: <cause>" on EACCES, else
  /// "error during connect: <cause>". Connecting (and the TLS handshake)
  /// gives up after timeout, which zero makes unbounded.
  helper::Error Dial(std::unique_ptr<Conn>* out,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) const;

 private:
  Dialer() = default;
  helper::Error DialTcp(int* fd, std::chrono::milliseconds timeout) const;
  helper::Error DialUnix(int* fd, std::chrono::milliseconds timeout) const;
  helper::Error Handshake(int fd, SSL** out, std::chrono::milliseconds timeout) const;

  std::string host_;
  Endpoint endpoint_;
  SSL_CTX* tls_ = nullptr;  // owned; null without TLS
};

/// "Cannot connect to the Docker daemon at <host>. Is the docker daemon running?"
helper::Error CannotConnect(const std::string& host);

}  // namespace engine
