#include "shell/record.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "helper/json_string.h"
#include "helper/log.h"

namespace shell {
namespace {

helper::Error SysError(const std::string& what, const std::string& path) {
  return helper::Error(what + " " + path + ": " + std::strerror(errno));
}

// A name that stands for one directory entry of its own.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string TimeText(std::chrono::system_clock::time_point when, const char* layout) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

std::string Iso(std::chrono::system_clock::time_point when) {
  return TimeText(when, "%Y-%m-%dT%H:%M:%SZ");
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

constexpr char kHex[] = "0123456789abcdef";

// Room kept in the header for the engine's session id (64 hex digits for
// Docker and Podman), as blanks after an empty string: valid JSON before
// and after the id is put in.
constexpr size_t kSessionRoom = 64;

}  // namespace

namespace {

constexpr helper::JsonStringRules kCast = helper::JsonStringRules::kCast;
// A plain run of an event's text at least this long goes to the file from
// the text itself, and at most kMaxParts / 2 runs of an event do.
constexpr size_t kPlainByReference = 512;
constexpr size_t kMaxParts = 512;

}  // namespace

bool IsFileTransfer(std::string_view command) {
  // The words, with single quotes taken away; any character that the shell
  // treats specially outside them makes the line no plain command.
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return false;
      word.append(command.substr(i + 1, close - i - 1));
      i = close;
      continue;
    }
    // Bytes outside ASCII (a Latin-1 or UTF-8 file name) mean nothing to
    // the shell.
    const bool ordinary = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80 ||
                          std::strchr("._/,:=+@%^-", c) != nullptr;
    if (!ordinary) return false;
    word.push_back(c);
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) return false;
  const std::string& program = words[0];
  const size_t slash = program.rfind('/');
  const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  auto has = [&](const char* arg) {
    for (size_t k = 1; k < words.size(); ++k) {
      if (words[k] == arg) return true;
    }
    return false;
  };
  if (name == "sftp-server" || name == "git-upload-pack" || name == "git-receive-pack" ||
      name == "git-upload-archive") {
    return true;
  }
  if (name == "scp") return has("-t") || has("-f");
  if (name == "rsync") return has("--server");
  return false;
}

bool RecordsAsCast(const RecordSettings& settings, bool terminal,
                   const std::vector<std::string>& args) {
  if (terminal) return true;
  if (!settings.Commands) return false;
  // The command of "ssh host CMD" arrives as -c CMD.
  const bool command = args.size() >= 2 && args[0] == "-c";
  return !(command && IsFileTransfer(args[1]));
}

helper::Error RecordDirProblem(const std::string& dir, const struct stat& st, uid_t euid,
                               gid_t egid) {
  if (!S_ISDIR(st.st_mode)) return helper::Error(dir + " is not a directory");
  if (st.st_uid != 0 && st.st_uid != euid) {
    return helper::Error(dir + " belongs to user id " + std::to_string(st.st_uid) +
                         ", who could read and remove every record in it");
  }
  if (st.st_mode & S_ISVTX) return {};
  if (st.st_mode & S_IWOTH) {
    return helper::Error(dir +
                         " is writable by every user and not sticky (1733): any user could "
                         "remove or replace the others' records");
  }
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0 && st.st_gid != egid) {
    return helper::Error(dir + " is writable by the members of group id " +
                         std::to_string(st.st_gid) +
                         " and not sticky: they could remove or replace the others' records");
  }
  return {};
}

helper::Error OpenRecordFile(const std::string& dir, const RecordHeader& header,
                             std::chrono::system_clock::time_point start, helper::Fd* out,
                             std::string* path) {
  if (!PlainName(header.user)) {
    return helper::Error("user name " + header.user + " can't name a file");
  }
  // O_PATH: the directory needs only search permission, not read.
  helper::Fd top(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.ok()) return SysError("open", dir);
  struct stat st;
  if (::fstat(top.get(), &st) != 0) return SysError("stat", dir);
  if (helper::Error err = RecordDirProblem(dir, st, ::geteuid(), ::getegid())) return err;

  const bool confined = ::getegid() != ::getgid();
  const mode_t mode = confined ? 0640 : 0600;
  const std::string stem = header.user + "-" + TimeText(start, "%Y%m%dT%H%M%SZ") + "-";
  // A name taken already (by chance, or by someone who made one in its way)
  // is passed over for another.
  for (int attempt = 0; attempt < 4; ++attempt) {
    unsigned char random[16];
    if (::getrandom(random, sizeof random, 0) != sizeof random) {
      return SysError("getrandom for", dir);
    }
    std::string name = stem;
    for (unsigned char b : random) {
      name.push_back(kHex[b >> 4]);
      name.push_back(kHex[b & 0xF]);
    }
    name += header.cast ? ".cast" : ".json";
    *path = dir + "/" + name;
    helper::Fd file(::openat(top.get(), name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file.ok() && errno == EEXIST) continue;
    if (!file.ok()) return SysError("create", *path);
    // Whatever the umask left.
    if (::fchmod(file.get(), mode) != 0) return SysError("chmod", *path);
    *out = std::move(file);
    return {};
  }
  return helper::Error("create " + dir + ": every name tried exists");
}

void Utf8Chunks::NextParts(std::string_view chunk, std::string_view* first,
                           std::string_view* rest) {
  // Where to cut the text (held bytes, then chunk): before a sequence that
  // its end cuts short.
  auto at = [&](size_t k) -> unsigned char {
    return static_cast<unsigned char>(k < held_.size() ? held_[k] : chunk[k - held_.size()]);
  };
  const size_t total = held_.size() + chunk.size();
  size_t cut = total;
  for (size_t back = 1; back <= 3 && back <= total; ++back) {
    const unsigned char c = at(total - back);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t len = SequenceLength(c);
    if (len > back) cut = total - back;
    break;
  }
  if (held_.empty()) {
    // The usual case: no copy of the chunk.
    *first = {};
    *rest = chunk.substr(0, cut);
    joined_.assign(chunk.substr(cut));
    held_.swap(joined_);
    return;
  }
  joined_ = held_;
  joined_.append(chunk);
  held_.assign(joined_, cut, std::string::npos);
  joined_.resize(cut);
  *first = joined_;
  *rest = {};
}

std::string Utf8Chunks::Next(std::string_view chunk) {
  std::string_view first;
  std::string_view rest;
  NextParts(chunk, &first, &rest);
  std::string text(first);
  text.append(rest);
  return text;  // invalid bytes are replaced when the event is encoded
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
  helper::TimedMutexLock lock(record->mu_);  // no other thread has it yet
  record->header_ = header;
  record->input_ = settings.Input;
  record->start_wall_ = std::chrono::system_clock::now();
  record->start_ = std::chrono::steady_clock::now();
  if ((*err = OpenRecordFile(settings.Dir, header, record->start_wall_, &record->fd_,
                             &record->path_))) {
    return nullptr;
  }
  record->write_what_ = "write " + record->path_;
  std::string first;
  if (header.cast) {
    record->width_ = header.width > 0 ? header.width : 80;
    record->height_ = header.height > 0 ? header.height : 24;
    const nlohmann::ordered_json head = {
        {"version", 2},
        {"width", record->width_},
        {"height", record->height_},
        {"timestamp",
         std::chrono::duration_cast<std::chrono::seconds>(record->start_wall_.time_since_epoch())
             .count()},
        {"command", header.command},
        {"user", header.user},
        {"container", header.container},
    };
    first = Dump(head);
    first.pop_back();  // the closing brace: the session's place comes first
    first += ",\"session\":";
    record->session_at_ = static_cast<off_t>(first.size());
    first += "\"\"" + std::string(kSessionRoom, ' ') + "}\n";
  } else {
    const nlohmann::ordered_json facts = {
        {"user", header.user},
        {"container", header.container},
        {"command", header.command},
        {"start", Iso(record->start_wall_)},
    };
    first = Dump(facts) + "\n";
    // The end's facts go in place of the closing brace and the line feed.
    record->facts_end_ = static_cast<off_t>(first.size() - 2);
  }
  if ((*err = helper::WriteAll(record->fd_.get(), first, "write " + record->path_))) {
    // Nothing of use is in it; a record that could not begin is no record.
    (void)::unlink(record->path_.c_str());
    return nullptr;
  }
  return record;
}

void SessionRecord::OnFailure(std::function<void(const helper::Error&)> on_failure) {
  helper::TimedMutexLock lock(mu_);
  on_failure_ = std::move(on_failure);
}

void SessionRecord::SetSession(const std::string& id) {
  helper::Error err;
  {
    helper::TimedMutexLock lock(mu_);
    session_id_ = id;
    if (session_at_ < 0 || ended_ || failed_) return;
    std::string text;
    helper::AppendJsonString(id, helper::JsonStringRules::kCast, &text);
    if (text.size() > kSessionRoom + 2) return;
    if (::pwrite(fd_.get(), text.data(), text.size(), session_at_) !=
        static_cast<ssize_t>(text.size())) {
      err = SysError("write", path_);
      failed_ = true;
    }
  }
  if (err) Broke(err);
}

double SessionRecord::Elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

helper::Error SessionRecord::WriteLocked(const std::string& line) {
  if (failed_) return {};
  helper::Error err = helper::WriteAll(fd_.get(), line, write_what_);
  if (err) failed_ = true;
  return err;
}

void SessionRecord::Broke(const helper::Error& err) {
  helper::LogError().Err(err).Msgf("The record %s is cut short", path_);
  std::function<void(const helper::Error&)> on_failure;
  {
    helper::TimedMutexLock lock(mu_);
    on_failure.swap(on_failure_);
  }
  if (on_failure) on_failure(err);
}

helper::Error SessionRecord::Event(const char* type, std::string_view first,
                                   std::string_view rest) {
  if (first.empty() && rest.empty()) return {};
  std::string joined;
  std::string_view text = first.empty() ? rest : first;
  if (!first.empty() && !rest.empty()) {
    joined = std::string(first).append(rest);
    text = joined;
  }
  if (failed_) return {};
  char time[48];
  const int len = std::snprintf(time, sizeof time, "[%.6f, \"%s\", \"", Elapsed(), type);
  // The whole line in one write(2): once it returns, the event is in the
  // file whatever becomes of us. Long runs that need no escape go from the
  // text itself; the rest is encoded into side_.
  side_.clear();
  side_.append(time, static_cast<size_t>(len));
  parts_.clear();
  size_t encoded_from = 0;
  for (size_t i = 0; i < text.size();) {
    size_t run = 0;
    const size_t min_run = parts_.size() < kMaxParts ? kPlainByReference : std::string_view::npos;
    const size_t at = helper::AppendJsonStringBodyUntilRun(text, i, min_run, kCast, &side_, &run);
    if (run == 0) break;
    parts_.push_back({encoded_from, side_.size() - encoded_from, true});
    parts_.push_back({at, run, false});
    encoded_from = side_.size();
    i = at + run;
  }
  side_ += "\"]\n";
  parts_.push_back({encoded_from, side_.size() - encoded_from, true});
  iov_.clear();
  for (const Part& part : parts_) {
    if (part.len == 0) continue;
    const char* base = part.encoded ? side_.data() : text.data();
    iov_.push_back({const_cast<char*>(base + part.at), part.len});
  }
  helper::Error err = helper::WriteAllParts(fd_.get(), iov_, write_what_);
  if (err) failed_ = true;
  return err;
}

void SessionRecord::Output(const char* buf, size_t len) {
  helper::Error err;
  {
    helper::TimedMutexLock lock(mu_);
    if (ended_) return;
    bytes_out_ += len;
    if (!header_.cast || failed_) return;
    std::string_view first;
    std::string_view rest;
    out_text_.NextParts(std::string_view(buf, len), &first, &rest);
    err = Event("o", first, rest);
  }
  if (err) Broke(err);
}

void SessionRecord::Input(const char* buf, size_t len) {
  helper::Error err;
  {
    helper::TimedMutexLock lock(mu_);
    if (ended_) return;
    bytes_in_ += len;
    if (!header_.cast || !input_ || failed_) return;
    std::string_view first;
    std::string_view rest;
    in_text_.NextParts(std::string_view(buf, len), &first, &rest);
    err = Event("i", first, rest);
  }
  if (err) Broke(err);
}

void SessionRecord::Resize(unsigned width, unsigned height) {
  helper::Error err;
  {
    helper::TimedMutexLock lock(mu_);
    if (ended_ || !header_.cast || failed_ || width == 0 || height == 0) return;
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    err = Event("r", std::to_string(width) + "x" + std::to_string(height), {});
  }
  if (err) Broke(err);
}

void SessionRecord::End(int status) {
  if (!mu_.TryLockFor(kEndWait)) {
    helper::LogError().Msgf("The record %s has no end: a write to it is stalled", path_);
    return;
  }
  helper::TimedMutexLock lock(mu_, std::adopt_lock);
  if (ended_) return;
  ended_ = true;
  if (failed_) return;
  if (header_.cast) {
    // The exit status as the label of a closing marker: players of this
    // version of the format know markers, and skip nothing of the output.
    const std::string rest = out_text_.Flush();
    if (!rest.empty()) (void)Event("o", rest, {});
    (void)Event("m", "exit " + std::to_string(status), {});
    return;
  }
  nlohmann::ordered_json facts = {
      {"session", session_id_}, {"end", Iso(std::chrono::system_clock::now())},
      {"bytesIn", bytes_in_},   {"bytesOut", bytes_out_},
      {"status", status},
  };
  std::string tail = Dump(facts);
  tail[0] = ',';  // the members join the line's own
  tail += "\n";
  const ssize_t n = ::pwrite(fd_.get(), tail.data(), tail.size(), facts_end_);
  if (n != static_cast<ssize_t>(tail.size())) {
    helper::LogError().Msgf("The record %s has no end: %s", path_,
                            n < 0 ? std::strerror(errno) : "a short write");
  }
}

platform::IoResult RecordWriter::Write(const char* buf, size_t len) {
  // Recorded first: a login killed the moment the user has seen the output
  // leaves it in the record. (Output that the user's side then refuses is
  // recorded too; the session ends on that failure.)
  record_->Output(buf, len);
  return inner_->Write(buf, len);
}

platform::IoResult RecordReader::Read(char* buf, size_t len) {
  platform::IoResult r = inner_->Read(buf, len);
  if (r.n > 0) record_->Input(buf, r.n);
  return r;
}

}  // namespace shell
