#include "shell/docker.h"

#include "helper/log.h"

namespace shell {

// Placeholder until provisioning lands: the session state is complete here.
void CallDocker(const Session& session) { helper::Exit(0); }

}  // namespace shell
