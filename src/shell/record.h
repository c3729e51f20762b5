// Recording sessions for the administrator: a terminal session as an
// asciicast v2 file, written as it goes; a remote command as one line of
// facts without its content.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "helper/error.h"
#include "helper/fd.h"
#include "platform/io.h"
#include "shell/config.h"

namespace shell {

/// What a record's header says of the session.
struct RecordHeader {
  std::string user;
  std::string container;
  std::string session_id;
  std::vector<std::string> command;
  bool terminal = false;
  unsigned width = 0;
  unsigned height = 0;
};

/// Opens the file for a new record: DIR/USER/START-SESSIONID.cast (a
/// terminal session) or .json (a remote command), START the UTC time as
/// YYYYMMDDTHHMMSSZ. DIR must be a directory and no link; DIR/USER is made
/// (0750) when missing, and must then be a directory, no link, owned by the
/// caller or root and writable by no one else. The file is created anew
/// (never through a link, never over one that exists), mode 0640.
helper::Error OpenRecordFile(const std::string& dir, const RecordHeader& header,
                             std::chrono::system_clock::time_point start, helper::Fd* out,
                             std::string* path);

/// Turns byte chunks into UTF-8 text, as a terminal shows them: a sequence
/// cut at a chunk's end is held for the next chunk (at most three bytes),
/// and bytes that are no UTF-8 become U+FFFD.
class Utf8Chunks {
 public:
  std::string Next(std::string_view chunk);
  /// What is held at the end, as U+FFFD.
  std::string Flush();

 private:
  std::string held_;
};

/// Appends text as a JSON string, as nlohmann's encoder writes it (bytes that
/// are no UTF-8 become U+FFFD), with runs of printable ASCII copied as they are.
void AppendJsonString(std::string_view text, std::string* out);

/// One session's record. Thread-safe: the relays write events from their
/// own threads, and the end may come from any thread. Memory stays bounded:
/// each event goes to the file as one write when it happens.
class SessionRecord {
 public:
  /// Opens the file and writes the header; nullptr and *err on failure.
  static std::unique_ptr<SessionRecord> Start(const RecordSettings& settings,
                                              const RecordHeader& header, helper::Error* err);

  void Output(const char* buf, size_t len);
  /// Recorded only when the settings ask for input.
  void Input(const char* buf, size_t len);
  /// Writes the end (the closing event, or the remote command's line) once;
  /// later events are dropped. Waits for an event's write under way for
  /// kEndWait at most: one stalled on its file system (the relays' writes
  /// hold the lock) leaves the record without its end rather than hold up
  /// the process's end.
  void End(int status);
  static constexpr std::chrono::milliseconds kEndWait{2000};

  const std::string& path() const { return path_; }

 private:
  SessionRecord() = default;
  void Event(const char* type, Utf8Chunks* text, const char* buf, size_t len);
  double Elapsed() const;

  std::timed_mutex mu_;  // guards everything below, and the file's writes
  helper::Fd fd_;
  std::string path_;
  RecordHeader header_;
  bool input_ = false;
  bool ended_ = false;
  bool failed_ = false;  // a write failed: the record is cut short, the session goes on
  std::chrono::system_clock::time_point start_wall_;
  std::chrono::steady_clock::time_point start_;
  Utf8Chunks out_text_;
  Utf8Chunks in_text_;
  uint64_t bytes_in_ = 0;
  uint64_t bytes_out_ = 0;
};

/// A writer that records what it writes as output, then writes through.
/// Borrowed: inner and record must outlive it.
class RecordWriter : public platform::Writer {
 public:
  RecordWriter(platform::Writer* inner, SessionRecord* record) : inner_(inner), record_(record) {}
  platform::IoResult Write(const char* buf, size_t len) override;

 private:
  platform::Writer* inner_;
  SessionRecord* record_;
};

/// A reader that records what it reads as input. Borrowed, as above.
class RecordReader : public platform::ReadCloser {
 public:
  RecordReader(platform::ReadCloser* inner, SessionRecord* record)
      : inner_(inner), record_(record) {}
  platform::IoResult Read(char* buf, size_t len) override;
  helper::Error Close() override { return inner_->Close(); }

 private:
  platform::ReadCloser* inner_;
  SessionRecord* record_;
};

/// Makes record the one whose end is written when the process ends
/// (helper::Exit), with the process's status. record lives until then.
void EndRecordAtExit(SessionRecord* record);

}  // namespace shell
