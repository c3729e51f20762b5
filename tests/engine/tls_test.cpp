// The engine client over TLS: a TLS front on a loopback port relays to the
// fake engine, with certificates made here. Checks verification, that an
// upgraded connection reads and writes from two threads and half-closes, and
// that a whole login through the front to the test engine idles without CPU.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/client.h"
#include "support/containers.h"
#include "support/engine_env.h"
#include "support/fake_engine.h"
#include "support/login.h"
#include "support/pty.h"
#include "support/sandbox.h"
#include "support/tail.h"

namespace engine {
namespace {

using testsupport::FakeEngine;
using testsupport::FakeReply;

// ---- Certificates

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuer (itself when issuer is null).
Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const char* san) {
  static long serial = 1;
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
  }
  if (san != nullptr) AddExtension(cert.get(), signer, NID_subject_alt_name, san);
  X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  if (cert != nullptr) PEM_write_X509(f, cert);
  if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// A CA, a server certificate for san, and a client certificate; the
// client's files (ca.pem, cert.pem, key.pem) in a temporary directory.
class Pki {
 public:
  explicit Pki(const char* server_san) {
    char tmpl[] = "/tmp/yv-tls.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ca_key_.reset(EVP_EC_gen("P-256"));
    ca_ = MakeCert(ca_key_.get(), "yv test CA", nullptr, nullptr, nullptr);
    server_key_.reset(EVP_EC_gen("P-256"));
    server_ = MakeCert(server_key_.get(), "engine", ca_.get(), ca_key_.get(), server_san);
    Key client_key(EVP_EC_gen("P-256"));
    Cert client = MakeCert(client_key.get(), "client", ca_.get(), ca_key_.get(), nullptr);
    WritePem(dir_ + "/ca.pem", ca_.get(), nullptr);
    WritePem(dir_ + "/cert.pem", client.get(), nullptr);
    WritePem(dir_ + "/key.pem", nullptr, client_key.get());
  }
  ~Pki() {
    for (const char* name : {"ca.pem", "cert.pem", "key.pem"}) {
      ::unlink((dir_ + "/" + name).c_str());
    }
    ::rmdir(dir_.c_str());
  }

  const std::string& dir() const { return dir_; }
  X509* ca() const { return ca_.get(); }

  // A server context that insists on a client certificate from this CA.
  SSL_CTX* ServerContext() const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, server_.get());
    SSL_CTX_use_PrivateKey(ctx, server_key_.get());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca_.get());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return ctx;
  }

 private:
  std::string dir_;
  Key ca_key_, server_key_;
  Cert ca_, server_;
};

// ---- The TLS front

// Accepts TLS on 127.0.0.1 and relays each connection to the fake engine's
// Unix socket. An end of stream (close_notify, or the engine's close) is
// passed on as a half-close, so half-closes show on the far side.
class TlsFront {
 public:
  TlsFront(SSL_CTX* ctx, std::string backend) : ctx_(ctx), backend_(std::move(backend)) {
    ::signal(SIGPIPE, SIG_IGN);  // OpenSSL's socket BIO uses write(2)
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    host_ = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~TlsFront() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : relays_) t.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }
  const std::string& host() const { return host_; }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(fd);
      relays_.emplace_back([this, fd] { Relay(fd); });
    }
  }

  void Relay(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    int back = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(back);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    backend_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (SSL_accept(ssl) == 1 &&
        ::connect(back, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool from_client = true, from_engine = true;
      char buf[16 * 1024];
      while (from_client || from_engine) {
        pollfd p[2] = {{fd, static_cast<short>(from_client ? POLLIN : 0), 0},
                       {back, static_cast<short>(from_engine ? POLLIN : 0), 0}};
        if (!(from_client && SSL_pending(ssl) > 0) && ::poll(p, 2, -1) < 0) break;
        if (from_client && (SSL_pending(ssl) > 0 || p[0].revents != 0)) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n > 0) {
            ::send(back, buf, n, MSG_NOSIGNAL);
          } else {
            from_client = false;
            ::shutdown(back, SHUT_WR);
          }
        }
        if (from_engine && p[1].revents != 0) {
          ssize_t n = ::read(back, buf, sizeof buf);
          if (n > 0) {
            SSL_write(ssl, buf, static_cast<int>(n));
          } else {
            from_engine = false;
            SSL_shutdown(ssl);
            ::shutdown(fd, SHUT_WR);
          }
        }
      }
    }
    SSL_free(ssl);
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(fds_, fd);
    std::erase(fds_, back);
    ::close(fd);
    ::close(back);
  }

  SSL_CTX* ctx_;
  std::string backend_;
  std::string host_;
  int listen_fd_;
  std::thread acceptor_;
  std::mutex mu_;  // guards fds_ and relays_
  std::vector<int> fds_;
  std::vector<std::thread> relays_;
};

std::unique_ptr<Client> TlsClient(const std::string& host, const std::string& cert_path) {
  ClientConfig config;
  config.host = host;
  config.cert_path = cert_path;
  std::unique_ptr<Client> client;
  helper::Error err = Client::Create(config, &client);
  EXPECT_FALSE(err) << err.message();
  return client;
}

TEST(Tls, RequestsAndAnUpgradedConnectionWork) {
  Pki pki("IP:127.0.0.1");
  FakeEngine fake;
  TlsFront front(pki.ServerContext(), fake.SocketPath());
  std::unique_ptr<Client> client = TlsClient(front.host(), pki.dir());
  ASSERT_NE(client, nullptr);

  fake.Push(FakeReply::Json(200, "{}"));
  helper::Error err = client->Ping();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fake.Requests().back().Header("Host"), front.host().substr(6));

  fake.Push(FakeReply::Upgrade("early"));
  std::unique_ptr<HijackedConn> conn;
  err = client->ExecAttach("e1", true, &conn);
  ASSERT_FALSE(err) << err.message();
  std::unique_ptr<testsupport::FakeConn> engine_side = fake.TakeHijacked();
  ASSERT_NE(engine_side, nullptr);

  // A reader waits on the connection while a large input goes out: the
  // waiting reader must not hold up the writer.
  std::string output;
  helper::Error end;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      platform::IoResult r = conn->Read(buf, sizeof buf);
      output.append(buf, r.n);
      if (r.err) {
        end = r.err;
        return;
      }
    }
  });
  const std::string input(1 << 20, 'i');
  std::string received;
  std::thread engine([&] {
    received = engine_side->ReadAll();  // to the client's close_notify
    engine_side->Write("|after input ended");
    engine_side.reset();
  });
  platform::IoResult w = conn->Write(input.data(), input.size());
  EXPECT_FALSE(w.err) << w.err.message();
  EXPECT_EQ(w.n, input.size());
  EXPECT_FALSE(conn->CloseWrite());
  engine.join();
  reader.join();

  EXPECT_EQ(received.size(), input.size());
  EXPECT_EQ(received, input);
  EXPECT_EQ(output, "early|after input ended");
  EXPECT_TRUE(end.IsEof()) << end.message();
}

TEST(Tls, TheEnginesCertificateIsAlwaysVerified) {
  Pki pki("IP:127.0.0.1");
  Pki other("IP:127.0.0.1");
  Pki misnamed("DNS:elsewhere.example");
  struct Case {
    const char* what;
    const Pki& server;
    const Pki& client;
  } cases[] = {
      {"another CA", other, pki},
      {"a certificate for another name", misnamed, misnamed},
  };
  for (const Case& c : cases) {
    FakeEngine fake;
    TlsFront front(c.server.ServerContext(), fake.SocketPath());
    std::unique_ptr<Client> client = TlsClient(front.host(), c.client.dir());
    ASSERT_NE(client, nullptr);
    helper::Error err = client->Ping();
    EXPECT_EQ(err.message().rfind("error during connect: TLS handshake with " + front.host() +
                                      ": certificate verify failed: ",
                                  0),
              0u)
        << c.what << ": " << err.message();
    EXPECT_TRUE(fake.Requests().empty()) << c.what;
  }
}

// The CPU time (user and system, all threads) that process pid has used so
// far, in seconds; negative when it can't be read.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // After the command name, which may hold spaces, in parentheses.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13 && fields >> field; ++i) {
  }
  if (!(fields >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A login whose command is silent for a while, through the TLS front to the
// test engine: while nothing comes, the login waits without using the CPU.
TEST(TlsLogin, IdleSessionUsesNoCpu) {
  using namespace std::chrono_literals;
  if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
  testsupport::EngineEnv env;
  YV_REQUIRE_ENGINE(env);
  const std::string unix_prefix = "unix://";
  ASSERT_TRUE(env.host.starts_with(unix_prefix)) << env.host;

  Pki pki("IP:127.0.0.1");
  TlsFront front(pki.ServerContext(), env.host.substr(unix_prefix.size()));
  const std::string name = "tls-idle-root";
  ClientConfig direct;
  direct.host = env.host;
  std::unique_ptr<Client> engine;
  ASSERT_FALSE(Client::Create(direct, &engine));
  testsupport::RemoveContainerNamed(*engine, name);

  testsupport::TempDir config, logs;
  config.Write("yv-shell.json", R"({"logging":{"level":0},"container":{"image":")" + env.image +
                                    R"(","prefix":"tls-idle-","shell":"/bin/sh","workdir":"/"}})");
  testsupport::SandboxOptions o;
  o.config_dir = config.path();
  o.binds = {{logs.path(), "/var/log"}};
  o.env = {"PATH=/usr/bin:/bin", "USER=root", "DOCKER_HOST=" + front.host(),
           "DOCKER_CERT_PATH=" + pki.dir()};
  helper::Error err;
  std::unique_ptr<testsupport::Login> login =
      testsupport::StartYvShell(o, {"-c", "echo ready; sleep 4; echo done"}, nullptr, &err);
  ASSERT_TRUE(login) << err.message();
  ASSERT_EQ(testsupport::ReadUntil(login->out(), "ready\n", 60s), "ready\n")
      << testsupport::TailOfFile(logs.File("yv-shell.log"));

  // The command sleeps: the login's threads wait on its silent stream, its
  // standard input and the signals.
  const double before = CpuSeconds(login->pid());
  std::this_thread::sleep_for(2s);
  const double after = CpuSeconds(login->pid());
  ASSERT_GE(before, 0);
  ASSERT_GE(after, 0);
  EXPECT_LT(after - before, 0.2) << "CPU seconds used in 2 s of silence";

  EXPECT_EQ(testsupport::ReadUntil(login->out(), "done\n", 60s), "done\n");
  EXPECT_EQ(login->Wait(60s), 0) << testsupport::TailOfFile(logs.File("yv-shell.log"));
  login.reset();
  testsupport::RemoveContainerNamed(*engine, name);
}

}  // namespace
}  // namespace engine
