// yv-shell: a login shell that puts each user into a personal container.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "helper/log.h"
#include "shell/confined.h"
#include "shell/start.h"

#ifndef YV_VERSION
#define YV_VERSION "unknown"
#endif

namespace {

// yv-shellctl check tells a yv-shell from any other login shell by this text
// in the file, without running the file. Kept whatever the optimiser sees.
[[gnu::used]] const char kLoginShellMarker[] = "org.yv-shell.login-shell.marker";

constexpr const char* kHelp =
    "Usage: yv-shell [-c COMMAND]\n"
    "\n"
    "A login shell that puts the user into a personal container. Set as a user's\n"
    "login shell, it selects the user's container settings from\n"
    "/etc/yv-shell/yv-shell.json and the include files that file names, reuses\n"
    "or creates the user's container on the Docker engine, and runs the\n"
    "configured shell in it, followed by the login's own arguments (-c COMMAND\n"
    "for a remote command).\n"
    "\n"
    "Engine: DOCKER_HOST, DOCKER_CERT_PATH, DOCKER_API_VERSION, then the main\n"
    "file's \"engine\" (that alone when installed set-group-id). NORAW=1 keeps the\n"
    "terminal out of raw mode. Detach from a session: ctrl-p ctrl-q.\n"
    "Log: /var/log/yv-shell.log, unless the configuration names another file.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Each only as the single argument; any other arguments go to the\n"
    "container's shell.\n";

}  // namespace

int main(int argc, char** argv) {
  // Installed set-group-id, the process holds what its caller does not:
  // what the caller handed over is put in order before anything else runs.
  shell::SecureStart();
  // An administrator checking the installed binary, who may well be root,
  // gets an answer without a container: neither the configuration nor the
  // engine is touched. sshd and login never start a shell with one of these
  // alone.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("yv-shell " YV_VERSION "\n", stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  // A login whose reader went away (`ssh host cmd | head`) must end through
  // its teardown, not be killed by the write: writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Local time as 2021-09-01 10:00:00, fixed before any record is made.
  helper::SetTimeLayout("%Y-%m-%d %H:%M:%S");
  shell::Start(argc, argv);
}
