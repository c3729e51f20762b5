#include "ctl/ctl.h"

#include <grp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "ctl/text.h"
#include "helper/file_read.h"
#include "helper/log.h"
#include "helper/log_file.h"
#include "platform/userdb.h"
#include "shell/config.h"
#include "shell/config_json.h"
#include "shell/confined.h"
#include "shell/container_name.h"
#include "shell/docker.h"
#include "shell/lease.h"
#include "shell/oversight_settings.h"
#include "shell/select.h"
#include "shell/session.h"
#include "shell/start.h"
#include "shell/trust.h"
#include "signalhandler/teardown.h"

namespace ctl {
namespace {

using Outcome = shell::IncludeFileTrace::Outcome;

// How long End waits for the engine to remove what it ended.
constexpr auto kGoneWait = std::chrono::seconds(10);
constexpr auto kGonePoll = std::chrono::milliseconds(100);

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Reads and decodes the main file as a login does; the problems go to *problems.
bool ReadMain(const std::string& path, shell::MainConfig* main, std::vector<Problem>* problems) {
  std::string content;
  struct stat st;
  if (helper::Error err = helper::ReadRegularFile(path, &content, &st)) {
    problems->push_back({path, "unreadable", err.message()});
    return false;
  }
  if (helper::Error err = shell::CheckTrustedPath(path, {}, nullptr, &st)) {
    problems->push_back({path, "changeable by users", err.message()});
  }
  if (helper::Error err = shell::DecodeMainConfig(content, main)) {
    problems->push_back({path, "undecodable", err.message()});
    return false;
  }
  return true;
}

// The directory that an include pattern's first wildcard is matched in (its
// last directory without one), absolute; "" for a relative pattern.
std::string PatternDirectory(const std::string& pattern) {
  if (!pattern.starts_with("/")) return "";
  std::string dir = "/";
  for (size_t begin = 1; begin < pattern.size();) {
    size_t slash = pattern.find('/', begin);
    if (slash == std::string::npos) break;  // the last component names files
    const std::string name = pattern.substr(begin, slash - begin);
    begin = slash + 1;
    if (name.find_first_of("*?[\\") != std::string::npos) break;
    if (name.empty()) continue;
    dir += (dir == "/" ? "" : "/") + name;
  }
  return dir;
}

// What a setting's mount source shares with every user's: the source
// itself when it names no variable, else the directory above the first
// component that does ("/srv/proj" of "/srv/proj/$USER"); "" for none.
std::string SharedMountPart(const std::string& source) {
  const size_t dollar = source.find('$');
  if (dollar == std::string::npos) return source;
  const size_t slash = source.rfind('/', dollar);
  if (slash == std::string::npos || slash == 0) return "";
  return source.substr(0, slash);
}

std::string RelativePatternWhy() {
  return "relative pattern: a login reads no include file from it (it would be taken from the "
         "user's working directory)";
}

// Why a match names nobody, with a hint when the name is of the other kind.
std::string UnknownNameWhy(const shell::UserGroupMatch& match, const helper::Error& err) {
  std::string why = err.message();
  platform::User user;
  platform::Group group;
  if (match.Type == "user" && !platform::LookupGroup(match.Name, &group)) {
    why += " (a group has that name: \"type\": \"group\"?)";
  } else if (match.Type == "group" && !platform::LookupUser(match.Name, &user)) {
    why += " (a user has that name: \"type\": \"user\"?)";
  }
  return why;
}

// A user to run the selection for when only the files matter: root, whom
// the trust check of the selection leaves alone (Check has its own).
platform::User Administrator() {
  platform::User root;
  if (platform::LookupUserId(0, &root)) {
    root.Uid = "0";
    root.Gid = "0";
    root.Username = "root";
  }
  return root;
}

std::string LocalTime(int64_t seconds) {
  if (seconds <= 0) return "-";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A request body to print: indented, and ASCII (every other character as a
// JSON escape), so that nothing in it acts on a terminal.
std::string Pretty(const std::string& json_body) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(json_body, nullptr, false);
  if (doc.is_discarded()) return Shown(json_body);
  return doc.dump(2, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string OutcomeText(const shell::IncludeFileTrace& f, const std::string& user) {
  const shell::UserGroupMatch& m = f.config.Match;
  switch (f.outcome) {
    case Outcome::kUnreadable:
      return "not read: " + f.error.message();
    case Outcome::kChangeable:
      return "skipped, an account other than root can change it: " + f.error.message();
    case Outcome::kUndecodable:
      return "skipped, undecodable: " + f.error.message();
    case Outcome::kUnknownName:
      return "skipped: " + f.error.message();
    case Outcome::kOtherType:
      return "never matches: match type " + Quoted(m.Type) + " (only \"user\" and \"group\")";
    case Outcome::kNoMatch:
      return m.Type == "group" ? "group " + m.Name + ": " + user + " is not a member"
                               : "user " + m.Name + ": not " + user;
    case Outcome::kMatch:
      return m.Type == "group" ? "group " + m.Name + ": " + user + " is a member, matches"
                               : "user " + m.Name + ": matches";
  }
  return "";
}

std::string GroupName(gid_t gid) {
  if (struct group* g = getgrgid(gid)) return g->gr_name;
  return std::to_string(gid);
}

std::string UserName(uid_t uid) {
  platform::User user;
  if (platform::LookupUserId(uid, &user)) return std::to_string(uid);
  return user.Username;
}

// Whether the user with uid may write the directory with status dir
// (sticky or not), by its owner, group and other bits.
bool UserMayWriteDir(uid_t uid, const struct stat& dir) {
  if (dir.st_mode & S_IWOTH) return true;
  if (dir.st_uid == uid) return (dir.st_mode & S_IWUSR) != 0;
  if (!(dir.st_mode & S_IWGRP)) return false;
  platform::User user;
  if (platform::LookupUserId(uid, &user)) return false;
  const shell::Identity who = shell::IdentityOf(user);
  return std::find(who.gids.begin(), who.gids.end(), dir.st_gid) != who.gids.end();
}

std::string Octal(mode_t mode) {
  char buf[8];
  snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

namespace {

// Why the logins that may write the log file, with status fs, cannot
// rotate it in its directory, with status ds; empty when they can.
std::vector<std::string> RotationWhys(const struct stat& fs, const struct stat& ds,
                                      const std::string& file_text, const std::string& dir_text) {
  std::vector<std::string> whys;
  auto add = [&](const std::string& why) { whys.push_back(why); };
  const bool everyone = fs.st_mode & S_IWOTH;
  const bool group = fs.st_mode & S_IWGRP;
  const bool owner = fs.st_uid != 0 && (fs.st_mode & S_IWUSR);
  // A login that finds the file full renames it and puts a new one in its
  // place: its user must be able to write the directory.
  std::string cannot_rotate;
  if (everyone && !(ds.st_mode & S_IWOTH)) {
    cannot_rotate = "every user may write it (" + file_text + "), but not " + dir_text;
  } else if (group && !everyone && !(ds.st_mode & S_IWOTH) &&
             !((ds.st_mode & S_IWGRP) && ds.st_gid == fs.st_gid)) {
    cannot_rotate = "the members of group " + GroupName(fs.st_gid) + " may write it (" + file_text +
                    "), but not " + dir_text;
  } else if (owner && !UserMayWriteDir(fs.st_uid, ds)) {
    cannot_rotate = "its owner " + UserName(fs.st_uid) + " may write it, but not " + dir_text;
  }
  if (!cannot_rotate.empty()) {
    add(cannot_rotate + ": their logins cannot rotate it, and it grows past its limit of " +
        std::to_string(helper::kMaxLogFileSize / (1024 * 1024)) + " MiB");
  }
  // In a sticky directory only an entry's owner may rename it.
  if ((ds.st_mode & S_ISVTX) && (everyone || group)) {
    add(dir_text + " is sticky: only the logins of the file's owner " + UserName(fs.st_uid) +
        " can rotate it; the others' cannot, and it grows past its limit");
  }
  return whys;
}

}  // namespace

std::vector<Problem> LogProblems(const std::string& path, int level) {
  std::vector<Problem> problems;
  if (level > static_cast<int>(helper::Level::kFatal)) return problems;
  auto add = [&](const std::string& why) { problems.push_back({path, "log", why}); };
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  struct stat ds;
  if (stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) {
    add("its directory " + dir + " does not exist: the records of users' logins are lost");
    return problems;
  }
  const std::string dir_text = "its directory " + dir + " (" + UserName(ds.st_uid) + ":" +
                               GroupName(ds.st_gid) + " " + Octal(ds.st_mode) + ")";
  // Users other than root who may add entries to the directory.
  const bool users_write_dir = (ds.st_mode & S_IWOTH) ||
                               ((ds.st_mode & S_IWGRP) && ds.st_gid != 0) ||
                               (ds.st_uid != 0 && (ds.st_mode & S_IWUSR));
  struct stat fs;
  if (lstat(path.c_str(), &fs) != 0) {
    if (errno != ENOENT) {
      add(std::string("cannot be looked at: ") + strerror(errno));
    } else if (users_write_dir) {
      add("does not exist: the first login to write it makes it its user's own (mode 0644), "
          "and the other users' records are lost; make it writable for them, as " +
          dir_text + " is");
    } else {
      add("does not exist, and no user can create it in " + dir_text +
          ": the records of users' logins are lost");
    }
    return problems;
  }
  if (!S_ISREG(fs.st_mode)) {
    add("not a regular file: logins write no record to it");
    return problems;
  }
  const std::string file_text =
      UserName(fs.st_uid) + ":" + GroupName(fs.st_gid) + " " + Octal(fs.st_mode);
  const bool everyone = fs.st_mode & S_IWOTH;
  const bool group = fs.st_mode & S_IWGRP;
  const bool owner = fs.st_uid != 0 && (fs.st_mode & S_IWUSR);
  if (!everyone && !group && !owner) {
    add("no user but root can write it (" + file_text + "): the records of users' logins are lost");
    return problems;
  }
  for (const std::string& why : RotationWhys(fs, ds, file_text, dir_text)) add(why);
  return problems;
}

std::string FormatProblem(const Problem& p) { return p.file + ": " + p.what + ": " + p.why; }

std::vector<Problem> RecordDirProblems(const std::string& file, const std::string& dir,
                                       const LoginMode& mode) {
  std::vector<Problem> problems;
  auto add = [&](const std::string& why) { problems.push_back({file, "record", "dir " + why}); };
  // A user who owns nothing there: uid and gid that no account has. A
  // confined login runs with the binary's group.
  constexpr uid_t kNobody = static_cast<uid_t>(-2);
  const gid_t group = mode.confined ? mode.group : static_cast<gid_t>(-2);
  if (helper::Error err = shell::CheckRecordDir(dir, kNobody, group)) {
    add(err.message() + "; logins go on without it (or are refused, when it is required)");
    return problems;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return problems;
  const std::string text =
      dir + " (" + UserName(st.st_uid) + ":" + GroupName(st.st_gid) + " " + Octal(st.st_mode) + ")";
  const size_t slash = dir.rfind('/');
  const std::string parent = slash == 0 ? "/" : dir.substr(0, slash);
  struct stat ps;
  if (stat(parent.c_str(), &ps) == 0) {
    // Confined, the directory above may be root's and yv-shell's own group's
    // (the log's directory, say). What lies above it is judged all the same.
    shell::PathOwner owner;
    if (mode.confined && parent != "/") owner.place_group = mode.group;
    if (helper::Error err = shell::CheckTrustedPath(parent, owner, nullptr, &ps)) {
      add(dir + ": a user could put a directory of their own in its place: " + err.message());
    }
  }
  const mode_t m = st.st_mode;
  const bool others_make = (m & S_IWOTH) && (m & S_IXOTH);
  const bool group_makes =
      mode.confined && st.st_gid == mode.group && (m & S_IWGRP) && (m & S_IXGRP);
  if (!others_make && !group_makes) {
    add(text + ": logins can make no record in it, and their sessions go unrecorded; " +
        (mode.confined ? "make it 2770 root:" + GroupName(mode.group)
                       : std::string("make it 1733 (install -d -m 1733 ") + dir + ")"));
  } else if (mode.confined && (m & S_IXOTH)) {
    add(text +
        ": users can enter it, and alter or remove their own records there; make it 2770 "
        "root:" +
        GroupName(mode.group));
  }
  return problems;
}

namespace {

// The checks of the settings of one file after another, gathering their
// problems in order; what they look at is looked at once.
class SettingsCheck {
 public:
  SettingsCheck(engine::Client* engine, const LoginMode& mode) : engine_(engine), mode_(mode) {}

  std::vector<Problem> problems;
  shell::TrustCache trust;

  // Mount sources, as far as they are every user's: a login refuses one
  // that an account other than root (or the login user, for the part that
  // is the user's own) can redirect.
  void Mounts(const std::string& file, const shell::Container& c) {
    for (const std::string& source : shell::HostMountSources(c)) {
      const std::string shared = SharedMountPart(source);
      if (shared.empty()) continue;
      if (helper::Error err = shell::CheckTrustedPath(shared, {}, &trust)) {
        problems.push_back({file, "mount source " + Quoted(source),
                            err.message() + ": logins that mount it are refused"});
      }
    }
  }

  // Each image is looked up once; the answer is the problem's text or "".
  void Image(const std::string& file, const std::string& image) {
    if (engine_ == nullptr || image.empty()) return;
    auto [it, fresh] = images_.try_emplace(image);
    if (fresh) {
      size_t count = 0;
      if (helper::Error err = engine_->ImageList(image, &count)) {
        it->second = "cannot be looked up: " + err.message();
      } else if (count == 0) {
        it->second = "the engine at " + engine_->Host() +
                     " does not have it (a login would try to pull it first)";
      }
    }
    if (!it->second.empty()) problems.push_back({file, "image " + Quoted(image), it->second});
  }

  // The limits and the recording: a login leaves a bad one out.
  void Oversight(const std::string& file, const shell::Container& c) {
    for (const auto& [setting, why] : shell::OversightProblems(c)) {
      // The record directory as logins see it, below.
      if (setting == "record" && !c.Record->Dir.empty()) continue;
      problems.push_back({file, setting, why + "; logins go on without it"});
    }
    if (c.Record && !c.Record->Dir.empty()) {
      for (Problem& p : RecordDirProblems(file, c.Record->Dir, mode_)) {
        problems.push_back(std::move(p));
      }
    } else if (c.Record && c.Record->Required) {
      problems.push_back({file, "record", "required, but no dir is set: every login is refused"});
    }
  }

  // One include file as the selection saw it.
  void IncludeFile(const shell::IncludeFileTrace& f, const shell::MainConfig& main) {
    if (f.outcome == Outcome::kUnreadable) {
      problems.push_back({f.path, "unreadable", f.error.message()});
      return;
    }
    const shell::UserGroupMatch& m = f.config.Match;
    switch (f.outcome) {
      case Outcome::kUndecodable:
        problems.push_back({f.path, "undecodable", f.error.message()});
        return;
      case Outcome::kChangeable:  // skipped by every login
        problems.push_back({f.path, "changeable by users", f.error.message() + ": logins skip it"});
        return;
      case Outcome::kUnknownName:
        problems.push_back(
            {f.path, "match " + m.Type + " " + Quoted(m.Name), UnknownNameWhy(m, f.error)});
        return;
      case Outcome::kOtherType:
        problems.push_back({f.path, "match type " + Quoted(m.Type),
                            "never matches: only \"user\" and \"group\" do, in lower case"});
        return;
      default:
        break;
    }
    // An image taken from the main file has its line there.
    const std::string& own = f.config.Container.Image;
    if (own.empty() && main.Container.Image.empty()) {
      problems.push_back({f.path, "image", "not set, here nor in the main file"});
    }
    Image(f.path, own);
    Oversight(f.path, f.config.Container);
    Mounts(f.path, f.config.Container);
  }

 private:
  engine::Client* engine_;
  const LoginMode& mode_;
  std::map<std::string, std::string> images_;
};

}  // namespace

std::vector<Problem> Check(const std::string& main_path, engine::Client* engine,
                           const LoginMode& mode) {
  SettingsCheck check(engine, mode);
  std::vector<Problem>& problems = check.problems;
  shell::MainConfig main;
  if (!ReadMain(main_path, &main, &problems)) return problems;

  const std::string log_path =
      main.Logging.Path.empty() ? shell::kDefaultLogPath : main.Logging.Path;
  for (Problem& p : LogProblems(log_path, main.Logging.Level)) problems.push_back(std::move(p));

  shell::SelectionTrace trace;
  shell::getShellConfig(main.Include, main, Administrator(), &trace);
  if (trace.relative_pattern) {
    problems.push_back({main_path, "include " + Quoted(main.Include), RelativePatternWhy()});
  }
  // The directories include files are read from, even with none in them yet:
  // an account that can change one can add a file there.
  if (const std::string dir = PatternDirectory(main.Include); !dir.empty()) {
    if (helper::Error err = shell::CheckTrustedPath(dir, {}, &check.trust)) {
      problems.push_back({dir, "changeable by users", err.message()});
    }
  }
  check.Mounts(main_path, main.Container);
  if (main.Container.Image.empty()) {
    problems.push_back(
        {main_path, "image", "not set: users whom no include file matches get none"});
  }
  check.Image(main_path, main.Container.Image);
  check.Oversight(main_path, main.Container);
  for (const shell::IncludeFileTrace& f : trace.files) check.IncludeFile(f, main);
  return std::move(problems);
}

helper::Error ConfiguredImages(const std::string& main_path, std::vector<std::string>* out) {
  std::vector<Problem> problems;
  shell::MainConfig main;
  if (!ReadMain(main_path, &main, &problems)) return helper::Error(FormatProblem(problems.back()));
  shell::SelectionTrace trace;
  shell::getShellConfig(main.Include, main, Administrator(), &trace);
  auto add = [out](const std::string& image) {
    if (!image.empty() && std::find(out->begin(), out->end(), image) == out->end()) {
      out->push_back(image);
    }
  };
  add(main.Container.Image);
  for (const shell::IncludeFileTrace& f : trace.files) {
    if (f.outcome >= Outcome::kUnknownName) add(f.config.Container.Image);
  }
  return {};
}

helper::Error Explain(const std::string& main_path, const std::string& user_name,
                      std::string* out) {
  std::vector<Problem> problems;
  shell::Session s;
  if (!ReadMain(main_path, &s.mainConfig, &problems)) {
    return helper::Error(FormatProblem(problems.back()));
  }
  if (helper::Error err = platform::LookupUser(user_name, &s.currentUser)) return err;
  const platform::User& u = s.currentUser;
  // What a login of the user expands with: its own names and home.
  shell::SetUserVariables(u);

  shell::SelectionTrace trace;
  s.shellConfig = shell::getShellConfig(s.mainConfig.Include, s.mainConfig, u, &trace);
  const helper::Error name_err =
      shell::ContainerNameFor(s.shellConfig.Container.Prefix, u.Username, &s.containerName);
  s.isTerminalSession = true;

  // Every text from a file or the user database goes through Shown.
  std::string& o = *out;
  o += "user: " + Shown(u.Username) + " (uid " + u.Uid + ", gid " + u.Gid + ", home " +
       Shown(u.HomeDir) + ")\n";
  o += "main file: " + Shown(main_path) + "\n";
  for (const Problem& p : problems) o += "problem: " + Shown(FormatProblem(p)) + "\n";
  o += "include pattern: " + Shown(Quoted(s.mainConfig.Include));
  if (trace.relative_pattern) o += " (" + RelativePatternWhy() + ")";
  o += "\n";
  o += "include files, in the order a login reads them:\n";
  if (trace.files.empty()) o += "  none\n";
  for (const shell::IncludeFileTrace& f : trace.files) {
    o += "  " + Shown(f.path + ": " + OutcomeText(f, u.Username)) + "\n";
  }
  if (s.shellConfig.ConfigPath.empty()) {
    o += "selected: no include file; the main file's settings\n";
  } else {
    o += "selected: " + Shown(s.shellConfig.ConfigPath) +
         " (the last match wins; empty settings filled from the main file)\n";
  }
  o += "settings: " +
       shell::ContainerJson(s.shellConfig.Container)
           .dump(2, ' ', true, nlohmann::json::error_handler_t::replace) +
       "\n";
  if (name_err) {
    // A login of the user ends here, with this reason.
    o += "container name: none: " + Shown(name_err.message()) + "\n";
    return {};
  }
  o += "container name: " + Shown(s.containerName) + "\n";
  o += "entry point: " +
       Shown(nlohmann::json(shell::EntrypointOf(s.shellConfig.Container))
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
       (s.shellConfig.Container.Entrypoint.empty() ? " (the default)" : "") + "\n";
  o += "create request (a new container; \"Tty\" is false for a remote command):\n";
  o += "POST /containers/create?name=" + Shown(s.containerName) + "\n";
  o += Pretty(shell::CreateBody(s, shell::HostName())) + "\n";
  const std::vector<std::string> cmd = shell::BuildCommand(s.shellConfig.Container.Shell, {});
  o += "exec request (an interactive login; a remote command adds \"-c\" and the command to "
       "\"Cmd\", and \"Tty\" is false):\n";
  o += "POST /containers/{id}/exec\n";
  o += Pretty(shell::ExecConfigBody(s, cmd)) + "\n";
  return {};
}

helper::Error ListManaged(engine::Client& engine, const std::string& user,
                          std::vector<Managed>* out) {
  std::vector<engine::ContainerSummary> list;
  const std::string label = shell::kUserLabel;
  if (helper::Error err =
          engine.ContainerList("label", user.empty() ? label : label + "=" + user, &list)) {
    return err;
  }
  out->clear();
  for (const engine::ContainerSummary& c : list) {
    auto owner = c.Labels.find(label);
    if (owner == c.Labels.end() || (!user.empty() && owner->second != user)) continue;
    Managed m;
    m.user = owner->second;
    m.name = c.Names.empty() ? "" : c.Names.front().substr(c.Names.front().starts_with("/"));
    m.id = c.Id;
    m.image = c.Image;
    m.state = c.State;
    m.created = c.Created;
    engine::ContainerInspect inspect;
    if (helper::Error err = engine.ContainerInspectById(c.Id, &inspect)) {
      m.why = "could not be inspected: " + err.message();
    } else {
      m.sessions = 0;
      for (const std::string& exec_id : inspect.ExecIDs) {
        engine::ExecInspect exec;
        if (!engine.ExecInspectById(exec_id, &exec) && exec.Running) ++m.sessions;
      }
      // A label is anyone's to set; the rule a login joins by is not.
      platform::User labelled;
      if (helper::Error err = platform::LookupUser(m.user, &labelled)) {
        m.why = "no user of this host has that name";
      } else if (helper::Error err = shell::CheckOwnContainer(inspect, labelled)) {
        m.why = err.message();
      } else {
        m.owned = true;
      }
    }
    out->push_back(std::move(m));
  }
  std::sort(out->begin(), out->end(), [](const Managed& a, const Managed& b) {
    return a.user != b.user ? a.user < b.user : a.name < b.name;
  });
  return {};
}

std::string SessionsText(const std::vector<Managed>& list) {
  std::vector<std::vector<std::string>> owned = {
      {"USER", "CONTAINER", "IMAGE", "STATE", "SESSIONS", "SINCE"}};
  std::vector<std::vector<std::string>> others = {{"LABEL", "CONTAINER", "IMAGE", "STATE", "WHY"}};
  for (const Managed& m : list) {
    if (m.owned) {
      owned.push_back({m.user, m.name, m.image, m.state,
                       m.sessions < 0 ? "?" : std::to_string(m.sessions), LocalTime(m.created)});
    } else {
      others.push_back({m.user, m.name, m.image, m.state, m.why});
    }
  }
  std::string text = Table(owned);
  if (others.size() > 1) {
    text += "\nlabelled for a user but not that user's own (yv-shellctl never ends these):\n" +
            Table(others);
  }
  return text;
}

std::string SessionsJson(const std::vector<Managed>& list) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const Managed& m : list) {
    nlohmann::ordered_json entry = {
        {"user", m.user},
        {"container", m.name},
        {"id", m.id},
        {"image", m.image},
        {"state", m.state},
        {"sessions",
         m.sessions < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(m.sessions)},
        {"created", m.created},
        {"owned", m.owned}};
    if (!m.owned) entry["why"] = m.why;
    doc.push_back(std::move(entry));
  }
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

helper::Error End(engine::Client& engine, const std::vector<Managed>& list, std::string* report) {
  helper::Error failed;
  std::vector<const Managed*> ended;
  for (const Managed& m : list) {
    if (!m.owned) continue;
    const bool running = m.state == "running";
    helper::Error err = running ? engine.ContainerKill(m.id, "KILL") : engine.ContainerRemove(m.id);
    if (err && err.kind() != helper::Error::Kind::kNotFound) {
      *report += "could not end " + Shown(m.name) + ": " + Shown(err.message()) + "\n";
      if (!failed) failed = err;
      continue;
    }
    ended.push_back(&m);
    *report += (running ? "killed " : "removed ") + Shown(m.name);
    if (m.sessions > 0) {
      *report += " and with it " + std::to_string(m.sessions) + " running session" +
                 (m.sessions == 1 ? "" : "s");
    }
    *report += "\n";
  }
  if (failed) return failed;

  // The engine removes a killed container a moment after the kill.
  const auto deadline = std::chrono::steady_clock::now() + kGoneWait;
  for (const Managed* m : ended) {
    for (;;) {
      engine::ContainerInspect inspect;
      helper::Error err = engine.ContainerInspectById(m->id, &inspect);
      if (err && err.kind() == helper::Error::Kind::kNotFound) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        return helper::Error("container " + m->name + " is still there after " +
                             std::to_string(kGoneWait.count()) + "s");
      }
      std::this_thread::sleep_for(kGonePoll);
    }
  }
  return {};
}

namespace {
// A container this young may be another host's login's, started a moment
// before its session.
constexpr int64_t kYoungContainer = 60;
}  // namespace

helper::Error Reap(docker::Cli& cli, bool dry_run, std::vector<std::string>* lines) {
  shell::ReapOrphans(cli, {.uid = "", .dry_run = dry_run}, lines);
  std::vector<Managed> list;
  if (helper::Error err = ListManaged(*cli.Client, "", &list)) return err;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const Managed& m : list) {
    if (!m.owned || m.state != "running" || m.sessions != 0) continue;
    if (m.created > 0 && now - m.created < kYoungContainer) continue;
    platform::User account;
    if (platform::LookupUser(m.user, &account)) continue;  // owned implies one
    const std::string line = m.user + ": " + (dry_run ? "would remove" : "removing") +
                             " container " + m.name + ": no session runs in it";
    helper::LogInfo().Str("container", m.id).Msg(line);
    lines->push_back(line);
    if (dry_run) continue;
    // Counted again under the user's start lock: a login of this host may
    // have started a session in it since.
    if (!signalhandler::CountAndKill(cli, m.user, account.Uid, "", m.id)) {
      const std::string kept = m.user + ": container " + m.name + " kept: a session runs in it";
      helper::LogInfo().Str("container", m.id).Msg(kept);
      lines->push_back(kept);
    }
  }
  return {};
}

}  // namespace ctl
