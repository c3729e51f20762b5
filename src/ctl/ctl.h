// The administrator's tool: checking the configuration, explaining what a
// login of a user would do, listing the containers yv-shell manages and
// ending a user's container. Built on the login's own selection, request
// bodies and engine client, so that what it shows is what a login does.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "docker/cli.h"
#include <vector>

#include "engine/client.h"
#include "helper/error.h"

namespace ctl {

/// One problem that Check found: the file, what in it, and why.
struct Problem {
  std::string file;
  std::string what;
  std::string why;
};

/// "file: what: why", one line without its line feed, as it came: show it
/// through Shown (ctl/text.h).
std::string FormatProblem(const Problem& problem);

/// Reads the main file at main_path and every include file it names exactly
/// as a login does, and lists every problem: files that can't be read or
/// decoded, match types other than "user" and "group", names that are no
/// user or group of this host, a relative include pattern, files that an
/// account other than root could change (shell::CheckTrustedPath), the
/// include pattern's directory and mount sources (up to their first
/// variable) that one could, settings without an image, a log
/// that the logins of users can't write or rotate (LogProblems), and, when
/// engine is not null, images that the engine does not have. Empty: clean.
/// How the installed yv-shell runs logins, for the check of record
/// directories: confined logins run with the binary's group.
struct LoginMode {
  bool confined = false;
  gid_t group = 0;  // confined only
};

std::vector<Problem> Check(const std::string& main_path, engine::Client* engine,
                           const LoginMode& mode = {});

/// What is wrong with dir as the "record" directory of file's settings, for
/// logins of the given mode: what a login would refuse (CheckRecordDir, as
/// seen by a user who does not own it), a directory on the way to it that a
/// user could change (and so put one of their own in its place), one in
/// which logins can make no file (their sessions go unrecorded), and, when
/// confined, one that users can enter (they could alter or remove their own
/// records there).
std::vector<Problem> RecordDirProblems(const std::string& file, const std::string& dir,
                                       const LoginMode& mode);

/// Every image that the main file at main_path and the include files a
/// login reads name, each once, in the order a login reads them. An error
/// when the main file can't be used.
helper::Error ConfiguredImages(const std::string& main_path, std::vector<std::string>* out);

/// What keeps the logins of users (never root) from writing the log at
/// path, or from rotating it without losing records: a file that no user
/// can write or that is missing (the first login would make it its own), a
/// directory that those who write the file can't write (their rotations
/// fail, and the file grows past its limit), and a sticky directory (only
/// the file's owner may rotate it). Nothing for a level that writes no
/// record (above fatal).
std::vector<Problem> LogProblems(const std::string& path, int level);

/// What a login of user_name would do, without contacting the engine: the
/// include files read and what became of each, the file that won, the
/// settings after filling from the main file, the container name and the
/// bodies of the create and exec requests (expanded with the user's USER,
/// LOGNAME and HOME, which this sets in the process's environment), ready
/// to print: texts shown through Shown, request bodies as ASCII JSON. An
/// error when the main file can't be used or the user is unknown.
helper::Error Explain(const std::string& main_path, const std::string& user_name, std::string* out);

/// A container that carries the user label.
struct Managed {
  std::string user;  // the label's value
  std::string name;  // without the leading "/"
  std::string id;
  std::string image;
  std::string state;
  int sessions = -1;    // execs running in it; -1 when it could not be inspected
  int64_t created = 0;  // seconds since the epoch
  /// The labelled user's own, by the rule a login joins by: the label names
  /// a user of this host and the container runs as that user's uid:gid
  /// (shell::CheckOwnContainer). Anything else carries the label and is not
  /// yv-shell's: listed apart, never ended.
  bool owned = false;
  std::string why;  // why not owned
};

/// The containers carrying the user label, of user only when not empty,
/// ordered by user and name, each with its running execs counted and its
/// ownership checked.
helper::Error ListManaged(engine::Client& engine, const std::string& user,
                          std::vector<Managed>* out);

/// One line per owned container under a heading: user, container name,
/// image, state, sessions running, since when (local time); after them,
/// under a heading of their own, those that are not owned, with why. Every
/// text shown through Shown, columns as wide as the text shows.
std::string SessionsText(const std::vector<Managed>& list);
/// The list as a JSON array of objects, for scripts; ends with a line feed.
std::string SessionsJson(const std::vector<Managed>& list);

/// Ends each owned container of the list (those not owned are left alone): a
/// running one is killed (SIGKILL, as the last logout does, and the engine
/// removes it), which ends every session still running in it; one that does
/// not run is removed. Then waits, a few seconds at most, for them to be
/// gone. Writes what it does to *report, ready to print (texts shown).
/// An error when the engine refused or the containers are still there.
helper::Error End(engine::Client& engine, const std::vector<Managed>& list, std::string* report);

/// The reap, for root: hangs up the sessions of this host whose login (or
/// watcher) is gone (shell::ReapOrphans), then applies the kill rule to
/// every owned container: a running one in which no session runs, created
/// more than a minute ago (a login elsewhere may be on its way into a newer
/// one), is killed as the last logout kills it, under its user's start
/// lock. dry_run: says what it would do, does nothing. One line per action
/// in *lines, and a record each.
helper::Error Reap(docker::Cli& cli, bool dry_run, std::vector<std::string>* lines);

}  // namespace ctl
