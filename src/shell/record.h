// Recording sessions for the administrator: a terminal session (and, when
// asked, a remote command) as an asciicast v2 file, written as it goes; a
// remote command or a file transfer as one line of facts without its content.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helper/error.h"
#include "helper/fd.h"
#include "helper/thread_annotations.h"
#include "platform/io.h"
#include "shell/config.h"

namespace shell {

/// What a record's header says of the session.
struct RecordHeader {
  std::string user;
  std::string container;
  std::vector<std::string> command;
  bool cast = false;  // an asciicast file; else one line of facts
  unsigned width = 0;
  unsigned height = 0;
};

/// Whether a remote command (the text after -c) is a file transfer whose
/// content is not recorded: the SFTP server, scp -t/-f, rsync --server,
/// git-upload-pack, git-receive-pack, git-upload-archive. Only a plain
/// command line counts (words and single-quoted words): one that the shell
/// would also run something else for (";", "|", "$(...)", ...) does not.
bool IsFileTransfer(std::string_view command);

/// Whether the record's form for a session: an asciicast file for a
/// terminal session, and for a remote command when settings.Commands asks
/// and it is no file transfer.
bool RecordsAsCast(const RecordSettings& settings, bool terminal,
                   const std::vector<std::string>& args);

/// Why the directory (dir: its fstat, as opened) can't safely hold the
/// records of a process with effective ids euid and egid; empty when it
/// can. It must be a directory owned by root or by euid, and whoever else
/// may make entries in it must be kept from removing or renaming others'
/// (the sticky bit), unless that is only egid's group (the group that a
/// set-group-id yv-shell runs as).
helper::Error RecordDirProblem(const std::string& dir, const struct stat& st, uid_t euid,
                               gid_t egid);

/// Opens the file for a new record: DIR/USER-START-RANDOM.cast (asciicast)
/// or .json (facts), START the UTC time as YYYYMMDDTHHMMSSZ, RANDOM 32 hex
/// digits from the kernel, so that no other account can guess the name and
/// take it first. DIR is opened without being read (mode 1733 suffices),
/// never through a link, and must pass RecordDirProblem. The file is created
/// exclusively (never through a link, never over one that exists), mode
/// 0600, or 0640 when the process runs set-group-id (the group is then the
/// installation's own).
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
  /// Next without a copy: the text to encode is *first then rest (first is
  /// what was held, usually empty); the views last until the next call.
  void NextParts(std::string_view chunk, std::string_view* first, std::string_view* rest);

 private:
  std::string held_;
  std::string joined_;
};

/// One session's record. Thread-safe: the relays write events from their
/// own threads, a window change comes from another, and the end may come
/// from any thread. Memory stays bounded: each event goes to the file as one
/// write when it happens.
class SessionRecord {
 public:
  /// Opens the file and writes the header (an asciicast header, or the
  /// facts line with the command and start), so that a login killed at any
  /// later moment leaves it; nullptr and *err on failure.
  static std::unique_ptr<SessionRecord> Start(const RecordSettings& settings,
                                              const RecordHeader& header, helper::Error* err);

  /// Called once (outside the record's lock, on the thread whose write
  /// failed) when the record can no longer be written. Set before events.
  void OnFailure(std::function<void(const helper::Error&)> on_failure);

  /// The engine's session id, once known: put into the header's place kept
  /// for it (an id too long for that place stays in the log alone).
  void SetSession(const std::string& id);

  void Output(const char* buf, size_t len);
  /// Recorded only when the settings ask for input.
  void Input(const char* buf, size_t len);
  /// A window change: an "r" event "COLSxROWS" when the size differs from
  /// the last one recorded.
  void Resize(unsigned width, unsigned height);
  /// Writes the end (a marker event "exit STATUS", or the rest of the facts
  /// line) once; later events are dropped. Waits for an event's write under
  /// way for kEndWait at most: one stalled on its file system (the relays'
  /// writes hold the lock) leaves the record without its end rather than
  /// hold up the process's end.
  void End(int status);
  static constexpr std::chrono::milliseconds kEndWait{2000};

  const std::string& path() const { return path_; }

 private:
  SessionRecord() = default;
  // The error of a write that failed now, else empty.
  helper::Error Event(const char* type, std::string_view first, std::string_view rest)
      REQUIRES(mu_);
  helper::Error WriteLocked(const std::string& line) REQUIRES(mu_);
  void Broke(const helper::Error& err);  // logs, then calls on_failure_ once
  double Elapsed() const;

  helper::TimedMutex mu_;  // guards the fields marked, and the file's writes
  // Set by Start, only read afterwards.
  helper::Fd fd_;
  std::string path_;
  std::string write_what_;  // "write PATH", the start of a failed write's error
  RecordHeader header_;
  bool input_ = false;
  off_t session_at_ = -1;  // where the header keeps the session id's place
  off_t facts_end_ = 0;    // facts: where the line's closing "}" is
  std::chrono::system_clock::time_point start_wall_;
  std::chrono::steady_clock::time_point start_;
  bool ended_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;  // a write failed: the record is cut short
  std::function<void(const helper::Error&)> on_failure_ GUARDED_BY(mu_);
  std::string session_id_ GUARDED_BY(mu_);
  unsigned width_ GUARDED_BY(mu_) = 0;
  unsigned height_ GUARDED_BY(mu_) = 0;
  Utf8Chunks out_text_ GUARDED_BY(mu_);
  Utf8Chunks in_text_ GUARDED_BY(mu_);
  // The event being written, kept for the next: what the encoder made of
  // it, the parts of its line (those, and long plain runs of the text), and
  // those parts as they go to writev.
  struct Part {
    size_t at;  // into side_, or into the event's text when !encoded
    size_t len;
    bool encoded;
  };
  std::string side_ GUARDED_BY(mu_);
  std::vector<Part> parts_ GUARDED_BY(mu_);
  std::vector<iovec> iov_ GUARDED_BY(mu_);
  uint64_t bytes_in_ GUARDED_BY(mu_) = 0;
  uint64_t bytes_out_ GUARDED_BY(mu_) = 0;
};

/// A writer that records what it is given as output, then writes it through.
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

}  // namespace shell
