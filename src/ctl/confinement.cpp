/*
 * Finds the login shells on the system that are yv-shell binaries, tells whether such a binary
 * runs set-group-id ("confined"), and lists what would still let users around that confinement or
 * break confined logins. ModeOf comes first: its BinaryMode carries the group against which
 * ConfinementHoles compares sockets, keys, directories and accounts, and an unconfined mode yields
 * an empty list. The helpers append to one shared list, so a finding in one does not stop the
 * others. Two functions walk the user database through getpwent, whose position is shared by the
 * whole process, so they must not overlap.
 */
#include "ctl/confinement.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include "helper/fd.h"
#include "helper/file_read.h"
#include "platform/file_lock.h"
#include "platform/userdb.h"
#include "shell/config.h"
#include "shell/expand.h"
#include "shell/select.h"
#include "shell/start.h"
#include "shell/trust.h"
#include "signalhandler/start_lock.h"

namespace ctl {
namespace {

// A group id without an entry in the group database is shown as its number.
std::string GroupName(gid_t gid) {
  if (const group* g = getgrgid(gid)) return g->gr_name;
  return std::to_string(gid);
}

// The mask drops the file type bits, so a set-group-id file shows as "2755" and a plain one as
// "0644".
std::string Octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// "/var/log/x" gives "/var/log", "/x" gives "/" and "x" gives ".", so the result can be handed to
// stat in each case.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Login users whose login shell is the binary, members of its group.
void CheckMembers(const BinaryMode& mode, const std::string& binary_path,
                  std::vector<Problem>* holes) {
  struct stat binary;
  if (stat(binary_path.c_str(), &binary) != 0) return;
  const std::string group = GroupName(mode.gid);
  setpwent();
  while (const passwd* pw = getpwent()) {
    struct stat st;
    // Shells are compared by device and inode, not by name, so an account that names the binary
    // through a symbolic or hard link is found too.
    if (pw->pw_shell == nullptr || stat(pw->pw_shell, &st) != 0 || st.st_dev != binary.st_dev ||
        st.st_ino != binary.st_ino) {
      continue;
    }
    platform::User user;
    // The name is copied out before GroupIds runs, because getpwent's record lies in static
    // storage that a later lookup may overwrite.
    user.Username = pw->pw_name;
    user.Gid = std::to_string(pw->pw_gid);
    std::vector<std::string> gids;
    // An account whose groups can't be read is passed over without a report, and the walk goes on.
    if (platform::GroupIds(user, &gids)) continue;
    for (const std::string& g : gids) {
      if (g == std::to_string(mode.gid)) {
        holes->push_back({"user " + user.Username, "member of group " + group,
                          "the group of the engine's socket: the user can open it directly"});
        break;
      }
    }
  }
  endpwent();
}

void CheckEngine(const BinaryMode& mode, const shell::Engine& e, const std::string& main_path,
                 std::vector<Problem>* holes) {
  const std::string host = e.Host.empty() ? "unix:///var/run/docker.sock" : e.Host;
  if (host.starts_with("unix://")) {
    const std::string path = host.substr(7);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      holes->push_back({path, "engine socket", "cannot be seen: " + std::string(strerror(errno))});
    } else {
      // Either bit for others is enough to report. The group test below is separate, so one socket
      // can give two entries.
      if (st.st_mode & 0006) {
        holes->push_back(
            {path, "engine socket mode " + Octal(st.st_mode), "every user can open it"});
      }
      if (st.st_gid != mode.gid) {
        holes->push_back(
            {path, "engine socket group " + GroupName(st.st_gid),
             "not the binary's group " + GroupName(mode.gid) + ": confined logins can't open it"});
      }
    }
  } else if (e.CertPath.empty()) {
    holes->push_back({main_path, "engine host " + host,
                      "a TCP engine without \"certPath\": anyone who can reach it controls it"});
  }
  // Checked for any kind of host, so a key readable by others is reported even when the engine is
  // reached over a socket. A key that stat can't find adds nothing.
  if (!e.CertPath.empty()) {
    const std::string key = e.CertPath + "/key.pem";
    struct stat st;
    if (stat(key.c_str(), &st) == 0) {
      if (st.st_mode & 0004) {
        holes->push_back({key, "TLS client key mode " + Octal(st.st_mode),
                          "every user can read it, and with it reach the engine"});
      }
      // The group with id 0 is the administrators'.
      if ((st.st_mode & 0040) && st.st_gid != mode.gid && st.st_gid != 0) {
        holes->push_back({key, "TLS client key group " + GroupName(st.st_gid),
                          "its members can read it, and with it reach the engine"});
      }
    }
  }
}

void CheckLogAndLock(const shell::MainConfig& main, gid_t gid, std::vector<Problem>* holes) {
  const std::string log = main.Logging.Path.empty() ? shell::kDefaultLogPath : main.Logging.Path;
  const std::string dir = DirOf(log);
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (st.st_uid != 0) {
      holes->push_back({dir, "log directory owner", "not root: its owner can forge records"});
    }
    if (st.st_mode & 0002) {
      // A directory of mode 0777 is reported as writable only, and 0755 as one that can be
      // entered. Modes 0750 and 2770 pass, as group permissions are not looked at here.
      holes->push_back({dir, "log directory mode " + Octal(st.st_mode),
                        "every user can write it: records can be forged, and the log moved away"});
    } else if (st.st_mode & 0001) {
      // A confined login's new files are its user's: confined logins make
      // none there, and the log stops at its first rotation.
      holes->push_back({dir, "log directory mode " + Octal(st.st_mode),
                        "every user can enter it: confined logins make no log file there (it "
                        "would be the login user's), so records are lost"});
    }
  }
  if (stat(log.c_str(), &st) == 0 && (st.st_mode & 0004)) {
    holes->push_back(
        {log, "log file mode " + Octal(st.st_mode), "every user can read every user's records"});
  }
  const std::string lock = main.LockDir.empty() ? signalhandler::kStartLockDir : main.LockDir;
  // The binary's group is the only one passed as allowed. A missing directory gets its own text
  // because its effect differs: logins then go on without the lock unless there is a cap.
  if (helper::Error err = platform::CheckLockDir(lock, {gid})) {
    holes->push_back(
        {lock, "start lock directory",
         err.kind() == helper::Error::Kind::kNotFound
             ? "missing: logins go on without their start lock, and are refused under a cap "
               "(make it root's and the engine group's alone, 2770)"
             : err.message() + "; logins refuse it"});
  }
}

// Settings that refer to variables which confined logins expand to nothing.
void CheckExpansions(const std::string& file, const shell::Container& c,
                     std::vector<Problem>* holes) {
  // Adds one entry for each offending name, so a setting that refers to two such variables is
  // listed twice.
  auto check = [&](const std::string& what, const std::string& text) {
    for (const std::string& name : shell::ReferencedNames(text)) {
      if (shell::IsUserVariable(name)) continue;
      holes->push_back(
          {file, what + " \"" + text + "\"",
           "refers to $" + name +
               ", which confined logins expand to nothing (only USER, LOGNAME, HOME)"});
    }
  };
  check("shell", c.Shell);
  check("workdir", c.Workdir);
  check("entrypoint", c.Entrypoint);
  if (c.Volumes) {
    for (const shell::Mount& m : *c.Volumes) {
      check("mount source", m.Source);
      check("mount target", m.Target);
    }
  }
}

// The marker that yv-shell carries, kept here backwards so that this
// program's own file does not hold it.
std::string Marker() {
  const std::string_view backwards = "rekram.llehs-nigol.llehs-vy.gro";
  return std::string(backwards.rbegin(), backwards.rend());
}

// Files larger than any yv-shell binary are not searched.
constexpr off_t kMaxBinarySize = off_t{1} << 30;

}  // namespace

// A file that is missing, unreadable, too large or not regular counts as no yv-shell, so false
// does not prove that the file was searched.
bool IsYvShell(const std::string& path) {
  // Opening a device can act on it: only what is a regular file already.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The path may lead elsewhere by now, so fstat repeats the test on what was really opened.
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from becoming
  // the controlling one.
  helper::Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kMaxBinarySize) {
    return false;
  }
  const std::string marker = Marker();
  std::string window;  // the end of the last chunk, where a marker may begin
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // The end of the file and a read error both end the search as not found.
    if (n <= 0) return false;
    window.append(buf.data(), static_cast<size_t>(n));
    if (window.find(marker) != std::string::npos) return true;
    // Keeps one byte less than the marker's length. A marker cut by a chunk's end, with 10 bytes
    // in one read and the rest in the next, is whole again after the append, while one already
    // searched can't be kept in full. A shorter window is kept entire.
    window.erase(0, window.size() - std::min(window.size(), marker.size() - 1));
  }
}

// Each shell name is searched once, however many accounts share it. The accounts list has every
// user of a matching shell, while binaries holds one path per file: of two names for the same
// inode, the first met is kept.
YvShellLogins FindYvShellLogins() {
  YvShellLogins logins;
  std::map<std::string, bool> shells;  // by the name the database gives
  std::vector<std::pair<dev_t, ino_t>> files;
  setpwent();
  while (const passwd* pw = getpwent()) {
    // An empty or relative shell is skipped; a relative one would be looked up from this program's
    // own working directory.
    if (pw->pw_shell == nullptr || pw->pw_shell[0] != '/') continue;
    const std::string shell = pw->pw_shell;
    auto [it, fresh] = shells.try_emplace(shell, false);
    if (fresh) {
      it->second = IsYvShell(shell);
      struct stat st;
      if (it->second && stat(shell.c_str(), &st) == 0) {
        const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
        if (std::find(files.begin(), files.end(), id) == files.end()) {
          files.push_back(id);
          logins.binaries.push_back(shell);
        }
      }
    }
    if (it->second) logins.accounts.push_back(pw->pw_name);
  }
  endpwent();
  return logins;
}

BinaryMode ModeOf(const std::string& binary_path) {
  BinaryMode mode;
  struct stat st;
  if (stat(binary_path.c_str(), &st) != 0) {
    mode.text = binary_path + ": cannot be seen: " + strerror(errno);
    return mode;
  }
  // Both bits are needed. Mode 2755 passes, while 0755 doesn't change the group, and 2750 can't be
  // run by users outside the group, whom confinement is meant for.
  if (!(st.st_mode & S_ISGID) || !(st.st_mode & S_IXOTH)) {
    mode.text = binary_path + ": not confined (mode " + Octal(st.st_mode) +
                "): login users reach the engine with their own groups";
    return mode;
  }
  struct statvfs fs;
  // On a nosuid mount the kernel ignores the set-group-id bit, so the mode alone would mislead. If
  // statvfs fails, the mode bits decide.
  if (statvfs(binary_path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID)) {
    mode.text = binary_path + ": not confined: set-group-id, but on a file system mounted nosuid";
    return mode;
  }
  mode.confined = true;
  mode.gid = st.st_gid;
  mode.text = binary_path + ": confined (set-group-id to group " + GroupName(st.st_gid) + ")";
  return mode;
}

// Gathers the findings in a fixed order: the binary, its group's members, then what the main file
// and its includes say. An empty result for an unconfined binary means that nothing was examined,
// so callers need mode.confined to tell the two apart.
std::vector<Problem> ConfinementHoles(const BinaryMode& mode, const std::string& binary_path,
                                      const std::string& main_path) {
  std::vector<Problem> holes;
  if (!mode.confined) return holes;
  struct stat st;
  if (stat(binary_path.c_str(), &st) == 0) {
    if (helper::Error err = shell::CheckTrustedPath(binary_path, {}, nullptr, &st)) {
      holes.push_back({binary_path, "changeable by users", err.message()});
    }
  }
  CheckMembers(mode, binary_path, &holes);

  std::string content;
  shell::MainConfig main;
  // Decoding runs only after a successful read. On failure the findings made so far are still
  // returned.
  if (helper::ReadRegularFile(main_path, &content, &st) ||
      shell::DecodeMainConfig(content, &main)) {
    return holes;  // Check reports the main file's own faults
  }
  CheckEngine(mode, main.Engine, main_path, &holes);
  CheckLogAndLock(main, mode.gid, &holes);
  CheckExpansions(main_path, main.Container, &holes);
  shell::SelectionTrace trace;
  platform::User root;
  root.Uid = "0";
  root.Gid = "0";
  root.Username = "root";
  // Run for its trace alone; the configuration it selects for root is dropped.
  shell::getShellConfig(main.Include, main, root, &trace);
  for (const shell::IncludeFileTrace& f : trace.files) {
    // Compares by the order of the enumerators, so moving kUnknownName or adding an outcome before
    // or after it changes which include files are checked.
    if (f.outcome >= shell::IncludeFileTrace::Outcome::kUnknownName) {
      CheckExpansions(f.path, f.config.Container, &holes);
    }
  }
  return holes;
}

}  // namespace ctl
