// yv-shell: a login shell that puts each user into a personal container.
#include <csignal>

#include "helper/log.h"
#include "shell/start.h"

int main(int argc, char** argv) {
  // A login whose reader went away (`ssh host cmd | head`) must end through
  // its teardown, not be killed by the write: writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Local time as 2021-09-01 10:00:00, fixed before any record is made.
  helper::SetTimeLayout("%Y-%m-%d %H:%M:%S");
  shell::Start(argc, argv);
}
