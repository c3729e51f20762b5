// yv-bench-floor: the least a client can do to carry an exec's output from
// the engine to its standard output, for the floor beside yv-shell's figures.
//
//   yv-bench-floor SOCKET CONTAINER MODE BYTES
//
// Creates an exec of `head -c BYTES /dev/zero` in CONTAINER (no input, no
// terminal), starts it on its own connection and relays the stream to
// standard output until it ends:
//   frames  each frame's 8-byte header read, its payload spliced through a
//           pipe to standard output: the system calls any client that keeps
//           the stream's framing makes without copying
//   batched frames, with the payloads held in the pipe while the next header
//           has come already, and spliced on together when it has not
//   raw     the whole stream spliced through, headers and all, with no
//           framing looked at: the floor of moving the bytes at all
//   copy    the whole stream read and written in 256 KiB blocks
// The two requests before the stream cost a millisecond or so.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(const char* what) {
  fprintf(stderr, "yv-bench-floor: %s: %s\n", what, strerror(errno));
  _exit(125);
}

int Connect(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) Die("connect");
  return fd;
}

void WriteAll(int fd, const char* p, size_t len) {
  size_t at = 0;
  while (at < len) {
    ssize_t n = write(fd, p + at, len - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("write");
    at += static_cast<size_t>(n);
  }
}

void SendAll(int fd, const std::string& s) { WriteAll(fd, s.data(), s.size()); }

// An answer's head, read a byte at a time so that nothing after it is taken.
std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("read answer");
    head.push_back(c);
  }
  return head;
}

std::string Request(const char* method, const std::string& path, const std::string& body,
                    bool upgrade) {
  std::string r = std::string(method) + " /v1.41" + path + " HTTP/1.1\r\nHost: docker\r\n";
  r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (upgrade) r += "Connection: Upgrade\r\nUpgrade: tcp\r\n";
  return r + "\r\n" + body;
}

bool ReadFull(int fd, char* buf, size_t len) {
  size_t at = 0;
  while (at < len) {
    ssize_t n = read(fd, buf + at, len - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("read");
    if (n == 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Moves exactly len bytes (or to the end, when len is 0) from -> to.
void Splice(int from, int to, size_t len) {
  size_t moved = 0;
  while (len == 0 || moved < len) {
    ssize_t n = splice(from, nullptr, to, nullptr, len == 0 ? 1 << 20 : len - moved, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("splice");
    if (n == 0) return;
    moved += static_cast<size_t>(n);
    if (len == 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: yv-bench-floor SOCKET CONTAINER frames|batched|raw|copy BYTES\n");
    return 125;
  }
  const char* sock = argv[1];
  const std::string container = argv[2];
  const std::string mode = argv[3];
  const std::string bytes = argv[4];

  int api = Connect(sock);
  SendAll(api, Request("POST", "/containers/" + container + "/exec",
                       "{\"AttachStdout\":true,\"AttachStderr\":true,\"Cmd\":[\"head\",\"-c\",\"" +
                           bytes + "\",\"/dev/zero\"]}",
                       false));
  std::string head = ReadHead(api);
  const size_t at = head.find("Content-Length: ");
  if (at == std::string::npos) Die("exec create answer");
  std::string body(static_cast<size_t>(atol(head.c_str() + at + 16)), '\0');
  if (!ReadFull(api, body.data(), body.size())) Die("exec create answer");
  const size_t id = body.find("\"Id\":\"");
  if (id == std::string::npos) Die("exec create answer");
  const std::string exec = body.substr(id + 6, 64);
  close(api);

  int s = Connect(sock);
  SendAll(s, Request("POST", "/exec/" + exec + "/start", "{\"Detach\":false,\"Tty\":false}", true));
  head = ReadHead(s);
  if (head.find(" 101 ") == std::string::npos && head.find(" 200 ") == std::string::npos) {
    Die("exec start answer");
  }
  shutdown(s, SHUT_WR);  // no input

  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) Die("pipe");
  fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  if (mode == "frames") {
    unsigned char h[8];
    while (ReadFull(s, reinterpret_cast<char*>(h), sizeof h)) {
      size_t len = (size_t{h[4]} << 24) | (size_t{h[5]} << 16) | (size_t{h[6]} << 8) | h[7];
      while (len > 0) {
        const size_t piece = len < 32768 ? len : 32768;
        Splice(s, p[1], piece);
        Splice(p[0], STDOUT_FILENO, piece);
        len -= piece;
      }
    }
  } else if (mode == "batched") {
    // frames, but payloads stay in the pipe while the next header is there
    // already, and go on together once the stream has nothing more for now.
    size_t staged = 0;
    unsigned char h[8];
    for (;;) {
      ssize_t got = recv(s, h, sizeof h, MSG_DONTWAIT);
      if (got < 0 && errno == EAGAIN) {
        if (staged > 0) Splice(p[0], STDOUT_FILENO, staged);
        staged = 0;
        got = 0;
      } else if (got < 0) {
        Die("recv");
      } else if (got == 0) {
        break;
      }
      if (!ReadFull(s, reinterpret_cast<char*>(h) + got, sizeof h - static_cast<size_t>(got))) break;
      size_t len = (size_t{h[4]} << 24) | (size_t{h[5]} << 16) | (size_t{h[6]} << 8) | h[7];
      while (len > 0) {
        const size_t piece = len < 32768 ? len : 32768;
        if (staged + piece > (1 << 20)) {
          Splice(p[0], STDOUT_FILENO, staged);
          staged = 0;
        }
        Splice(s, p[1], piece);
        staged += piece;
        len -= piece;
      }
    }
    if (staged > 0) Splice(p[0], STDOUT_FILENO, staged);
  } else if (mode == "raw") {
    for (;;) {
      ssize_t n = splice(s, nullptr, p[1], nullptr, 1 << 20, SPLICE_F_MOVE);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Die("splice");
      if (n == 0) break;
      Splice(p[0], STDOUT_FILENO, static_cast<size_t>(n));
    }
  } else if (mode == "lowat") {
    // copied unframed, but each read waits for 256 KiB or 2 ms, whichever
    // comes first: fewer wakeups for the price of latency.
    const int lowat = 256 * 1024;
    const timeval wait{0, 2000};
    setsockopt(s, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::vector<char> buf(1024 * 1024);
    for (;;) {
      ssize_t n = read(s, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) Die("read");
      if (n == 0) break;
      WriteAll(STDOUT_FILENO, buf.data(), static_cast<size_t>(n));
    }
  } else if (mode == "copy") {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = read(s, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Die("read");
      if (n == 0) break;
      WriteAll(STDOUT_FILENO, buf.data(), static_cast<size_t>(n));
    }
  } else {
    fprintf(stderr, "yv-bench-floor: unknown mode %s\n", mode.c_str());
    return 125;
  }
  return 0;
}
