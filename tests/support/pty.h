// A pseudo-terminal pair for tests: the slave side stands in for a login's
// terminal, the master side for the user's keyboard and screen.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "helper/error.h"

namespace testsupport {

/// Reads from fd what arrives within timeout, returning as soon as the text
/// read so far contains needle (an empty needle: as soon as anything came).
/// Stops early at the end of the stream or on an error (EIO on a master
/// whose slave is closed counts as the end).
std::string ReadUntil(int fd, std::string_view needle, std::chrono::milliseconds timeout);

/// An open master/slave pair; both descriptors close with the object.
class Pty {
 public:
  /// Opens a pair with the system's default attributes; nullptr and *error
  /// on failure.
  static std::unique_ptr<Pty> Open(helper::Error* error);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }
  /// The slave's device path, for a process that opens it by name.
  const std::string& SlaveName() const { return slave_name_; }

  /// Sets the window size that both sides report.
  helper::Error SetSize(unsigned short rows, unsigned short cols);
  /// Writes text to the master, as if typed.
  helper::Error Type(std::string_view text);
  /// ReadUntil on the master: what the slave side wrote.
  std::string ReadOutput(std::string_view needle, std::chrono::milliseconds timeout) {
    return ReadUntil(master_, needle, timeout);
  }

 private:
  Pty(int master, int slave, std::string slave_name)
      : master_(master), slave_(slave), slave_name_(std::move(slave_name)) {}
  int master_;
  int slave_;
  std::string slave_name_;
};

}  // namespace testsupport
