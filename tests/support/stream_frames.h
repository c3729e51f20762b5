// Frames of the engine's multiplexed attach stream, for tests that play the engine.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

/// One frame: type byte, three zero bytes, big-endian payload length, payload.
inline std::string Frame(uint8_t type, const std::string& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  std::string header = {static_cast<char>(type), 0, 0, 0,
                        static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                        static_cast<char>(n >> 8), static_cast<char>(n)};
  return header + payload;
}

}  // namespace testsupport
