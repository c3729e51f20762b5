#include "helper/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "helper/fd.h"
#include "helper/log_file.h"

namespace helper {
namespace {

// The process's one log writer: written by SetTimeLayout and InitLog before
// any other thread exists; only read afterwards.
std::string g_time_layout = "%Y-%m-%d %H:%M:%S";
std::atomic<int> g_lowest_level{0};
std::atomic<LogFile*> g_writer{nullptr};

constexpr std::string_view kLostRecordPrefix = "yv-shell log: ";

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kPanic:
      return "panic";
    case Level::kDisabled:
      return "disabled";
  }
  return "";
}

}  // namespace

std::string TerminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t len = Utf8Length(text, i);
    const auto b = static_cast<unsigned char>(text[i]);
    // U+0080-U+009F is 0xC2 and 0x80-0x9F: a control to a terminal in
    // UTF-8 (U+009B opens a control sequence) as much as ESC is.
    const bool control = len == 1 ? b < 0x20 || b == 0x7F
                                  : len == 2 && b == 0xC2 &&
                                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (len == 0 || control) {
      out.push_back('?');
      i += len == 0 ? 1 : len;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

namespace {

// Standard error is the last place to report to: a failed write there is
// reported nowhere.
void WriteStderr(std::string_view data) { (void)WriteAll(STDERR_FILENO, data); }

std::string FormatLocalTime(const char* layout) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  if (*layout == '\0') return "";
  // strftime gives 0 both for "too small" and for an empty result, so grow
  // a few times and then accept empty.
  for (size_t size = 64; size <= 4096; size *= 4) {
    std::string buf(size, '\0');
    size_t n = strftime(buf.data(), buf.size(), layout, &tm);
    if (n > 0) {
      buf.resize(n);
      return buf;
    }
  }
  return "";
}

}  // namespace

std::string EncodeRecordString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendJsonString(text, JsonStringRules::kLogRecord, &out);
  return out;
}

std::string EncodeValueString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendJsonString(text, JsonStringRules::kLogValue, &out);
  return out;
}

std::string EncodeStringList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJsonString(list[i], JsonStringRules::kLogValue, &out);
  }
  out.push_back(']');
  return out;
}

namespace {

// Where text is cut to keep max bytes at most: before a character, never
// inside one (backing up over continuation bytes, three at most).
size_t CutPosition(std::string_view text, size_t max) {
  size_t cut = max;
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  return cut;
}

std::string LeftOut(std::string_view kept, size_t left_out) {
  std::string out(kept);
  out.append(" [").append(std::to_string(left_out)).append(" bytes left out]");
  return out;
}

}  // namespace

std::string BoundText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  const size_t cut = CutPosition(text, max);
  return LeftOut(text.substr(0, cut), text.size() - cut);
}

std::vector<std::string> BoundList(const std::vector<std::string>& list, size_t max) {
  std::vector<std::string> out;
  size_t room = max;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& text = list[i];
    if (text.size() <= room) {
      out.push_back(text);
      room -= text.size();
      continue;
    }
    // This one is cut, and those after it are left out; the note counts
    // their bytes too.
    const size_t cut = CutPosition(text, room);
    size_t left_out = text.size() - cut;
    for (size_t j = i + 1; j < list.size(); ++j) left_out += list[j].size();
    out.push_back(LeftOut(std::string_view(text).substr(0, cut), left_out));
    break;
  }
  return out;
}

std::string Sprintf(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 == format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    bool known = verb == 's' || verb == 'v' || verb == 'd' || verb == 't';
    if (next == args.end()) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    if (known) {
      out.append(next->text());
    } else {
      out.append("%!").push_back(verb);
      out.append("(").append(next->text()).append(")");
    }
    ++next;
  }
  if (next != args.end()) {
    out.append("%!(EXTRA ");
    for (auto it = next; it != args.end(); ++it) {
      if (it != next) out.append(", ");
      out.append(it->text());
    }
    out.append(")");
  }
  return out;
}

void SetTimeLayout(std::string layout) { g_time_layout = std::move(layout); }

void InitLog(const std::string& path, int8_t level, mode_t new_file_mode,
             bool hide_new_files_from_caller) {
  tzset();  // local time for "time"; localtime_r alone need not read TZ
  g_lowest_level.store(level);
  // The logger lives until the process ends, which always happens through
  // _exit or with threads still logging: it is never destroyed.
  LogFileSettings settings;
  settings.path = path;
  settings.new_file_mode = new_file_mode;
  settings.hide_new_files_from_caller = hide_new_files_from_caller;
  g_writer.store(new LogFile(std::move(settings)));
}

Event::Event(Level level)
    : level_(level),
      enabled_(g_writer.load() != nullptr &&
               static_cast<int>(level) >= g_lowest_level.load(std::memory_order_relaxed)) {}

Event& Event::Str(std::string_view key, std::string_view value) {
  if (!enabled_) return *this;
  line_.push_back(',');
  AppendJsonString(key, JsonStringRules::kLogRecord, &line_);
  line_.push_back(':');
  AppendJsonString(BoundText(value), JsonStringRules::kLogRecord, &line_);
  return *this;
}

Event& Event::Json(std::string_view key, std::string encoded_json) {
  if (!enabled_) return *this;
  line_.push_back(',');
  AppendJsonString(key, JsonStringRules::kLogRecord, &line_);
  line_.push_back(':');
  line_.append(encoded_json);
  return *this;
}

Event& Event::Err(const Error& err) {
  if (err) Str("error", err.message());
  return *this;
}

void Event::Msg(std::string_view message) {
  Write(message);
  if (level_ == Level::kFatal) Exit(1);
}

void Event::Write(std::string_view message) {
  if (enabled_) {
    std::string line = "{\"level\":";
    AppendJsonString(LevelName(level_), JsonStringRules::kLogRecord, &line);
    line.append(line_);
    line.append(",\"time\":");
    AppendJsonString(FormatLocalTime(g_time_layout.c_str()), JsonStringRules::kLogRecord, &line);
    if (!message.empty()) {
      line.append(",\"message\":");
      AppendJsonString(BoundText(message), JsonStringRules::kLogRecord, &line);
    }
    line.append("}\n");
    // A fatal record is the last one: other threads, still running until
    // the process ends, can't add theirs after it.
    LogFile* writer = g_writer.load();
    Error notice;
    Error err =
        level_ == Level::kFatal ? writer->WriteLast(line, &notice) : writer->Write(line, &notice);
    if (notice) {
      std::string text(kLostRecordPrefix);
      text.append(notice.message()).push_back('\n');
      WriteStderr(text);
    }
    if (err) {
      std::string lost(kLostRecordPrefix);
      lost.append("could not write event: ").append(err.message()).push_back('\n');
      WriteStderr(lost);
    }
  }
  if (level_ == Level::kFatal) {
    // Kept out by the level, it still closes the log to the other threads.
    if (!enabled_ && g_writer.load() != nullptr) (void)g_writer.load()->WriteLast("");
  }
}

void LogFatal(const Error& err, std::string_view context, std::string_view line_begin) {
  Event record(Level::kFatal);
  // Closes the log to the other threads; a second fatal end waits there.
  record.Err(err).Write("");
  // One write, so that the line reaches a terminal or pipe whole.
  std::string line(line_begin);
  line.append("yv-shell: ")
      .append(TerminalText(std::string(context) + err.message()))
      .push_back('\n');
  WriteStderr(line);
  Exit(1);
}

void UserLine(std::string_view text, std::string_view line_begin) {
  std::string line(line_begin);
  line.append("yv-shell: ").append(text).push_back('\n');
  WriteStderr(line);
}

void StderrLine(std::string_view message) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(message);
  line.push_back('\n');
  WriteStderr(line);
}

void Exit(int status) { _exit(status); }

}  // namespace helper
