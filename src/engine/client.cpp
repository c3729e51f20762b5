// The engine client: HTTP/1.1 requests written by hand (they are one short
// text each), answers parsed by Beast, connections from transport.h.
#include "engine/client.h"

// clang-format off
// Boost 1.74 under C++20 needs <utility> before any Asio or Beast header.
#include <utility>
// clang-format on

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/endpoint.h"
#include "engine/transport.h"
#include "helper/thread_annotations.h"

namespace engine {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using nlohmann::json;

constexpr const char* kDefaultApiVersion = "1.41";
// Idle connections kept for the next request; a login makes about ten in a
// burst. One idle for longer is not trusted (a middlebox may have dropped
// it without a word) and a fresh one is opened instead.
constexpr size_t kMaxIdle = 4;
constexpr std::chrono::seconds kMaxIdleTime(30);
// The read size for an answer: most come whole in one read.
constexpr size_t kReadSize = 16 << 10;
// A kept answer larger than this is refused rather than held in memory.
constexpr size_t kMaxBody = 64 << 20;
// Bounds on waiting for the engine. Connecting must be quick on any engine
// that is up. An answer may be slow to start (a create on a loaded engine)
// but one that stays silent this long is not coming. A pull streams
// progress for as long as it takes, so only its silence is bounded, more
// loosely (a large layer is unpacked without a word).
constexpr std::chrono::seconds kConnectTimeout(10);
constexpr std::chrono::seconds kAnswerSilence(30);
constexpr std::chrono::seconds kPullSilence(300);

// Beast's view of a Conn as a synchronous read stream.
class BeastStream {
 public:
  explicit BeastStream(Conn& conn) : conn_(conn) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      platform::IoResult r = conn_.Read(static_cast<char*>(b.data()), b.size());
      received_ += r.n;
      if (r.n > 0) {
        ec = {};
        return r.n;
      }
      if (r.err.IsEof()) {
        ec = net::error::eof;
      } else {
        error_ = r.err;
        ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
      }
      return 0;
    }
    ec = {};
    return 0;
  }
  // Declared for Beast's stream trait only; the throwing form is never used.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers);

  size_t received() const { return received_; }
  // The transport's own error, which says more than Beast's code for it.
  helper::Error Failure(const boost::system::error_code& ec) const {
    if (error_) return error_;
    return helper::Error(ec.message());
  }

 private:
  Conn& conn_;
  size_t received_ = 0;
  helper::Error error_;
};

struct Response {
  unsigned status = 0;
  bool keep_alive = false;
  std::string body;  // empty unless kept
};

enum class BodyUse { kKeep, kDiscard };

// Sees each piece of a body that is not kept.
using BodySink = std::function<void(const char*, size_t)>;

// Reads one answer. The body goes through a fixed buffer, so a long stream
// that is discarded (the pull progress) never sits in memory, though sink
// (when given) sees it go by; an error answer's body is always kept, for its
// message.
helper::Error ReadResponse(BeastStream& stream, beast::flat_buffer& buffer, BodyUse use,
                           Response* out, const BodySink* sink = nullptr) {
  http::response_parser<http::buffer_body> parser;
  // No limit (a discarded stream may be long; kept bodies are capped
  // below). Not boost::none: Boost 1.74 compares lengths against an empty
  // optional and then refuses every body.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  http::read_header(stream, buffer, parser, ec);
  if (ec) return stream.Failure(ec);
  out->status = parser.get().result_int();
  const bool keep = use == BodyUse::kKeep || out->status < 200 || out->status > 399;
  char chunk[16 * 1024];
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    http::read(stream, buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return stream.Failure(ec);
    size_t got = sizeof chunk - parser.get().body().size;
    if (keep) {
      if (out->body.size() + got > kMaxBody) return helper::Error("answer too large");
      out->body.append(chunk, got);
    } else if (sink != nullptr && got > 0) {
      (*sink)(chunk, got);
    }
  }
  out->keep_alive = parser.get().keep_alive();
  return {};
}

std::string Trim(std::string_view text) {
  const char* kSpace = " \t\r\n\v\f";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return std::string(text.substr(begin, end - begin + 1));
}

using Kind = helper::Error::Kind;

// What a refusal means, decided here once so that callers test the kind and
// never the engine's words. The status says most: 404 is a missing object,
// and conflict is what a 409 means for the request at hand (Docker answers
// a taken name, a kill or an exec in a stopped container, and a second
// removal with it). Podman answers some of these with 500 and names them in
// its "cause". Docker's refusal of an old API version is a bare 400 whose
// words alone tell it.
Kind RefusalKind(unsigned status, const std::string& message, const std::string& cause,
                 Kind conflict) {
  if (status == 404) return Kind::kNotFound;
  if (status == 409) return conflict;
  if (cause == "that name is already in use" || cause == "container already exists") {
    return Kind::kNameConflict;
  }
  if (cause == "container state improper") return Kind::kNotRunning;
  if (cause == "no such container" || cause == "no such exec session" ||
      cause == "image not known") {
    return Kind::kNotFound;
  }
  if (status == 400 &&
      message.find(" is too old. Minimum supported API version is ") != std::string::npos) {
    return Kind::kApiTooOld;
  }
  return Kind::kRefused;
}

// "Error response from daemon: " and the answer's "message", else its body.
helper::Error DaemonError(unsigned status, const std::string& body, Kind conflict) {
  std::string message = body;
  std::string cause;
  json doc = json::parse(body, nullptr, false);
  if (doc.is_object()) {
    auto it = doc.find("message");
    if (it != doc.end() && it->is_string()) message = it->get<std::string>();
    auto c = doc.find("cause");
    if (c != doc.end() && c->is_string()) cause = c->get<std::string>();
  }
  message = Trim(message);
  return helper::Error("Error response from daemon: " + message,
                       RefusalKind(status, message, cause, conflict));
}

helper::Error NoSuchContainer(const std::string& id) {
  return helper::Error("Error: No such container: " + id, Kind::kNotFound);
}

// The first error that a pull reports inside its progress stream, which
// comes after a status of 200: JSON objects, one a line, an error among them
// as {"errorDetail":{"message":M},"error":M} (Docker's words for a registry
// that refused or could not be reached, Podman's for every failed pull).
class PullProgress {
 public:
  explicit PullProgress(const PullWatcher& watch) : watch_(watch) {}
  void Feed(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (data[i] == '\n') {
        if (!overlong_) Line(line_);
        line_.clear();
        overlong_ = false;
      } else if (line_.size() < kMaxLine) {
        line_ += data[i];
      } else {
        overlong_ = true;  // no report is this long: progress only
      }
    }
  }
  // The stream ended: its last line may lack the line feed.
  void Finish() {
    if (!overlong_) Line(line_);
    line_.clear();
  }
  const std::string& error() const { return error_; }

 private:
  static constexpr size_t kMaxLine = 64 * 1024;

  void Line(std::string_view text) {
    if (!error_.empty()) return;
    json doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) return;
    auto detail = doc.find("errorDetail");
    if (detail != doc.end() && detail->is_object()) error_ = Trim(StringOf(*detail, "message"));
    if (error_.empty()) error_ = Trim(StringOf(doc, "error"));
    if (error_.empty() && watch_ && Progress(doc)) watch_(state_);
  }

  struct Layer {
    int64_t bytes = 0;
    int64_t total = 0;
    bool done = false;
  };

  // A layer's line ({"id":ID,"status":S,"progressDetail":{...}}) into the
  // sums; whether they changed. Lines without an id, or with a status that
  // no layer has ("Pulling from NAME" carries the tag as its id), are not
  // about a layer.
  bool Progress(const json& doc) {
    const std::string id = StringOf(doc, "id");
    const std::string status = StringOf(doc, "status");
    static const char* const kLayerStatuses[] = {
        "Pulling fs layer",  "Waiting",    "Downloading",   "Verifying Checksum",
        "Download complete", "Extracting", "Pull complete", "Already exists"};
    bool layer_status = false;
    for (const char* s : kLayerStatuses) layer_status = layer_status || status == s;
    if (id.empty() || !layer_status) return false;
    auto [it, fresh] = layers_.try_emplace(id);
    Layer& layer = it->second;
    const Layer before = layer;
    if (status == "Downloading") {
      auto detail = doc.find("progressDetail");
      if (detail != doc.end() && detail->is_object()) {
        auto current = detail->find("current");
        auto total = detail->find("total");
        if (current != detail->end() && current->is_number_integer()) {
          layer.bytes = current->get<int64_t>();
        }
        if (total != detail->end() && total->is_number_integer()) {
          layer.total = total->get<int64_t>();
        }
      }
    } else if (status == "Download complete") {
      if (layer.total > 0) layer.bytes = layer.total;
    } else if (status == "Pull complete" || status == "Already exists") {
      if (layer.total > 0) layer.bytes = layer.total;
      layer.done = true;
    }
    if (!fresh && layer.bytes == before.bytes && layer.total == before.total &&
        layer.done == before.done) {
      return false;
    }
    state_ = PullState{};
    for (const auto& [name, l] : layers_) {
      ++state_.layers;
      state_.layers_done += l.done ? 1 : 0;
      state_.bytes += l.bytes;
      state_.total += l.total;
    }
    return true;
  }

  const PullWatcher& watch_;
  std::map<std::string, Layer> layers_;
  PullState state_;
  static std::string StringOf(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  std::string line_;
  bool overlong_ = false;
  std::string error_;
};

std::string StringField(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool BoolField(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Sets *value when key holds a whole number.
bool IntField(const json& object, const char* key, int64_t* value) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  *value = it->get<int64_t>();
  return true;
}

std::vector<std::string> StringList(const json& object, const char* key) {
  std::vector<std::string> list;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return list;
  for (const json& element : *it) {
    if (element.is_string()) list.push_back(element.get<std::string>());
  }
  return list;
}

// The attach connection: the bytes that came with the 101 header first,
// then the connection itself.
class Hijacked final : public HijackedConn {
 public:
  Hijacked(std::unique_ptr<Conn> conn, std::string early)
      : conn_(std::move(conn)), early_(std::move(early)) {}

  platform::IoResult Read(char* buf, size_t len) override {
    if (pos_ < early_.size()) {
      size_t n = std::min(len, early_.size() - pos_);
      std::memcpy(buf, early_.data() + pos_, n);
      pos_ += n;
      return {n, {}};
    }
    return conn_->Read(buf, len);
  }
  int SpliceFd() const override { return conn_->SpliceFd(); }
  size_t Buffered() const override { return early_.size() - pos_; }
  platform::IoResult Write(const char* buf, size_t len) override { return conn_->Write(buf, len); }
  bool CanCloseWrite() const override { return true; }
  helper::Error CloseWrite() override { return conn_->CloseWrite(); }

 private:
  std::unique_ptr<Conn> conn_;
  std::string early_;  // read only by the reader
  size_t pos_ = 0;
};

struct Request {
  const char* method;
  std::string path;  // after the version prefix, with the query
  const std::string* json_body = nullptr;
  bool registry_auth = false;                          // send an empty X-Registry-Auth
  bool unversioned = false;                            // no version prefix before path
  std::chrono::milliseconds silence = kAnswerSilence;  // bound on each wait for the engine
  Kind conflict = Kind::kRefused;                      // what a 409 means for this request
};

// "1.44" as (1, 44); false for anything else.
bool ParseApiVersion(const std::string& text, int* major, int* minor) {
  const char* end = text.data() + text.size();
  auto [dot, ec] = std::from_chars(text.data(), end, *major);
  if (ec != std::errc() || dot == text.data() || dot == end || *dot != '.') return false;
  auto [last, ec2] = std::from_chars(dot + 1, end, *minor);
  return ec2 == std::errc() && last != dot + 1 && last == end;
}

class HttpClient final : public Client {
 public:
  HttpClient(const ClientConfig& config, std::unique_ptr<Dialer> dialer)
      : dialer_(std::move(dialer)),
        prefix_(dialer_->endpoint().base_path + "/v" +
                (config.api_version.empty() ? kDefaultApiVersion : config.api_version)),
        host_header_(HostHeader(dialer_->endpoint())) {}

  const std::string& Host() const override { return dialer_->host(); }

  helper::Error Ping() override {
    Response r;
    return Call({"GET", "/_ping"}, BodyUse::kDiscard, &r);
  }

  helper::Error Version(VersionRange* out) override {
    Request req{"GET", "/version"};
    req.unversioned = true;
    Response r;
    if (helper::Error err = Call(req, BodyUse::kKeep, &r)) return err;
    json doc = json::parse(r.body, nullptr, false);
    if (!doc.is_object()) return Undecodable(req);
    out->ApiVersion = StringField(doc, "ApiVersion");
    out->MinAPIVersion = StringField(doc, "MinAPIVersion");
    return {};
  }

  helper::Error ContainerList(const std::string& filter, const std::string& value,
                              std::vector<ContainerSummary>* out) override {
    Response r;
    Request req{"GET", "/containers/json?all=1&filters=" + QueryEscape(FilterJson(filter, value)) +
                           "&limit=0"};
    if (helper::Error err = Call(req, BodyUse::kKeep, &r)) return err;
    json doc = json::parse(r.body, nullptr, false);
    if (!doc.is_array()) return Undecodable(req);
    out->clear();
    for (const json& entry : doc) {
      if (!entry.is_object()) continue;
      ContainerSummary s;
      s.Id = StringField(entry, "Id");
      s.Names = StringList(entry, "Names");
      s.State = StringField(entry, "State");
      IntField(entry, "Created", &s.Created);
      s.Image = StringField(entry, "Image");
      auto labels = entry.find("Labels");
      if (labels != entry.end() && labels->is_object()) {
        for (const auto& [key, value] : labels->items()) {
          if (value.is_string()) s.Labels[key] = value.get<std::string>();
        }
      }
      out->push_back(std::move(s));
    }
    return {};
  }

  helper::Error ContainerRemove(const std::string& id) override {
    Response r;
    Request req{"DELETE", "/containers/" + PathEscape(id) + "?force=1"};
    req.conflict = Kind::kNotRunning;  // its removal is already under way
    helper::Error err = Call(req, BodyUse::kDiscard, &r);
    if (err && r.status == 404) return NoSuchContainer(id);
    return err;
  }

  helper::Error ImageList(const std::string& reference, size_t* count) override {
    Response r;
    Request req{"GET", "/images/json?filters=" + QueryEscape(FilterJson("reference", reference))};
    if (helper::Error err = Call(req, BodyUse::kKeep, &r)) return err;
    json doc = json::parse(r.body, nullptr, false);
    if (!doc.is_array()) return Undecodable(req);
    *count = doc.size();
    return {};
  }

  helper::Error ImagePull(const std::string& reference, const PullWatcher& watch) override {
    std::string name, tag;
    SplitImageReference(reference, &name, &tag);
    Request req{"POST",
                "/images/create?fromImage=" + QueryEscape(name) + "&tag=" + QueryEscape(tag)};
    req.registry_auth = true;
    req.silence = kPullSilence;
    Response r;
    PullProgress progress(watch);
    const BodySink sink = [&progress](const char* data, size_t n) { progress.Feed(data, n); };
    if (helper::Error err = Call(req, BodyUse::kDiscard, &r, &sink)) return err;
    progress.Finish();
    if (!progress.error().empty()) {
      return helper::Error("Error response from daemon: " + progress.error(), Kind::kRefused);
    }
    return {};
  }

  helper::Error ContainerCreate(const std::string& name, const std::string& json_body,
                                std::string* id) override {
    Request req{"POST", "/containers/create"};
    if (!name.empty()) req.path += "?name=" + QueryEscape(name);
    req.json_body = &json_body;
    req.conflict = Kind::kNameConflict;
    return CallForId(req, id);
  }

  helper::Error ContainerStart(const std::string& id) override {
    Response r;
    return Call({"POST", "/containers/" + PathEscape(id) + "/start"}, BodyUse::kDiscard, &r);
  }

  helper::Error ContainerInspectById(const std::string& id, ContainerInspect* out) override {
    Request req{"GET", "/containers/" + PathEscape(id) + "/json"};
    Response r;
    if (helper::Error err = Call(req, BodyUse::kKeep, &r)) {
      return r.status == 404 ? NoSuchContainer(id) : err;
    }
    // An inspection runs to several kilobytes (mounts, network settings, the
    // whole host configuration): only the members read below are built, the
    // rest is checked for its syntax and dropped.
    const json::parser_callback_t wanted = [](int depth, json::parse_event_t event, json& parsed) {
      if (event != json::parse_event_t::key || (depth != 1 && depth != 2)) return true;
      const std::string& key = parsed.get_ref<const std::string&>();
      if (depth == 1) {
        return key == "Id" || key == "Name" || key == "ExecIDs" || key == "State" ||
               key == "Config";
      }
      // Members of State and Config.
      return key == "Running" || key == "ExitCode" || key == "Status" || key == "User" ||
             key == "Labels";
    };
    json doc = json::parse(r.body, wanted, false);
    if (!doc.is_object()) return Undecodable(req);
    *out = ContainerInspect{};
    out->Id = StringField(doc, "Id");
    out->Name = StringField(doc, "Name");
    out->ExecIDs = StringList(doc, "ExecIDs");
    auto exec_ids = doc.find("ExecIDs");
    out->ExecIDsListed = exec_ids != doc.end() && exec_ids->is_array();
    auto state = doc.find("State");
    if (state != doc.end() && state->is_object()) {
      out->HasState = true;
      out->Running = BoolField(*state, "Running");
      IntField(*state, "ExitCode", &out->ExitCode);
      out->Status = StringField(*state, "Status");
    }
    auto config = doc.find("Config");
    if (config != doc.end() && config->is_object()) {
      out->User = StringField(*config, "User");
      auto labels = config->find("Labels");
      if (labels != config->end() && labels->is_object()) {
        for (const auto& [key, value] : labels->items()) {
          if (value.is_string()) out->Labels[key] = value.get<std::string>();
        }
      }
    }
    return {};
  }

  helper::Error ContainerKill(const std::string& id, const std::string& signal) override {
    Response r;
    Request req{"POST", "/containers/" + PathEscape(id) + "/kill?signal=" + QueryEscape(signal)};
    req.conflict = Kind::kNotRunning;
    return Call(req, BodyUse::kDiscard, &r);
  }

  helper::Error ExecCreate(const std::string& container_id, const std::string& json_body,
                           std::string* id) override {
    Request req{"POST", "/containers/" + PathEscape(container_id) + "/exec"};
    req.json_body = &json_body;
    req.conflict = Kind::kNotRunning;
    return CallForId(req, id);
  }

  helper::Error ExecAttach(const std::string& exec_id, bool tty,
                           std::unique_ptr<HijackedConn>* out) override;

  helper::Error ExecResize(const std::string& exec_id, unsigned height, unsigned width) override {
    Response r;
    return Call({"POST", "/exec/" + PathEscape(exec_id) + "/resize?h=" + std::to_string(height) +
                             "&w=" + std::to_string(width)},
                BodyUse::kDiscard, &r);
  }

  helper::Error ExecInspectById(const std::string& exec_id, ExecInspect* out) override {
    Request req{"GET", "/exec/" + PathEscape(exec_id) + "/json"};
    Response r;
    if (helper::Error err = Call(req, BodyUse::kKeep, &r)) return err;
    json doc = json::parse(r.body, nullptr, false);
    if (!doc.is_object()) return Undecodable(req);
    *out = ExecInspect{};
    out->Running = BoolField(doc, "Running");
    out->HasExitCode = IntField(doc, "ExitCode", &out->ExitCode);
    IntField(doc, "Pid", &out->Pid);
    // Docker reports null until the exec has ended. Podman reports 0 while
    // it runs and also before it has started; "CanRemove" becomes true once
    // it has ended. Docker leaves "CanRemove" false, yet an exec of its that
    // ended keeps its "Pid", and one that could not start has a non-zero code.
    if (out->HasExitCode &&
        (out->Running || (out->ExitCode == 0 && out->Pid == 0 && !BoolField(doc, "CanRemove")))) {
      out->HasExitCode = false;
      out->ExitCode = 0;
    }
    out->ContainerID = StringField(doc, "ContainerID");
    return {};
  }

 private:
  std::string Target(const Request& req) const {
    return (req.unversioned ? dialer_->endpoint().base_path : prefix_) + req.path;
  }

  std::string Format(const Request& req, const std::string& target, const char* extra) const {
    std::string wire;
    wire.reserve(200 + (req.json_body ? req.json_body->size() : 0));
    wire += req.method;
    wire += ' ';
    wire += target;
    wire += " HTTP/1.1\r\nHost: ";
    wire += host_header_;
    wire += "\r\n";
    if (req.json_body != nullptr) wire += "Content-Type: application/json\r\n";
    if (req.json_body != nullptr || std::strcmp(req.method, "GET") != 0) {
      wire += "Content-Length: ";
      wire += std::to_string(req.json_body ? req.json_body->size() : 0);
      wire += "\r\n";
    }
    if (req.registry_auth) wire += "X-Registry-Auth: \r\n";
    wire += extra;
    wire += "\r\n";
    if (req.json_body != nullptr) wire += *req.json_body;
    return wire;
  }

  helper::Error Transport(const Request& req, const std::string& target,
                          const helper::Error& cause) const {
    return cause.Prefixed("error during connect: " + std::string(req.method) + " " + target + ": ");
  }

  helper::Error Undecodable(const Request& req) const {
    return helper::Error("unable to decode the engine's answer to " + std::string(req.method) +
                         " " + Target(req));
  }

  // Sends req and reads the answer; a status outside 200..399 gives the
  // daemon's error (r->status tells which).
  helper::Error Call(const Request& req, BodyUse use, Response* r, const BodySink* sink = nullptr) {
    if (helper::Error err = RoundTrip(req, use, r, sink)) return err;
    if (r->status < 200 || r->status > 399) return DaemonError(r->status, r->body, req.conflict);
    return {};
  }

  helper::Error CallForId(const Request& req, std::string* id) {
    Response r;
    if (helper::Error err = Call(req, BodyUse::kKeep, &r)) return err;
    json doc = json::parse(r.body, nullptr, false);
    std::string value = doc.is_object() ? StringField(doc, "Id") : std::string();
    if (value.empty()) return Undecodable(req);
    *id = std::move(value);
    return {};
  }

  helper::Error RoundTrip(const Request& req, BodyUse use, Response* r, const BodySink* sink) {
    const std::string target = Target(req);
    const std::string wire = Format(req, target, "");
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Conn> conn = TakeIdle();
      const bool reused = conn != nullptr;
      if (!reused) {
        if (helper::Error err = dialer_->Dial(&conn, kConnectTimeout)) return err;
      }
      conn->SetSilenceBound(req.silence);
      // A kept connection that the engine closed a moment ago fails before
      // any answer arrives; one more try on a fresh connection is then safe
      // when the request never left (write failed) or only reads.
      const bool may_retry = reused && attempt == 0;
      platform::IoResult w = conn->Write(wire.data(), wire.size());
      if (w.err) {
        if (may_retry) continue;
        return Transport(req, target, w.err);
      }
      beast::flat_buffer buffer;
      // Beast reads as much as the buffer has room for, and no less than
      // 512 bytes: room for a whole inspection makes it one read, not ten.
      buffer.reserve(kReadSize);
      BeastStream stream(*conn);
      *r = Response{};
      if (helper::Error err = ReadResponse(stream, buffer, use, r, sink)) {
        if (may_retry && stream.received() == 0 && std::strcmp(req.method, "GET") == 0) continue;
        return Transport(req, target, err);
      }
      if (r->keep_alive && buffer.size() == 0) PutIdle(std::move(conn));
      return {};
    }
  }

  std::unique_ptr<Conn> TakeIdle() {
    const auto now = std::chrono::steady_clock::now();
    helper::MutexLock lock(mu_);
    while (!idle_.empty()) {
      IdleConn entry = std::move(idle_.back());
      idle_.pop_back();
      if (now - entry.since < kMaxIdleTime && entry.conn->Idle()) return std::move(entry.conn);
    }
    return nullptr;
  }

  void PutIdle(std::unique_ptr<Conn> conn) {
    helper::MutexLock lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
    }
  }

  const std::unique_ptr<Dialer> dialer_;
  const std::string prefix_;  // base path and "/v<version>"
  const std::string host_header_;
  struct IdleConn {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
  };
  helper::Mutex mu_;
  std::vector<IdleConn> idle_ GUARDED_BY(mu_);  // the most recent last
};

helper::Error HttpClient::ExecAttach(const std::string& exec_id, bool tty,
                                     std::unique_ptr<HijackedConn>* out) {
  const std::string body =
      tty ? R"({"Detach":false,"Tty":true})" : R"({"Detach":false,"Tty":false})";
  Request req{"POST", "/exec/" + PathEscape(exec_id) + "/start"};
  req.json_body = &body;
  const std::string target = Target(req);
  const std::string wire = Format(req, target, "Connection: Upgrade\r\nUpgrade: tcp\r\n");

  // Its own connection: after the upgrade it carries the exec's streams.
  std::unique_ptr<Conn> conn;
  if (helper::Error err = dialer_->Dial(&conn, kConnectTimeout)) return err;
  conn->SetSilenceBound(req.silence);  // for the answer; the stream itself has no bound
  if (platform::IoResult w = conn->Write(wire.data(), wire.size()); w.err) {
    return Transport(req, target, w.err);
  }
  beast::flat_buffer buffer;
  BeastStream stream(*conn);
  http::response_parser<http::buffer_body> parser;
  boost::system::error_code ec;
  http::read_header(stream, buffer, parser, ec);
  if (ec) return Transport(req, target, stream.Failure(ec));

  const unsigned status = parser.get().result_int();
  // An engine that does not upgrade but announces the close sends the raw
  // streams right after its header all the same.
  if (status != 101 && parser.get().keep_alive()) {
    return helper::Error("unable to upgrade to " + target + ", received " + std::to_string(status));
  }
  // Whatever came in the same reads as the header is the start of the
  // exec's output.
  std::string early(static_cast<const char*>(buffer.data().data()), buffer.size());
  conn->SetSilenceBound(std::chrono::milliseconds(0));
  *out = std::make_unique<Hijacked>(std::move(conn), std::move(early));
  return {};
}

}  // namespace

std::string LowestAcceptedVersion(const VersionRange& range, const std::string& refused) {
  int min_major = 0, min_minor = 0, old_major = 0, old_minor = 0;
  if (!ParseApiVersion(range.MinAPIVersion, &min_major, &min_minor) ||
      !ParseApiVersion(refused, &old_major, &old_minor)) {
    return "";
  }
  if (std::pair(min_major, min_minor) <= std::pair(old_major, old_minor)) return "";
  int max_major = 0, max_minor = 0;
  if (ParseApiVersion(range.ApiVersion, &max_major, &max_minor) &&
      std::pair(min_major, min_minor) > std::pair(max_major, max_minor)) {
    return "";
  }
  return std::to_string(min_major) + "." + std::to_string(min_minor);
}

ClientConfig ConfigFromEnvironment() { return ResolveClientConfig({}, true); }

ClientConfig ResolveClientConfig(const ClientFileSettings& file, bool use_environment) {
  ClientConfig config;
  auto pick = [use_environment](const char* name, const std::string& from_file) {
    const char* value = use_environment ? std::getenv(name) : nullptr;
    return value != nullptr && *value != '\0' ? std::string(value) : from_file;
  };
  if (std::string host = pick("DOCKER_HOST", file.host); !host.empty()) config.host = host;
  if (std::string version = pick("DOCKER_API_VERSION", file.api_version); !version.empty()) {
    config.api_version = version;
    config.api_version_from_environment = true;
  }
  config.cert_path = pick("DOCKER_CERT_PATH", file.cert_path);
  return config;
}

helper::Error Client::Create(const ClientConfig& config, std::unique_ptr<Client>* out) {
  std::unique_ptr<Dialer> dialer;
  if (helper::Error err = Dialer::Create(config.host, config.cert_path, &dialer)) return err;
  *out = std::make_unique<HttpClient>(config, std::move(dialer));
  return {};
}

}  // namespace engine
