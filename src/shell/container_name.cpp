#include "shell/container_name.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace shell {
namespace {

bool Alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool EngineAccepts(const std::string& name) {
  return !name.empty() && Alnum(name[0]) && std::all_of(name.begin(), name.end(), [](char c) {
    return Alnum(c) || c == '_' || c == '.' || c == '-';
  });
}

}  // namespace

helper::Error ContainerNameFor(const std::string& prefix, const std::string& user,
                               std::string* name) {
  const std::string full = prefix + user;
  if (EngineAccepts(full)) {
    *name = full;
    return {};
  }
  if (prefix.empty()) {
    return helper::Error("the account name " + user +
                         " is no container name the engine accepts, and an empty prefix leaves "
                         "no escaped name that no other account can have: set a container prefix");
  }
  // The lead letter differs from the prefix's first byte, so no kept name
  // (they all begin with the prefix) is an escaped one. "_" is escaped too:
  // each "_" then begins exactly one escape, so two names never meet.
  std::string mapped(1, prefix[0] == 'x' ? 'y' : 'x');
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : full) {
    if (Alnum(c) || c == '.' || c == '-') {
      mapped.push_back(static_cast<char>(c));
    } else {
      mapped.push_back('_');
      mapped.push_back(kHex[c >> 4]);
      mapped.push_back(kHex[c & 15]);
    }
  }
  *name = std::move(mapped);
  return {};
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return "";
  buf[HOST_NAME_MAX] = '\0';
  return buf;
}

}  // namespace shell
