// yv-bench-spawn: runs one client process (yv-shell or the engine's own
// command-line client) and reports what it cost the host.
//
//   yv-bench-spawn [--uid N --gid N --groups N,N,...] [--out count]
//                  [--feed BYTES] [--pty ROWSxCOLS] -- PROGRAM [ARG]...
//
//   --uid/--gid/--groups  run PROGRAM with these ids (numeric: no user
//                         database lookups in a static binary)
//   --out count           standard output is a pipe whose bytes are counted;
//                         otherwise /dev/null
//   --feed BYTES          standard input is a pipe carrying BYTES zero bytes,
//                         then its end; otherwise /dev/null
//   --pty ROWSxCOLS       all three standard streams on a fresh
//                         pseudo-terminal of that size, which is also
//                         PROGRAM's controlling terminal; its output is
//                         drained and counted
//
// Prints one JSON line: status (exit code, or 128 + signal), wall_s, user_s,
// sys_s, maxrss_kb (the client's peak resident set from wait4), out_bytes,
// in_bytes. Standard error is inherited.
//
// The launcher is deliberately tiny and linked statically: a forked child
// starts with its parent's resident pages, and the kernel keeps that peak in
// ru_maxrss across exec, so a big parent (python) would swamp the client's
// own figure. Its floor is what `yv-bench-spawn -- /bin/true` reports.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

[[noreturn]] void Die(const char* what) {
  fprintf(stderr, "yv-bench-spawn: %s: %s\n", what, strerror(errno));
  _exit(125);
}

[[noreturn]] void Usage() {
  fprintf(stderr,
          "usage: yv-bench-spawn [--uid N --gid N --groups N,...] [--out count] "
          "[--feed BYTES] [--pty ROWSxCOLS] -- PROGRAM [ARG]...\n");
  _exit(125);
}

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

void MakeNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) Die("fcntl");
}

struct Options {
  long uid = -1;
  long gid = -1;
  std::vector<gid_t> groups;
  bool set_groups = false;
  bool count_out = false;
  long long feed = -1;  // -1: standard input is /dev/null
  unsigned short rows = 0, cols = 0;
  bool pty = false;
  char** argv = nullptr;
};

Options Parse(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    const char* a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (strcmp(a, "--") == 0) {
      ++i;
      break;
    } else if (strcmp(a, "--uid") == 0) {
      o.uid = atol(value());
    } else if (strcmp(a, "--gid") == 0) {
      o.gid = atol(value());
    } else if (strcmp(a, "--groups") == 0) {
      o.set_groups = true;
      const char* p = value();
      while (*p != '\0') {
        char* end = nullptr;
        o.groups.push_back(static_cast<gid_t>(strtoul(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0') Usage();
      }
    } else if (strcmp(a, "--out") == 0) {
      if (strcmp(value(), "count") != 0) Usage();
      o.count_out = true;
    } else if (strcmp(a, "--feed") == 0) {
      o.feed = atoll(value());
    } else if (strcmp(a, "--pty") == 0) {
      unsigned r = 0, c = 0;
      if (sscanf(value(), "%ux%u", &r, &c) != 2) Usage();
      o.pty = true;
      o.rows = static_cast<unsigned short>(r);
      o.cols = static_cast<unsigned short>(c);
    } else {
      Usage();
    }
  }
  if (i >= argc) Usage();
  o.argv = argv + i;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);

  int child_in = -1, child_out = -1, child_err = STDERR_FILENO;
  int out_fd = -1;  // the parent's reading end (pipe or pty master)
  int in_fd = -1;   // the parent's feeding end
  if (o.pty) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) Die("posix_openpt");
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) Die("open pty slave");
    winsize ws{};
    ws.ws_row = o.rows;
    ws.ws_col = o.cols;
    if (ioctl(master, TIOCSWINSZ, &ws) < 0) Die("TIOCSWINSZ");
    child_in = child_out = child_err = slave;
    out_fd = master;
  } else {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) Die("open /dev/null");
    child_in = child_out = null;
    if (o.count_out) {
      int p[2];
      if (pipe2(p, O_CLOEXEC) < 0) Die("pipe");
      out_fd = p[0];
      child_out = p[1];
    }
    if (o.feed >= 0) {
      int p[2];
      if (pipe2(p, O_CLOEXEC) < 0) Die("pipe");
      child_in = p[0];
      in_fd = p[1];
    }
  }

  const double start = Now();
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    setsid();
    if (o.pty && ioctl(child_in, TIOCSCTTY, 0) < 0) Die("TIOCSCTTY");
    if (dup2(child_in, 0) < 0 || dup2(child_out, 1) < 0 || dup2(child_err, 2) < 0) Die("dup2");
    if (o.set_groups && setgroups(o.groups.size(), o.groups.data()) < 0) Die("setgroups");
    if (o.gid >= 0 && setgid(static_cast<gid_t>(o.gid)) < 0) Die("setgid");
    if (o.uid >= 0 && setuid(static_cast<uid_t>(o.uid)) < 0) Die("setuid");
    signal(SIGPIPE, SIG_DFL);
    execv(o.argv[0], o.argv);
    Die(o.argv[0]);
  }
  // Only the child keeps its ends, so the parent sees the ends of streams.
  if (child_in != child_err && child_in != 0) close(child_in);
  if (child_out != child_in && child_out != 1) close(child_out);
  if (o.pty) close(child_err);

  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) Die("pidfd_open");
  if (out_fd >= 0) MakeNonBlocking(out_fd);
  if (in_fd >= 0) MakeNonBlocking(in_fd);

  std::vector<char> read_buf(256 * 1024);
  std::vector<char> zeros(1024 * 1024, 0);
  long long out_bytes = 0, in_bytes = 0, to_feed = o.feed;
  bool exited = false;
  int status = 0;
  rusage ru{};
  double wall = 0;

  auto drain = [&] {
    for (;;) {
      ssize_t n = read(out_fd, read_buf.data(), read_buf.size());
      if (n > 0) {
        out_bytes += n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN: nothing more for now. 0 or EIO (a master whose slave is gone): the end.
      if (n < 0 && errno == EAGAIN) return;
      close(out_fd);
      out_fd = -1;
      return;
    }
  };

  while (!exited || out_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int i_pid = -1, i_out = -1, i_in = -1;
    if (!exited) {
      i_pid = n;
      fds[n++] = {pidfd, POLLIN, 0};
    }
    if (out_fd >= 0) {
      i_out = n;
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (in_fd >= 0) {
      i_in = n;
      fds[n++] = {in_fd, POLLOUT, 0};
    }
    if (poll(fds, static_cast<nfds_t>(n), exited ? 0 : -1) < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    if (i_out >= 0 && fds[i_out].revents != 0) drain();
    if (i_in >= 0 && fds[i_in].revents != 0) {
      while (to_feed > 0) {
        size_t chunk = to_feed < static_cast<long long>(zeros.size()) ? static_cast<size_t>(to_feed)
                                                                      : zeros.size();
        ssize_t w = write(in_fd, zeros.data(), chunk);
        if (w > 0) {
          to_feed -= w;
          in_bytes += w;
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) break;
        to_feed = 0;  // EPIPE: the client stopped reading
      }
      if (to_feed == 0) {
        close(in_fd);
        in_fd = -1;
      }
    }
    if (i_pid >= 0 && fds[i_pid].revents != 0) {
      if (wait4(pid, &status, 0, &ru) < 0) Die("wait4");
      wall = Now() - start;
      exited = true;
      if (in_fd >= 0) {
        close(in_fd);
        in_fd = -1;
      }
    } else if (exited && out_fd >= 0) {
      // After the exit: take what is still buffered, then stop.
      drain();
      if (out_fd >= 0) {
        close(out_fd);
        out_fd = -1;
      }
    }
  }

  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf(
      "{\"status\":%d,\"wall_s\":%.6f,\"user_s\":%.6f,\"sys_s\":%.6f,\"maxrss_kb\":%ld,"
      "\"out_bytes\":%lld,\"in_bytes\":%lld}\n",
      code, wall, Seconds(ru.ru_utime), Seconds(ru.ru_stime), ru.ru_maxrss, out_bytes, in_bytes);
  return 0;
}
