#include "shell/container_name.h"

#include <algorithm>

namespace shell {

std::string ContainerNameFor(const std::string& prefix, const std::string& user) {
  const std::string name = prefix + user;
  auto alnum = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  auto allowed = [&](unsigned char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; };
  if (!name.empty() && alnum(name[0]) && std::all_of(name.begin(), name.end(), allowed)) {
    return name;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string mapped;
  for (unsigned char c : name) {
    if (allowed(c)) {
      mapped.push_back(static_cast<char>(c));
    } else {
      mapped.push_back('_');
      mapped.push_back(kHex[c >> 4]);
      mapped.push_back(kHex[c & 15]);
    }
  }
  if (mapped.empty() || !alnum(mapped[0])) return "x" + mapped;
  return mapped;
}

}  // namespace shell
