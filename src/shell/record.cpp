#include "shell/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "helper/log.h"

namespace shell {
namespace {

helper::Error Failed(const std::string& what, const std::string& path) {
  return helper::Error(what + " " + path + ": " + std::strerror(errno));
}

// A name that stands for one directory entry of its own.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string StartText(std::chrono::system_clock::time_point start) {
  const std::time_t t = std::chrono::system_clock::to_time_t(start);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string Iso(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The length of the UTF-8 sequence that lead begins; 0 for a byte that
// begins none.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool Plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

std::atomic<SessionRecord*> g_at_exit{nullptr};

void EndAtExit(int status) {
  if (SessionRecord* record = g_at_exit.load()) record->End(status);
}

}  // namespace

void AppendJsonString(std::string_view text, std::string* out) {
  out->push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && Plain(static_cast<unsigned char>(text[run]))) ++run;
    out->append(text.data() + i, run - i);
    if (run == text.size()) break;
    // A stretch of other bytes never ends inside a UTF-8 sequence: its
    // continuation bytes are not plain.
    size_t end = run;
    while (end < text.size() && !Plain(static_cast<unsigned char>(text[end]))) ++end;
    const std::string encoded = Dump(std::string(text.substr(run, end - run)));
    out->append(encoded, 1, encoded.size() - 2);
    i = end;
  }
  out->push_back('"');
}

helper::Error OpenRecordFile(const std::string& dir, const RecordHeader& header,
                             std::chrono::system_clock::time_point start, helper::Fd* out,
                             std::string* path) {
  if (!PlainName(header.user)) {
    return helper::Error("user name " + header.user + " can't name a directory");
  }
  if (!PlainName(header.session_id)) return helper::Error("no session id");
  helper::Fd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.ok()) return Failed("open", dir);

  const std::string user_dir = dir + "/" + header.user;
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  helper::Fd own(::openat(top.get(), header.user.c_str(), kDirFlags));
  if (!own.ok() && errno == ENOENT) {
    if (::mkdirat(top.get(), header.user.c_str(), 0750) != 0 && errno != EEXIST) {
      return Failed("mkdir", user_dir);
    }
    own.reset(::openat(top.get(), header.user.c_str(), kDirFlags));
  }
  if (!own.ok()) return Failed("open", user_dir);
  struct stat st;
  if (::fstat(own.get(), &st) != 0) return Failed("stat", user_dir);
  // One that someone else made, or could add to, could hold a file made to
  // be taken for this session's record.
  if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & 0022) != 0) {
    return helper::Error(user_dir + " is not the user's own, or others can write to it");
  }

  const std::string name =
      StartText(start) + "-" + header.session_id + (header.terminal ? ".cast" : ".json");
  helper::Fd file(::openat(own.get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  *path = user_dir + "/" + name;
  if (!file.ok()) return Failed("create", *path);
  // Whatever the umask left.
  if (::fchmod(file.get(), 0640) != 0) return Failed("chmod", *path);
  *out = std::move(file);
  return {};
}

std::string Utf8Chunks::Next(std::string_view chunk) {
  std::string bytes = std::move(held_);
  held_.clear();
  bytes.append(chunk);
  // Hold back a sequence that the chunk's end cut short.
  size_t cut = bytes.size();
  for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const unsigned char c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t len = SequenceLength(c);
    if (len > back) cut = bytes.size() - back;
    break;
  }
  held_ = bytes.substr(cut);
  bytes.resize(cut);
  return bytes;  // invalid bytes are replaced when the event is encoded
}

std::string Utf8Chunks::Flush() {
  std::string rest = std::move(held_);
  held_.clear();
  return rest;
}

std::unique_ptr<SessionRecord> SessionRecord::Start(const RecordSettings& settings,
                                                    const RecordHeader& header,
                                                    helper::Error* err) {
  std::unique_ptr<SessionRecord> record(new SessionRecord());
  record->header_ = header;
  record->input_ = settings.Input;
  record->start_wall_ = std::chrono::system_clock::now();
  record->start_ = std::chrono::steady_clock::now();
  if ((*err = OpenRecordFile(settings.Dir, header, record->start_wall_, &record->fd_,
                             &record->path_))) {
    return nullptr;
  }
  if (!header.terminal) return record;  // the line is written at the end

  nlohmann::ordered_json head = {
      {"version", 2},
      {"width", header.width > 0 ? header.width : 80},
      {"height", header.height > 0 ? header.height : 24},
      {"timestamp",
       std::chrono::duration_cast<std::chrono::seconds>(record->start_wall_.time_since_epoch())
           .count()},
      {"command", header.command},
      {"user", header.user},
      {"container", header.container},
      {"session", header.session_id},
  };
  if ((*err = helper::WriteAll(record->fd_.get(), Dump(head) + "\n", "write"))) return nullptr;
  return record;
}

double SessionRecord::Elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void SessionRecord::Event(const char* type, Utf8Chunks* text, const char* buf, size_t len) {
  const std::string data = text->Next(std::string_view(buf, len));
  if (data.empty() || failed_) return;
  char time[48];
  std::snprintf(time, sizeof time, "[%.6f, \"%s\", ", Elapsed(), type);
  std::string line;
  line.reserve(data.size() + 64);
  line += time;
  AppendJsonString(data, &line);
  line += "]\n";
  if (helper::Error err = helper::WriteAll(fd_.get(), line, "write")) {
    failed_ = true;
    helper::LogError().Err(err).Msgf("The record %s is cut short", path_);
  }
}

void SessionRecord::Output(const char* buf, size_t len) {
  std::lock_guard<std::timed_mutex> lock(mu_);
  if (ended_) return;
  bytes_out_ += len;
  if (header_.terminal) Event("o", &out_text_, buf, len);
}

void SessionRecord::Input(const char* buf, size_t len) {
  std::lock_guard<std::timed_mutex> lock(mu_);
  if (ended_) return;
  bytes_in_ += len;
  if (header_.terminal && input_) Event("i", &in_text_, buf, len);
}

void SessionRecord::End(int status) {
  std::unique_lock<std::timed_mutex> lock(mu_, kEndWait);
  if (!lock.owns_lock()) {
    helper::LogError().Msgf("The record %s has no end: a write to it is stalled", path_);
    return;
  }
  if (ended_) return;
  ended_ = true;
  if (failed_) return;
  std::string line;
  if (header_.terminal) {
    const std::string rest = out_text_.Flush();
    char time[32];
    if (!rest.empty()) {
      std::snprintf(time, sizeof time, "[%.6f, \"o\", ", Elapsed());
      line += time + Dump(rest) + "]\n";
    }
    // The session's end: "x" with the exit status, as later versions of the
    // format write it; players of this version skip it.
    std::snprintf(time, sizeof time, "[%.6f, \"x\", ", Elapsed());
    line += time + Dump(std::to_string(status)) + "]\n";
  } else {
    nlohmann::ordered_json facts = {
        {"user", header_.user},
        {"container", header_.container},
        {"session", header_.session_id},
        {"command", header_.command},
        {"start", Iso(start_wall_)},
        {"end", Iso(std::chrono::system_clock::now())},
        {"bytesIn", bytes_in_},
        {"bytesOut", bytes_out_},
        {"status", status},
    };
    line = Dump(facts) + "\n";
  }
  (void)helper::WriteAll(fd_.get(), line, "write");
}

platform::IoResult RecordWriter::Write(const char* buf, size_t len) {
  platform::IoResult r = inner_->Write(buf, len);
  // What reached the user, no more.
  if (r.n > 0) record_->Output(buf, r.n);
  return r;
}

platform::IoResult RecordReader::Read(char* buf, size_t len) {
  platform::IoResult r = inner_->Read(buf, len);
  if (r.n > 0) record_->Input(buf, r.n);
  return r;
}

void EndRecordAtExit(SessionRecord* record) {
  g_at_exit.store(record);
  helper::SetExitHook(&EndAtExit);
}

}  // namespace shell
