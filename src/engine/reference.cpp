// Image references split into the name and tag of a pull request.
#include <string>
#include <string_view>

#include "engine/client.h"

namespace engine {
namespace {

constexpr std::string_view kDefaultDomain = "docker.io";
constexpr std::string_view kLegacyDefaultDomain = "index.docker.io";
constexpr std::string_view kOfficialPrefix = "library/";

// The first path component names a registry when it looks like a host:
// it holds a "." or a ":", is "localhost", or has capitals (which
// repository names never have).
bool IsDomain(std::string_view component) {
  if (component.find_first_of(".:") != std::string_view::npos) return true;
  if (component == "localhost") return true;
  for (char c : component) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

// Docker Hub names lose their registry and the "library/" of official
// images, as the engine itself prints them ("docker.io/library/debian" is
// "debian"); other registries keep the full name.
std::string FamiliarName(std::string_view name) {
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) return std::string(name);
  std::string_view first = name.substr(0, slash);
  std::string_view remainder;
  if (IsDomain(first)) {
    if (first != kDefaultDomain && first != kLegacyDefaultDomain) return std::string(name);
    remainder = name.substr(slash + 1);
  } else {
    remainder = name;
  }
  if (remainder.substr(0, kOfficialPrefix.size()) == kOfficialPrefix &&
      remainder.find('/', kOfficialPrefix.size()) == std::string_view::npos) {
    remainder.remove_prefix(kOfficialPrefix.size());
  }
  return std::string(remainder);
}

}  // namespace

void SplitImageReference(const std::string& reference, std::string* name, std::string* tag) {
  std::string_view rest = reference;
  std::string_view digest;
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    digest = rest.substr(at + 1);
    rest = rest.substr(0, at);
  }
  // A ":" after the last "/" starts the tag; earlier ones belong to a
  // registry's port.
  std::string_view tag_part;
  size_t last_slash = rest.rfind('/');
  size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos &&
      (last_slash == std::string_view::npos || colon > last_slash)) {
    tag_part = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  }
  *name = FamiliarName(rest);
  if (!digest.empty()) {
    *tag = std::string(digest);
  } else if (!tag_part.empty()) {
    *tag = std::string(tag_part);
  } else {
    *tag = "latest";
  }
}

}  // namespace engine
