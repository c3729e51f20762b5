#include "shell/trust.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>

namespace shell {
namespace {

}  // namespace

helper::Error CheckOwnContainer(const engine::ContainerInspect& container,
                                const platform::User& login) {
  const std::string user = login.Uid + ":" + login.Gid;
  if (container.User != user) {
    return helper::Error("it runs as user \"" + container.User + "\", not " + user);
  }
  auto label = container.Labels.find(kUserLabel);
  if (label == container.Labels.end()) {
    return helper::Error(std::string("it has no label ") + kUserLabel);
  }
  if (label->second != login.Username) {
    return helper::Error(std::string("its label ") + kUserLabel + " names \"" + label->second +
                         "\", not " + login.Username);
  }
  return {};
}

}  // namespace shell
