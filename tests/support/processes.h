// The host's processes, for tests that look at what a login left running.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace testsupport {

/// Host processes whose command line or environment ("cmdline", "environ")
/// holds text, with the NULs between arguments read as spaces. A test that
/// runs as root sees the containers' processes too.
inline std::vector<pid_t> ProcessesWith(const std::string& file, const std::string& text) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string content = ReadPath(entry.path().string() + "/" + file);
    for (char& c : content) c = c == '\0' ? ' ' : c;
    if (content.find(text) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

}  // namespace testsupport
