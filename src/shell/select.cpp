#include "shell/select.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/file_read.h"
#include "helper/in_array.h"
#include "helper/json_value.h"
#include "helper/log.h"
#include "platform/pattern.h"
#include "shell/config_json.h"
#include "shell/confined.h"
#include "shell/expand.h"
#include "shell/trust.h"

namespace shell {
namespace {

using ojson = nlohmann::ordered_json;

ojson UserJson(const platform::User& user) {
  ojson out = ojson::object();
  out["Uid"] = user.Uid;
  out["Gid"] = user.Gid;
  out["Username"] = user.Username;
  out["Name"] = user.Name;
  out["HomeDir"] = user.HomeDir;
  return out;
}

ojson GroupJson(const platform::Group& group) {
  ojson out = ojson::object();
  out["Gid"] = group.Gid;
  out["Name"] = group.Name;
  return out;
}

// A debug record with one JSON field that is built only when the record is
// written: at a higher level, encoding every include file's settings would
// be most of the selection's own work.
template <typename MakeJson>
void DebugJson(std::string_view key, MakeJson make, std::string_view format,
               const std::string& arg) {
  helper::Event record = helper::LogDebug();
  if (record.enabled()) record.Json(key, helper::EncodeJson(make()));
  record.Msgf(format, arg);
}

// The include files that pattern names. A relative pattern would be taken
// from the login's working directory, which is the user's own: refused.
std::vector<std::string> IncludeFiles(const std::string& pattern, bool* refused) {
  if (!pattern.empty() && pattern[0] != '/') {
    *refused = true;
    helper::LogError()
        .Str("include", pattern)
        .Msgf("Include pattern %s is not an absolute path: no include file is read", pattern);
    return {};
  }
  return platform::ExpandPattern(pattern);
}

// Expands each value for this login. A variable that comes out empty is
// left out rather than sent empty ("TERM": "$TERM" with TERM unset), and a
// name that the exec's "NAME=value" form can't carry is left out too.
void ExpandEnvironment(std::map<std::string, std::string>* env) {
  for (auto it = env->begin(); it != env->end();) {
    const std::string& name = it->first;
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
      helper::LogWarn()
          .Str("name", name)
          .Msg("Leaving out an environment variable whose name can't be passed");
      it = env->erase(it);
      continue;
    }
    it->second = ExpandEnv(it->second, LoginVariable);
    it = it->second.empty() ? env->erase(it) : std::next(it);
  }
}

using Outcome = IncludeFileTrace::Outcome;

// Notes what became of one include file; a login keeps no trace.
void Note(SelectionTrace* trace, const std::string& path, Outcome outcome,
          const helper::Error& err = {}, const UserGroupConfig* config = nullptr) {
  if (trace == nullptr) return;
  IncludeFileTrace& t = trace->files.emplace_back();
  t.path = path;
  t.outcome = outcome;
  t.error = err;
  if (config != nullptr) t.config = *config;
}

// Reads one include file into config: false, noted, when it cannot be read,
// could be changed by an account other than root, or does not decode.
bool ReadIncludeFile(const std::string& name, TrustCache* trust, SelectionTrace* trace,
                     UserGroupConfig* config) {
  helper::LogInfo().Msgf("Reading config from %s", name);

  std::string content;
  struct stat st;
  if (helper::Error err = helper::ReadRegularFile(name, &content, &st)) {
    Note(trace, name, Outcome::kUnreadable, err);
    return false;
  }
  // A file another account could change is that account's word, not the
  // administrator's.
  if (helper::Error err = CheckTrustedPath(name, {}, trust, &st)) {
    helper::LogError()
        .Str("file", name)
        .Err(err)
        .Msgf("Include file %s is skipped: an account other than root can change it", name);
    Note(trace, name, Outcome::kChangeable, err);
    return false;
  }

  if (helper::Error err = DecodeUserGroupConfig(content, config)) {
    helper::LogDebug().Err(err).Msg("");
    Note(trace, name, Outcome::kUndecodable, err);
    return false;
  }
  DebugJson(
      "config", [&] { return UserGroupConfigJson(*config); }, "Config for %s", name);
  return true;
}

// Whether the file's match clause names one of the user's groups. gids is
// the user's group list, asked of the database at the first group file only
// (the dearest step per file, and the list cannot change during one
// selection).
bool MatchesGroup(const std::string& name, const UserGroupConfig& config,
                  const platform::User& current_user, std::optional<std::vector<std::string>>* gids,
                  SelectionTrace* trace) {
  platform::Group group;
  if (helper::Error err = platform::LookupGroup(config.Match.Name, &group)) {
    helper::LogDebug().Err(err).Msg("");
    Note(trace, name, Outcome::kUnknownName, err, &config);
    return false;
  }
  DebugJson(
      "group", [&] { return GroupJson(group); }, "Read config for group %s", group.Name);
  if (!*gids) {
    gids->emplace();
    // A list that can't be had is an empty one: no group file matches then.
    if (platform::GroupIds(current_user, &**gids)) (*gids)->clear();
  }
  const bool member = helper::InArray(group.Gid, **gids);
  Note(trace, name, member ? Outcome::kMatch : Outcome::kNoMatch, {}, &config);
  if (member) {
    helper::LogInfo().Msgf(
        "User %s is inside group %s. Assign to wanted config, but continue searching",
        current_user.Username, group.Name);
  }
  return member;
}

// Whether the file's match clause names the user.
bool MatchesUser(const std::string& name, const UserGroupConfig& config,
                 const platform::User& current_user, SelectionTrace* trace) {
  platform::User user;
  if (helper::Error err = platform::LookupUser(config.Match.Name, &user)) {
    helper::LogDebug().Err(err).Msg("");
    Note(trace, name, Outcome::kUnknownName, err, &config);
    return false;
  }
  DebugJson(
      "user", [&] { return UserJson(user); }, "Read config for user %s", user.Username);
  const bool same = user.Uid == current_user.Uid;
  Note(trace, name, same ? Outcome::kMatch : Outcome::kNoMatch, {}, &config);
  if (same) {
    helper::LogInfo().Msgf(
        "Matching config for user %s. Assign to wanted config, but continue searching",
        current_user.Username);
  }
  return same;
}

// The empty settings of a matched include file, taken from the main file.
void FillFromMain(const Container& main, Container* c) {
  for (auto [field, fallback] : {std::pair{&c->Image, &main.Image},
                                 {&c->Prefix, &main.Prefix},
                                 {&c->Entrypoint, &main.Entrypoint},
                                 {&c->Shell, &main.Shell},
                                 {&c->Workdir, &main.Workdir}}) {
    if (field->empty()) *field = *fallback;
  }
  // Lists are never merged: one with any element replaces the main list.
  if (!c->Volumes || c->Volumes->empty()) c->Volumes = main.Volumes;
  // Nor are objects: one with any member replaces the main one whole.
  if (!c->HostConfig.is_object() || c->HostConfig.empty()) c->HostConfig = main.HostConfig;
  if (!c->Env || c->Env->empty()) c->Env = main.Env;
  if (c->IdleTimeout.empty()) c->IdleTimeout = main.IdleTimeout;
  if (c->DetachedTimeout.empty()) c->DetachedTimeout = main.DetachedTimeout;
  if (c->MaxSessions == 0) c->MaxSessions = main.MaxSessions;
  if (!c->Record) c->Record = main.Record;
}

// The login's own values of the texts that may name variables.
void ExpandForLogin(Container* c) {
  if (c->Volumes) {
    const bool confined = Confined();
    for (Mount& m : *c->Volumes) {
      m.Source = ExpandSetting(m.Source, confined, "mount source");
      m.Target = ExpandSetting(m.Target, confined, "mount target");
    }
  }
  if (c->Env) ExpandEnvironment(&*c->Env);
}

}  // namespace

UserGroupConfig getShellConfig(const std::string& pattern, const MainConfig& main_config,
                               const platform::User& current_user, SelectionTrace* trace) {
  UserGroupConfig selected;
  bool matched = false;
  std::optional<std::vector<std::string>> gids;
  // The include files share their directories: each is looked at once.
  TrustCache trust;

  bool refused = false;
  const std::vector<std::string> names = IncludeFiles(pattern, &refused);
  if (trace != nullptr) trace->relative_pattern = refused;
  // The last file that matches wins.
  for (const std::string& name : names) {
    UserGroupConfig config;
    if (!ReadIncludeFile(name, &trust, trace, &config)) continue;
    bool match = false;
    if (config.Match.Type == "group") {
      match = MatchesGroup(name, config, current_user, &gids, trace);
    } else if (config.Match.Type == "user") {
      match = MatchesUser(name, config, current_user, trace);
    } else {
      Note(trace, name, Outcome::kOtherType, {}, &config);
    }
    if (match) {
      selected = std::move(config);
      selected.ConfigPath = name;
      matched = true;
    }
  }

  if (matched) {
    helper::LogInfo().Msgf(
        "Using config found in %s for user %s, missing field will use main config value",
        selected.ConfigPath, current_user.Username);
    FillFromMain(main_config.Container, &selected.Container);
  } else {
    helper::LogInfo().Msgf("No additional config matched for user %s, so we use the main config",
                           current_user.Username);
    selected.Match = UserGroupMatch{"user", current_user.Username};
    selected.ConfigPath.clear();
    selected.Container = main_config.Container;
  }
  ExpandForLogin(&selected.Container);
  return selected;
}

}  // namespace shell
