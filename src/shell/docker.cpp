#include "shell/docker.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "docker/cli.h"
#include "docker/detach_keys.h"
#include "docker/hijack.h"
#include "docker/tty.h"
#include "helper/log.h"
#include "helper/thread.h"
#include "platform/pidfd.h"
#include "shell/config.h"
#include "shell/config_json.h"
#include "shell/confined.h"
#include "shell/container_name.h"
#include "shell/exact_command.h"
#include "shell/expand.h"
#include "shell/idle_limit.h"
#include "shell/lease.h"
#include "shell/login.h"
#include "shell/oversight_settings.h"
#include "shell/pull_display.h"
#include "shell/record.h"
#include "shell/session_cap.h"
#include "shell/trust.h"
#include "signalhandler/shutdown.h"
#include "signalhandler/start_lock.h"

namespace shell {
namespace {

// How long a create refused for its name is retried. The name is held by a
// container that another login of the same user has just created (it will
// run in a moment: join it), or by one that the engine is still removing
// after the previous session's kill (the name frees in a moment: create).
constexpr auto kNameWait = std::chrono::seconds(10);
constexpr auto kNamePoll = std::chrono::milliseconds(50);
// How many times a login looks for its container when the one it found
// stops before the session has started in it.
constexpr int kLookups = 3;

bool HasName(const engine::ContainerSummary& c, const std::string& name) {
  const std::string wanted = "/" + name;
  for (const std::string& n : c.Names) {
    if (n == wanted) return true;
  }
  return false;
}

// Whether a container is young enough to be another login's that is about
// to start it; one older than the wait was left behind by a failed start.
bool RecentlyCreated(const engine::ContainerSummary& c) {
  if (c.Created <= 0) return true;  // not reported: give it the wait
  const auto created = std::chrono::system_clock::time_point(std::chrono::seconds(c.Created));
  return std::chrono::system_clock::now() - created < kNameWait;
}

// A container found under the user's container name is accepted only when it
// is the user's own (CheckOwnContainer). False when it has gone meanwhile.
// Any other ends the login here: it is neither joined, killed nor removed.
// known: its inspection, when the caller has it already.
bool AcceptOwn(Login& login, docker::Cli& cli, const engine::ContainerSummary& c,
               const engine::ContainerInspect* known = nullptr) {
  const Session& s = login.session();
  engine::ContainerInspect inspect;
  if (known != nullptr) {
    inspect = *known;
  } else if (helper::Error err = cli.Client->ContainerInspectById(c.Id, &inspect)) {
    if (err.kind() == helper::Error::Kind::kNotFound) return false;
    login.Fail(err);
  }
  helper::Error why = CheckOwnContainer(inspect, s.currentUser);
  if (!why) return true;
  helper::StderrLine("A container named " + s.containerName + " exists and is not yours (" +
                     why.message() + "); ask your administrator to remove it");
  helper::LogError()
      .Str("container", c.Id)
      .Err(why)
      .Msgf("Container %s exists and is not the container of user %s", s.containerName,
            s.currentUser.Username);
  login.Exit(1);
}

// Removes a container; a failure is logged with the engine's words. One
// that is gone already is what was wanted.
void Remove(docker::Cli& cli, const std::string& id) {
  helper::Error err = cli.Client->ContainerRemove(id);
  if (err && err.kind() != helper::Error::Kind::kNotFound) {
    helper::LogError().Err(err).Msgf("Container %s could not be removed", id);
  }
}

void RemoveStopped(docker::Cli& cli, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    helper::LogDebug().Msgf("Container %s is not running. So remove it.", id);
    Remove(cli, id);
  }
}

// The wait for a container name that another login holds for a moment:
// calls attempt every kNamePoll until it returns true, for kNameWait. The
// argument tells attempt that the wait is over, so that this call is its last.
template <typename Attempt>
void RetryDuringNameWait(Attempt attempt) {
  const auto deadline = std::chrono::steady_clock::now() + kNameWait;
  for (;;) {
    const bool last = std::chrono::steady_clock::now() >= deadline;
    if (attempt(last) || last) return;
    std::this_thread::sleep_for(kNamePoll);
  }
}

}  // namespace

NameLookup LookUp(Login& login, docker::Cli& cli) {
  const std::string& name = login.session().containerName;
  NameLookup found;
  // Most logins find their container running: one inspection by its name
  // tells that and whose it is. No container of that name answers 404. The
  // engine falls back to an id prefix when no name matches, so only an
  // answer that carries the name counts; a container in any other state, or
  // a failed look, goes through the list as before.
  engine::ContainerInspect named;
  if (helper::Error err = cli.Client->ContainerInspectById(name, &named)) {
    if (err.kind() == helper::Error::Kind::kNotFound) return found;
  } else if (named.Name == "/" + name && named.Status == "running" && !named.Id.empty()) {
    engine::ContainerSummary c;
    c.Id = named.Id;
    c.Names = {named.Name};
    c.State = named.Status;
    if (AcceptOwn(login, cli, c, &named)) found.running = std::move(c);
    return found;
  }
  std::vector<engine::ContainerSummary> list;
  // A failed list counts as an empty one: a new container is created (and
  // the create is refused if the name is taken after all).
  if (helper::Error err = cli.Client->ContainerList("name", name, &list)) {
    helper::LogWarn().Err(err).Msgf("Unable to list the containers named %s", name);
  }
  for (const engine::ContainerSummary& c : list) {
    if (!HasName(c, name)) continue;  // the filter also matches box-bobby for box-bob
    if (!AcceptOwn(login, cli, c)) continue;
    if (c.State == "running") {
      if (found.running.Id.empty()) found.running = c;
    } else if (c.State == "created" && RecentlyCreated(c)) {
      found.starting.push_back(c.Id);
    } else {
      found.stopped.push_back(c.Id);
    }
  }
  return found;
}

namespace {

engine::ContainerSummary getRunningContainer(Login& login, docker::Cli& cli) {
  const Session& s = login.session();
  helper::LogDebug().Msgf("Checking if container %s is running", s.containerName);
  // A container created and not yet started is most likely another login's
  // of the same user, which starts it a moment later; removing it would end
  // that login. Wait for it to run and join it; one still not started after
  // kNameWait was left behind, and goes like any stopped one.
  engine::ContainerSummary running;
  RetryDuringNameWait([&](bool last) {
    NameLookup found = LookUp(login, cli);
    RemoveStopped(cli, found.stopped);
    if (last) RemoveStopped(cli, found.starting);
    running = found.running;
    return !running.Id.empty() || found.starting.empty();
  });
  return running;
}

bool isImageExist(docker::Cli& cli, const std::string& image) {
  size_t count = 0;
  if (helper::Error err = cli.Client->ImageList(image, &count)) {
    // Counts as absent: the pull that follows finds out.
    helper::LogWarn().Err(err).Msgf("Unable to list the images named %s", image);
    return false;
  }
  return count > 0;
}

// The pull's own error, logged: why the image is still missing, should the
// create then fail for it.
// The person waiting sees it: a terminal login one line kept up to date on
// standard error, a remote command's login a line at each end.
helper::Error downloadImage(docker::Cli& cli, const Session& s, const std::string& image) {
  PullDisplay display(2, image, s.isTerminalSession && isatty(2) == 1);
  display.Begin();
  helper::Error err = cli.Client->ImagePull(
      image, [&display](const engine::PullState& state) { display.Update(state); });
  // Should the create fail for it, the reason ends the login on a line of its own.
  display.End(err, /*with_reason=*/false);
  if (err) {
    err = err.Prefixed("unable to pull image " + image + ": ");
    helper::LogError().Err(err).Msgf("Image %s could not be pulled", image);
  }
  return err;
}

}  // namespace

namespace {

// The user's groups besides the primary one, numeric, as the user database
// lists them now; none when the list can't be had.
std::vector<std::string> SupplementaryGroups(const platform::User& user) {
  std::vector<std::string> gids;
  if (platform::GroupIds(user, &gids)) {
    helper::LogWarn().Msgf("Unable to list the groups of user %s", user.Username);
    return {};
  }
  std::erase(gids, user.Gid);
  return gids;
}

// The configured host configuration without the members that yv-shell sets
// itself. The engine matches member names without regard to letter case,
// so "autoremove" would count as AutoRemove: such spellings go too.
nlohmann::ordered_json ConfiguredHostConfig(const nlohmann::json& configured) {
  nlohmann::ordered_json host = nlohmann::ordered_json::object();
  if (!configured.is_object()) return host;
  for (const auto& [key, value] : configured.items()) {
    if (FoldEquals(key, "AutoRemove") || FoldEquals(key, "Mounts")) {
      helper::LogWarn()
          .Str("key", key)
          .Msgf("Ignoring %s in hostConfig: yv-shell sets it (mounts belong in volumes)", key);
      continue;
    }
    host[key] = value;
  }
  return host;
}

}  // namespace

std::vector<std::string> EntrypointOf(const Container& container) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : ExpandSetting(container.Entrypoint, Confined(), "entrypoint") + ' ') {
    if (ch != ' ') {
      word += ch;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (words.empty()) words.push_back("/bin/bash");
  return words;
}

std::string CreateBody(const Session& s, const std::string& hostname) {
  const Container& c = s.shellConfig.Container;
  nlohmann::ordered_json mounts = nlohmann::ordered_json::array();
  if (c.Volumes) {
    for (const Mount& m : *c.Volumes) mounts.push_back(MountJson(m));
  }
  nlohmann::ordered_json host = ConfiguredHostConfig(c.HostConfig);
  host["AutoRemove"] = true;
  if (!mounts.empty()) host["Mounts"] = std::move(mounts);
  // The whole identity: group permissions inside are the host's.
  const std::vector<std::string> groups = SupplementaryGroups(s.currentUser);
  if (!groups.empty()) host["GroupAdd"] = groups;
  nlohmann::ordered_json body = {
      {"Hostname", hostname},
      {"User", s.currentUser.Uid + ":" + s.currentUser.Gid},
      {"AttachStdin", false},
      {"AttachStdout", false},
      {"AttachStderr", false},
      {"OpenStdin", true},
      {"Tty", s.isTerminalSession},
      {"Image", c.Image},
      {"Entrypoint", EntrypointOf(c)},
      {"WorkingDir", ExpandSetting(c.Workdir, Confined(), "workdir")},
      {"Labels", {{kUserLabel, s.currentUser.Username}}},
      {"HostConfig", std::move(host)},
  };
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

engine::ContainerSummary createContainer(Login& login, docker::Cli& cli) {
  const Session& s = login.session();
  const std::string& image = s.shellConfig.Container.Image;
  const std::string hostname = HostName();
  helper::LogDebug().Msgf("Creating container using image %s and hostname %s", image, hostname);
  helper::Error pull_err;
  if (!isImageExist(cli, image)) pull_err = downloadImage(cli, s, image);

  const std::string body = CreateBody(s, hostname);
  std::string id;
  engine::ContainerSummary running;
  RetryDuringNameWait([&](bool last) {
    helper::Error err;
    {
      signalhandler::CreatingContainer creating(login.teardown(), s.containerName);
      err = cli.Client->ContainerCreate(s.containerName, body, &id);
      if (!err) creating.Made(id);
    }
    if (!err) return true;
    if (pull_err && err.kind() == helper::Error::Kind::kNotFound) {
      // "No such image": the pull's reason is the one that helps the user.
      helper::LogError().Err(err).Msgf("Container %s could not be created", s.containerName);
      login.Fail(pull_err);
    }
    if (err.kind() != helper::Error::Kind::kNameConflict || last) login.Fail(err);
    running = LookUp(login, cli).running;
    return !running.Id.empty();
  });
  if (!running.Id.empty()) return running;
  if (helper::Error err = cli.Client->ContainerStart(id)) {
    // Left in "created", it would only hold up this user's next logins.
    helper::LogError().Err(err).Msgf("Container %s could not be started; removing it", id);
    Remove(cli, id);
    login.Fail(err);
  }
  helper::LogDebug().Msgf("Container %s started", id);

  std::vector<engine::ContainerSummary> list;
  if (helper::Error err = cli.Client->ContainerList("id", id, &list)) {
    helper::LogWarn().Err(err).Msgf("Unable to list the new container %s", id);
  }
  if (!list.empty()) return list.front();
  engine::ContainerSummary created;
  created.Id = id;
  return created;
}

std::vector<std::string> SplitAtSpaces(const std::string& text) {
  std::vector<std::string> parts(1);
  for (char ch : text) {
    if (ch == ' ') {
      parts.emplace_back();
    } else {
      parts.back() += ch;
    }
  }
  return parts;
}

}  // namespace

std::vector<std::string> BuildCommand(const std::string& shell,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> cmd = SplitAtSpaces(ExpandSetting(shell, Confined(), "shell"));
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

std::vector<std::string> ExecEnv(const Container& container, const std::string& program) {
  std::map<std::string, std::string> env =
      container.Env.value_or(std::map<std::string, std::string>{});
  // Without it bash takes SHELL from the passwd entry, which names yv-shell,
  // a program the image lacks: tmux, vim's :shell and script then fail.
  if (!program.empty()) env.emplace("SHELL", program);
  std::vector<std::string> list;
  for (const auto& [name, value] : env) list.push_back(name + "=" + value);
  return list;
}

std::string ExecConfigBody(const Session& s, const std::vector<std::string>& cmd) {
  const std::vector<std::string> env =
      ExecEnv(s.shellConfig.Container, cmd.empty() ? std::string() : cmd.front());
  nlohmann::ordered_json body = {
      {"User", ""},
      {"Privileged", false},
      {"Tty", s.isTerminalSession},
      {"AttachStdin", true},
      {"AttachStderr", true},
      {"AttachStdout", true},
      {"Detach", false},
      // The engine is told the keys the pump filters out, so that it never
      // applies keys of its own (Docker's default is the same ctrl-p ctrl-q,
      // which it would otherwise act on when they arrive in one read).
      {"DetachKeys", docker::kDefaultDetachKeysText},
      {"Env", env.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(env)},
      {"WorkingDir", ExpandSetting(s.shellConfig.Container.Workdir, Confined(), "workdir")},
      {"Cmd", ExactCommand(cmd)},
  };
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Whether an exec create was refused for a container that no longer runs:
// stopped, or removed (with its execs).
bool RefusedAsGone(const helper::Error& err) {
  return err.kind() == helper::Error::Kind::kNotRunning ||
         err.kind() == helper::Error::Kind::kNotFound;
}

// Whether the container has stopped or gone since it was found running.
bool ContainerGone(docker::Cli& cli, const std::string& id) {
  engine::ContainerInspect inspect;
  if (helper::Error err = cli.Client->ContainerInspectById(id, &inspect)) {
    return err.kind() == helper::Error::Kind::kNotFound;
  }
  return inspect.HasState && !inspect.Running;
}

// Waits (bounded) until a dying container no longer runs: the engine removes
// it soon after the kill, and a new one can then take its name.
void WaitStopped(docker::Cli& cli, const std::string& id) {
  RetryDuringNameWait([&](bool) { return ContainerGone(cli, id); });
}

// A login whose session must be recorded and cannot be: refused before
// anything is started for it.
[[noreturn]] void RefuseUnrecorded(Login& login, const std::string& why) {
  helper::StderrLine("yv-shell: login refused: the session cannot be recorded: " + why);
  helper::LogError()
      .Str("reason", why)
      .Msgf("Login of %s refused: the session cannot be recorded: %s",
            login.session().currentUser.Username, why);
  login.Exit(1);
}

// The record of a session that must be recorded can no longer be written
// (a full disk): the session ends, on a thread of its own (the caller is a
// relay, which the teardown outlives).
void EndUnrecorded(const signalhandler::Teardown& teardown, const helper::Error& why) {
  auto end = [teardown, why] {
    helper::StderrLine("yv-shell: ending the session: its record can no longer be written: " +
                       why.message());
    helper::LogError().Err(why).Msgf(
        "%s's session %s is ended: its record can no longer be written", teardown.user_name,
        teardown.session_id);
    signalhandler::ExitContainer(teardown, signalhandler::Reason::kFatal);
  };
  if (helper::StartThread(end)) end();
}

// The login's record, when it is recorded: begun with its header, its end
// written when the login ends. Null when it is not recorded.
SessionRecord* StartRecord(Login& login, docker::Cli& cli, const Oversight& limits) {
  const Session& s = login.session();
  if (!limits.record) {
    if (limits.record_required) {
      const RecordSettings* set =
          s.shellConfig.Container.Record ? &*s.shellConfig.Container.Record : nullptr;
      RefuseUnrecorded(login, set == nullptr || set->Dir.empty()
                                  ? "no record directory is set"
                                  : "the record directory " + set->Dir + " is not usable");
    }
    return nullptr;
  }
  RecordHeader header;
  header.user = s.currentUser.Username;
  header.container = s.containerName;
  header.command = BuildCommand(s.shellConfig.Container.Shell, s.args);
  header.cast = RecordsAsCast(*limits.record, s.isTerminalSession, s.args);
  if (s.isTerminalSession) {
    const docker::OutStream::Size size = cli.Out->TtySize();
    header.width = size.width;
    header.height = size.height;
  }
  helper::Error err;
  SessionRecord* record = SessionRecord::Start(*limits.record, header, &err).release();
  if (record == nullptr) {
    if (limits.record_required) RefuseUnrecorded(login, err.message());
    helper::LogError().Err(err).Msgf("The session of %s is not recorded", s.currentUser.Username);
    return nullptr;
  }
  // The login's end writes the record's end: its status is known only then.
  login.SetRecord(record);
  return record;
}

// The exec's create, after which the lease names it. The error of a create
// refused because the container stopped under this login; every other
// failure is fatal.
helper::Error CreateExec(Login& login, docker::Cli& cli, const std::string& container_id,
                         std::string* session_id) {
  const Session& s = login.session();
  const std::vector<std::string> cmd = BuildCommand(s.shellConfig.Container.Shell, s.args);
  // The command is the user's own text: cut, so that a long one can't fill the log.
  // Shown as sent, where a byte outside UTF-8 is an octal escape, not U+FFFD.
  helper::LogDebug()
      .Json("cmd", helper::EncodeStringList(helper::BoundList(ExactCommand(cmd))))
      .Msg("");

  login.teardown().BeforeMaking();
  helper::Error err = cli.Client->ExecCreate(container_id, ExecConfigBody(s, cmd), session_id);
  helper::LogInfo().Msgf("Session id is: %s", *session_id);
  if (err) {
    if (RefusedAsGone(err) && ContainerGone(cli, container_id)) {
      login.lease().Drop();
      return err;
    }
    login.Fail(err);
  }
  login.lease().Name(*session_id, container_id);
  return {};
}

// From the exec's existence on, a signal or a failure tears the session
// down; the record names it, and a record that must be kept ends it when
// it fails; without a terminal, the login's output readers are watched.
signalhandler::Teardown ArmSession(Login& login, docker::Cli& cli, const std::string& session_id,
                                   const std::string& container_id, const Oversight& limits,
                                   SessionRecord* record) {
  const Session& s = login.session();
  const signalhandler::Teardown teardown{.cli = &cli,
                                         .user_name = s.currentUser.Username,
                                         .user_id = s.currentUser.Uid,
                                         .session_id = session_id,
                                         .container_id = container_id,
                                         .owner = &login.teardown()};
  signalhandler::StartShutdown(teardown);
  if (record != nullptr) {
    record->SetSession(session_id);
    helper::LogInfo().Str("record", record->path()).Msgf("Recording session %s", session_id);
    if (limits.record_required) {
      record->OnFailure([teardown](const helper::Error& why) { EndUnrecorded(teardown, why); });
    }
  }
  // Without a terminal no hang-up comes when the client goes: the login's
  // output pipes tell instead.
  if (!s.isTerminalSession) signalhandler::WatchOutputReaders(login.teardown());
  return teardown;
}

// The exec's start. The error of one refused because the container stopped
// under this login; every other failure is fatal.
helper::Error AttachExec(Login& login, docker::Cli& cli, const std::string& session_id,
                         const std::string& container_id,
                         std::shared_ptr<engine::HijackedConn>* resp) {
  std::unique_ptr<engine::HijackedConn> conn;
  login.teardown().BeforeMaking();
  helper::Error attach_err =
      cli.Client->ExecAttach(session_id, login.session().isTerminalSession, &conn);
  // Started (or refused): another login's teardown may count it from here.
  signalhandler::ReleaseStartLock();
  login.session_cap().Release(cli, session_id);
  if (attach_err) {
    // A signal's teardown already under way ends the process its own way.
    login.teardown().AwaitTeardownIfBegun();
    // The engine's refusal of a start in a container killed meanwhile comes
    // as a bare status, so the container's state alone tells.
    if (ContainerGone(cli, container_id)) {
      login.lease().Drop();
      return attach_err;
    }
    login.Fail(attach_err);
  }
  *resp = std::move(conn);
  return {};
}

// The streams as the pump sees them: through the idle limit's taps when
// there is one, and the record's when the session is recorded. They live
// until the process ends, as the relays may.
struct PumpStreams {
  platform::ReadCloser* input;
  platform::Writer* output;
  platform::Writer* error;
};

PumpStreams TapStreams(const Session& s, docker::Cli& cli, const Oversight& limits,
                       SessionRecord* record, const signalhandler::Teardown& teardown) {
  PumpStreams streams{
      .input = cli.In.get(),
      .output = cli.Out.get(),
      .error = s.isTerminalSession ? static_cast<platform::Writer*>(cli.Out.get()) : cli.Err.get(),
  };
  if (s.isTerminalSession && limits.idle.count() > 0) {
    auto* activity = new Activity();
    streams.input = new ActivityReader(streams.input, activity);
    streams.output = new ActivityWriter(streams.output, activity);
    WatchIdle(activity, cli.Out.get(), limits.idle, limits.idle_text, teardown);
  }
  if (record != nullptr) {
    streams.input = new RecordReader(streams.input, record);
    streams.output = new RecordWriter(streams.output, record);
    if (streams.error != nullptr && !s.isTerminalSession) {
      streams.error = new RecordWriter(streams.error, record);
    }
  }
  return streams;
}

// A terminal session follows the window's size (into the record too).
void FollowTerminalSize(Login& login, docker::Cli& cli, const std::string& session_id,
                        SessionRecord* record) {
  if (!login.session().isTerminalSession || !cli.In->isTty()) return;
  docker::SizeFunc on_change;
  if (record != nullptr) {
    on_change = [record](const docker::OutStream::Size& size) {
      record->Resize(size.width, size.height);
    };
  }
  if (helper::Error err = docker::MonitorTtySize(cli, session_id, std::move(on_change))) {
    login.Fail(err);
  }
}

// The pump runs on the calling thread, which has nothing else to do until
// it ends; then the teardown ends the login.
[[noreturn]] void PumpSession(Login& login, docker::Cli& cli, const PumpStreams& streams,
                              std::shared_ptr<engine::HijackedConn> resp,
                              const signalhandler::Teardown& teardown) {
  docker::HijackedIOStreamer streamer;
  streamer.Streams = &cli;
  streamer.InputStream = streams.input;
  streamer.OutputStream = streams.output;
  streamer.ErrorStream = streams.error;
  streamer.Resp = std::move(resp);
  streamer.Tty = login.session().isTerminalSession;
  streamer.FailLogin = [&login](const helper::Error& err) { login.Fail(err); };
  const helper::Error result = streamer.Stream();
  signalhandler::Reason reason = signalhandler::Reason::kSessionEnded;
  if (result) {
    helper::LogWarn().Err(result).Msg("Error hijack");
    // A failed relay (the login's output closed early, the engine's stream
    // broke) is not the command's end: the teardown hangs the session up.
    reason = result.kind() == helper::Error::Kind::kDetach ? signalhandler::Reason::kDetached
                                                           : signalhandler::Reason::kBroken;
  }
  login.teardown().ExitContainer(teardown, reason);
}

// Runs the session; does not return once the exec has started. Returns the
// error of a create or attach that failed because the container stopped
// under this login (another login's teardown killed it a moment after this
// one found it running); every other failure is fatal.
helper::Error execContainer(Login& login, docker::Cli& cli,
                            const engine::ContainerSummary& container, const Oversight& limits,
                            SessionRecord* record) {
  std::string session_id;
  if (helper::Error gone = CreateExec(login, cli, container.Id, &session_id)) return gone;
  const signalhandler::Teardown teardown =
      ArmSession(login, cli, session_id, container.Id, limits, record);
  std::shared_ptr<engine::HijackedConn> resp;
  if (helper::Error gone = AttachExec(login, cli, session_id, container.Id, &resp)) return gone;
  const PumpStreams streams = TapStreams(login.session(), cli, limits, record, teardown);
  FollowTerminalSize(login, cli, session_id, record);
  PumpSession(login, cli, streams, std::move(resp), teardown);
}

// The container the session runs in: the user's running one (its orphaned
// sessions hung up first, and the cap enforced), or a new one.
engine::ContainerSummary FindOrCreateContainer(Login& login, docker::Cli& cli,
                                               const Oversight& limits) {
  const Session& session = login.session();
  engine::ContainerSummary container = getRunningContainer(login, cli);
  if (container.Id.empty()) {
    helper::LogInfo().Msgf("Starting new container for user %s", session.currentUser.Username);
    return createContainer(login, cli);
  }
  // Sessions of this user's that lost their login (killed, the host's
  // power cut) are hung up before they count.
  std::vector<std::string> reaped;
  ReapOrphans(cli, {.uid = session.currentUser.Uid, .kill = false}, &reaped);
  if (EnforceSessionCap(cli, session, container.Id, limits.max_sessions)) login.Exit(1);
  helper::LogInfo().Msgf("Container for user %s existed. Run exec...",
                         session.currentUser.Username);
  return container;
}

}  // namespace

void CallDocker(Login& login) {
  const Session& session = login.session();
  // Lives until the process ends: the pump, the watchers and the teardown
  // borrow it from their own threads.
  docker::Cli& cli = *docker::NewCLI().release();
  login.SetCli(&cli);
  const Oversight limits = CheckedOversight(session.shellConfig.Container);
  // From before anything is made: a signal removes what this login made.
  signalhandler::WatchSignals(login.teardown(),
                              {&cli, session.currentUser.Username, session.currentUser.Uid});
  // Opened before anything is started, so that a record that must be kept
  // and cannot be refuses the login first, and a login killed at any later
  // moment leaves its record.
  SessionRecord* record = StartRecord(login, cli, limits);
  login.SetDetachedLimit(limits.detached.count());
  for (int attempt = 1;; ++attempt) {
    // Under a cap, logins of the user take turns from their count to their
    // exec's start; the lock is taken before the start lock and let go after
    // (and taken again for a new look).
    if (login.session_cap().Hold(session, limits.max_sessions)) login.Exit(1);
    if (signalhandler::HoldStartLock(session.currentUser.Uid)) login.Exit(1);
    // Held from before the container's create, so that no moment of the
    // session's is without it: a login that dies leaves a lease nothing holds.
    login.lease().Begin(session);
    const engine::ContainerSummary container = FindOrCreateContainer(login, cli, limits);
    login.lease().SetContainer(container.Id);
    helper::Error gone = execContainer(login, cli, container, limits, record);
    signalhandler::ReleaseStartLock();
    // No session of this login exists now: a failure while looking again
    // has nothing to tear down (the next exec installs its own teardown).
    login.teardown().ForgetSession();
    // The container went away before the session started in it: look again,
    // as a first login would, once it has stopped.
    if (attempt >= kLookups) login.Fail(gone);
    helper::LogWarn().Err(gone).Msgf(
        "Container %s stopped before the session started; looking again", container.Id);
    WaitStopped(cli, container.Id);
  }
}

}  // namespace shell
