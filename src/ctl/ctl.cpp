#include "ctl/ctl.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "helper/file_read.h"
#include "platform/userdb.h"
#include "shell/config.h"
#include "shell/docker.h"
#include "shell/oversight.h"
#include "shell/session.h"
#include "shell/trust.h"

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
  if (helper::Error err = shell::CheckUnchangeableByUsers(path, st)) {
    problems->push_back({path, "changeable by users", err.message()});
  }
  if (helper::Error err = shell::DecodeMainConfig(content, main)) {
    problems->push_back({path, "undecodable", err.message()});
    return false;
  }
  return true;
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

std::string Pretty(const std::string& json_body) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(json_body, nullptr, false);
  if (doc.is_discarded()) return json_body;
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string OutcomeText(const shell::IncludeFileTrace& f, const std::string& user) {
  const shell::UserGroupMatch& m = f.config.Match;
  switch (f.outcome) {
    case Outcome::kUnreadable:
      return "not read: " + f.error.message();
    case Outcome::kChangeable:
      return "skipped, the user can change it: " + f.error.message();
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

}  // namespace

std::string FormatProblem(const Problem& p) { return p.file + ": " + p.what + ": " + p.why; }

std::vector<Problem> Check(const std::string& mainPath, engine::Client* engine) {
  std::vector<Problem> problems;
  shell::MainConfig main;
  if (!ReadMain(mainPath, &main, &problems)) return problems;

  shell::SelectionTrace trace;
  shell::getShellConfig(main.Include, main, Administrator(), &trace);
  if (trace.relativePattern) {
    problems.push_back({mainPath, "include " + Quoted(main.Include), RelativePatternWhy()});
  }

  // Each image is looked up once; the answer is the problem's text or "".
  std::map<std::string, std::string> images;
  auto check_image = [&](const std::string& file, const std::string& image) {
    if (engine == nullptr || image.empty()) return;
    auto [it, fresh] = images.try_emplace(image);
    if (fresh) {
      size_t count = 0;
      if (helper::Error err = engine->ImageList(image, &count)) {
        it->second = "cannot be looked up: " + err.message();
      } else if (count == 0) {
        it->second = "the engine at " + engine->Host() +
                     " does not have it (a login would try to pull it first)";
      }
    }
    if (!it->second.empty()) problems.push_back({file, "image " + Quoted(image), it->second});
  };
  if (main.Container.Image.empty()) {
    problems.push_back({mainPath, "image", "not set: users whom no include file matches get none"});
  }
  check_image(mainPath, main.Container.Image);
  // The limits and the recording: a login leaves a bad one out.
  auto check_oversight = [&](const std::string& file, const shell::Container& c) {
    for (const auto& [setting, why] : shell::OversightProblems(c)) {
      problems.push_back({file, setting, why + "; logins go on without it"});
    }
  };
  check_oversight(mainPath, main.Container);

  for (const shell::IncludeFileTrace& f : trace.files) {
    if (f.outcome == Outcome::kUnreadable) {
      problems.push_back({f.path, "unreadable", f.error.message()});
      continue;
    }
    struct stat st;
    if (stat(f.path.c_str(), &st) == 0) {
      if (helper::Error err = shell::CheckUnchangeableByUsers(f.path, st)) {
        problems.push_back({f.path, "changeable by users", err.message()});
      }
    }
    const shell::UserGroupMatch& m = f.config.Match;
    switch (f.outcome) {
      case Outcome::kUndecodable:
        problems.push_back({f.path, "undecodable", f.error.message()});
        continue;
      case Outcome::kChangeable:  // never for root; the check for every user is above
        continue;
      case Outcome::kUnknownName:
        problems.push_back(
            {f.path, "match " + m.Type + " " + Quoted(m.Name), UnknownNameWhy(m, f.error)});
        continue;
      case Outcome::kOtherType:
        problems.push_back({f.path, "match type " + Quoted(m.Type),
                            "never matches: only \"user\" and \"group\" do, in lower case"});
        continue;
      default:
        break;
    }
    // An image taken from the main file has its line there.
    const std::string& own = f.config.Container.Image;
    if (own.empty() && main.Container.Image.empty()) {
      problems.push_back({f.path, "image", "not set, here nor in the main file"});
    }
    check_image(f.path, own);
    check_oversight(f.path, f.config.Container);
  }
  return problems;
}

helper::Error Explain(const std::string& mainPath, const std::string& userName, std::string* out) {
  std::vector<Problem> problems;
  shell::Session s;
  if (!ReadMain(mainPath, &s.mainConfig, &problems)) {
    return helper::Error(FormatProblem(problems.back()));
  }
  if (helper::Error err = platform::LookupUser(userName, &s.currentUser)) return err;
  const platform::User& u = s.currentUser;
  // What a login of the user expands with: its own names and home.
  setenv("USER", u.Username.c_str(), 1);
  setenv("LOGNAME", u.Username.c_str(), 1);
  setenv("HOME", u.HomeDir.c_str(), 1);

  shell::SelectionTrace trace;
  s.shellConfig = shell::getShellConfig(s.mainConfig.Include, s.mainConfig, u, &trace);
  s.containerName = shell::ContainerNameFor(s.shellConfig.Container.Prefix, u.Username);
  s.isTerminalSession = true;

  std::string& o = *out;
  o += "user: " + u.Username + " (uid " + u.Uid + ", gid " + u.Gid + ", home " + u.HomeDir + ")\n";
  o += "main file: " + mainPath + "\n";
  for (const Problem& p : problems) o += "problem: " + FormatProblem(p) + "\n";
  o += "include pattern: " + Quoted(s.mainConfig.Include);
  if (trace.relativePattern) o += " (" + RelativePatternWhy() + ")";
  o += "\n";
  o += "include files, in the order a login reads them:\n";
  if (trace.files.empty()) o += "  none\n";
  for (const shell::IncludeFileTrace& f : trace.files) {
    o += "  " + f.path + ": " + OutcomeText(f, u.Username) + "\n";
  }
  if (s.shellConfig.ConfigPath.empty()) {
    o += "selected: no include file; the main file's settings\n";
  } else {
    o += "selected: " + s.shellConfig.ConfigPath +
         " (the last match wins; empty settings filled from the main file)\n";
  }
  o += "settings: " + shell::ContainerJson(s.shellConfig.Container).dump(2) + "\n";
  o += "container name: " + s.containerName + "\n";
  o += "create request (a new container; \"Tty\" is false for a remote command):\n";
  o += "POST /containers/create?name=" + s.containerName + "\n";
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
    if (!engine.ContainerInspectById(c.Id, &inspect)) {
      m.sessions = 0;
      for (const std::string& exec_id : inspect.ExecIDs) {
        engine::ExecInspect exec;
        if (!engine.ExecInspectById(exec_id, &exec) && exec.Running) ++m.sessions;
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
  std::vector<std::vector<std::string>> rows = {
      {"USER", "CONTAINER", "IMAGE", "STATE", "SESSIONS", "SINCE"}};
  for (const Managed& m : list) {
    rows.push_back({m.user, m.name, m.image, m.state,
                    m.sessions < 0 ? "?" : std::to_string(m.sessions), LocalTime(m.created)});
  }
  std::vector<size_t> width(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    text += line + "\n";
  }
  return text;
}

std::string SessionsJson(const std::vector<Managed>& list) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const Managed& m : list) {
    doc.push_back({{"user", m.user},
                   {"container", m.name},
                   {"id", m.id},
                   {"image", m.image},
                   {"state", m.state},
                   {"sessions", m.sessions < 0 ? nlohmann::ordered_json(nullptr)
                                               : nlohmann::ordered_json(m.sessions)},
                   {"created", m.created}});
  }
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

helper::Error End(engine::Client& engine, const std::vector<Managed>& list, std::string* report) {
  helper::Error failed;
  for (const Managed& m : list) {
    const bool running = m.state == "running";
    helper::Error err = running ? engine.ContainerKill(m.id, "KILL") : engine.ContainerRemove(m.id);
    if (err && !err.message().starts_with("Error: No such container")) {
      *report += "could not end " + m.name + ": " + err.message() + "\n";
      if (!failed) failed = err;
      continue;
    }
    *report += (running ? "killed " : "removed ") + m.name;
    if (m.sessions > 0) {
      *report += " and with it " + std::to_string(m.sessions) + " running session" +
                 (m.sessions == 1 ? "" : "s");
    }
    *report += "\n";
  }
  if (failed) return failed;

  // The engine removes a killed container a moment after the kill.
  const auto deadline = std::chrono::steady_clock::now() + kGoneWait;
  for (const Managed& m : list) {
    for (;;) {
      engine::ContainerInspect inspect;
      helper::Error err = engine.ContainerInspectById(m.id, &inspect);
      if (err && err.message().starts_with("Error: No such container")) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        return helper::Error("container " + m.name + " is still there after " +
                             std::to_string(kGoneWait.count()) + "s");
      }
      std::this_thread::sleep_for(kGonePoll);
    }
  }
  return {};
}

}  // namespace ctl
