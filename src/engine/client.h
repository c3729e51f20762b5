// The Docker Engine API client: the operations the program uses, over a Unix
// socket or TCP (optionally TLS), with versioned paths and no negotiation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "helper/error.h"
#include "platform/io.h"

namespace engine {

/// Connection settings, as the environment gives them.
struct ClientConfig {
  std::string host = "unix:///var/run/docker.sock";  // DOCKER_HOST
  std::string api_version = "1.41";                  // DOCKER_API_VERSION
  std::string cert_path;                             // DOCKER_CERT_PATH: TLS when set
  /// DOCKER_API_VERSION was set: the administrator's choice, never changed.
  bool api_version_from_environment = false;
};

/// Reads DOCKER_HOST, DOCKER_API_VERSION and DOCKER_CERT_PATH.
ClientConfig ConfigFromEnvironment();

/// The engine settings of the main file; "" where it sets none.
struct ClientFileSettings {
  std::string host;
  std::string cert_path;
  std::string api_version;
};

/// Each setting from the first that gives it: the environment's variable
/// (set and not empty; only when use_environment), the file, the default.
/// An API version from either is the administrator's choice, never changed.
ClientConfig ResolveClientConfig(const ClientFileSettings& file, bool use_environment);

/// One entry of the container list.
struct ContainerSummary {
  std::string Id;                  // empty: no container
  std::vector<std::string> Names;  // each with a leading "/"
  std::string State;
  int64_t Created = 0;                        // seconds since the epoch; 0 when not given
  std::string Image;                          // as the container was created from it
  std::map<std::string, std::string> Labels;  // non-text values left out
};

/// The API versions an engine accepts, as GET /version reports them.
struct VersionRange {
  std::string ApiVersion;     // the highest
  std::string MinAPIVersion;  // the lowest
};

/// The lowest version that range accepts and that is not below refused:
/// range's minimum, when that is above refused and not above its maximum
/// (when one is given); otherwise "" (no other version would help).
std::string LowestAcceptedVersion(const VersionRange& range, const std::string& refused);

/// What the program reads of a container inspection.
struct ContainerInspect {
  std::string Id;
  std::string Name;                  // with a leading "/"
  std::vector<std::string> ExecIDs;  // missing or null: empty
  bool ExecIDsListed = false;        // the engine sent a list (maybe empty), not null
  bool HasState = false;
  bool Running = false;
  int64_t ExitCode = 0;
  std::string Status;                         // State.Status: "running", "exited", ...
  std::string User;                           // Config.User, as created
  std::map<std::string, std::string> Labels;  // Config.Labels; non-text values left out
};

/// What the program reads of an exec inspection.
struct ExecInspect {
  bool Running = false;
  int64_t ExitCode = 0;
  bool HasExitCode = false;  // false until the exec has ended
  int64_t Pid = 0;           // the exec's process on the engine's host; 0 before its start
  std::string ContainerID;
};

/// The upgraded attach connection. Reads come through a buffered reader that
/// first hands out the bytes that arrived with the response header; writes
/// go to the connection. One thread may read while another writes.
class HijackedConn : public platform::Reader, public platform::Writer {
 public:
  /// The socket both ways, for splice(2); -1 (the default) when the bytes
  /// must pass through Read and Write, as on TLS.
  int SpliceFd() const override { return -1; }
  /// Whether the sending half can be closed on its own.
  virtual bool CanCloseWrite() const = 0;
  /// Ends the sending half, so the engine sees the end of the exec's input.
  virtual helper::Error CloseWrite() = 0;
};

/// What a pull has done so far, summed over its layers as the progress
/// stream tells them.
struct PullState {
  int layers = 0;       // layers the pull named
  int layers_done = 0;  // pulled or present already
  int64_t bytes = 0;    // downloaded, of the layers whose size is known
  int64_t total = 0;    // the sizes known so far
};
using PullWatcher = std::function<void(const PullState&)>;

/// The engine client. Every method is safe to call from several threads at
/// once. Each call gives up when connecting takes more than a few seconds or
/// the engine stays silent for too long while answering ("... i/o timeout");
/// an attached stream, once upgraded, has no bound.
///
/// Error texts: "Cannot connect to the Docker daemon at <host>. Is the docker
/// daemon running?" when the engine cannot be reached; "Got permission denied
/// while trying to connect to the Docker daemon socket at <host>: <cause>"
/// when its socket may not be opened; "Error response from daemon: <message>"
/// for a status outside 200..399 (the answer's "message", else its body,
/// trimmed); "error during connect: ..." for any other transport failure.
///
/// Kinds (helper::Error::Kind), decided here so that callers test them: an
/// answer of the engine's that refuses the request is kNotFound (no such
/// container, exec or image), kNameConflict (a create whose name is taken),
/// kNotRunning (a kill, exec create or removal refused because the
/// container is not running or already going), kApiTooOld (the engine's
/// minimum API version is above the client's: "client version 1.41 is too
/// old. Minimum supported API version is 1.44, ...") or kRefused (any other
/// refusal). Transport failures and undecodable answers are kOther.
class Client {
 public:
  virtual ~Client() = default;

  /// Builds a client; a malformed DOCKER_HOST or unreadable TLS files under
  /// cert_path give an error naming the problem.
  static helper::Error Create(const ClientConfig& config, std::unique_ptr<Client>* out);

  /// The endpoint as configured, for messages.
  virtual const std::string& Host() const = 0;

  /// GET /_ping: the engine's cheapest answer, for learning that it answers
  /// (and accepts the client's API version).
  virtual helper::Error Ping() = 0;
  /// GET /version, without the version prefix (an engine answers it for any
  /// client version).
  virtual helper::Error Version(VersionRange* out) = 0;
  /// GET /containers/json?all=1&filters={"<filter>":{"<value>":true}}&limit=0
  virtual helper::Error ContainerList(const std::string& filter, const std::string& value,
                                      std::vector<ContainerSummary>* out) = 0;
  /// DELETE /containers/{id}?force=1; 404 gives "Error: No such container: <id>".
  virtual helper::Error ContainerRemove(const std::string& id) = 0;
  /// GET /images/json?filters={"reference":{"<reference>":true}}; count of entries.
  virtual helper::Error ImageList(const std::string& reference, size_t* count) = 0;
  /// POST /images/create?fromImage=NAME&tag=TAG; reads the progress stream to
  /// its end, calling watch (when set) after each line that changed what the
  /// pull has done. A pull that fails after it began reports it inside the
  /// stream: "Error response from daemon: " and that report's message
  /// (kRefused).
  virtual helper::Error ImagePull(const std::string& reference,
                                  const PullWatcher& watch = nullptr) = 0;
  /// POST /containers/create?name=NAME with a JSON body; the new "Id".
  virtual helper::Error ContainerCreate(const std::string& name, const std::string& json_body,
                                        std::string* id) = 0;
  /// POST /containers/{id}/start
  virtual helper::Error ContainerStart(const std::string& id) = 0;
  /// GET /containers/{id}/json; 404 gives "Error: No such container: <id>".
  /// The engine takes a name there too, and then an id prefix.
  virtual helper::Error ContainerInspectById(const std::string& id, ContainerInspect* out) = 0;
  /// POST /containers/{id}/kill?signal=SIGNAL
  virtual helper::Error ContainerKill(const std::string& id, const std::string& signal) = 0;
  /// POST /containers/{id}/exec with a JSON body; the new exec's "Id".
  virtual helper::Error ExecCreate(const std::string& container_id, const std::string& json_body,
                                   std::string* id) = 0;
  /// POST /exec/{id}/start {"Detach":false,"Tty":tty} on its own connection, upgraded.
  /// Succeeds on status 101 or on any answer that announces the connection's
  /// close; else "unable to upgrade to <request path>, received <status>".
  virtual helper::Error ExecAttach(const std::string& exec_id, bool tty,
                                   std::unique_ptr<HijackedConn>* out) = 0;
  /// POST /exec/{id}/resize?h=ROWS&w=COLS
  virtual helper::Error ExecResize(const std::string& exec_id, unsigned height, unsigned width) = 0;
  /// GET /exec/{id}/json
  virtual helper::Error ExecInspectById(const std::string& exec_id, ExecInspect* out) = 0;
};

/// Splits an image reference the way Docker does: "registry:5000/a/b:tag"
/// gives name "registry:5000/a/b" and tag "tag"; "name@sha256:..." gives the
/// digest as tag; no tag gives "latest". Docker Hub names keep their short form.
void SplitImageReference(const std::string& reference, std::string* name, std::string* tag);

}  // namespace engine
