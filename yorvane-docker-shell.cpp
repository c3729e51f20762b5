// yv-shell: a login shell that puts each user into a personal container.
#include "helper/log.h"
#include "shell/start.h"

int main(int argc, char** argv) {
  // Local time as 2021-09-01 10:00:00, fixed before any record is made.
  helper::SetTimeLayout("%Y-%m-%d %H:%M:%S");
  shell::Start(argc, argv);
}
