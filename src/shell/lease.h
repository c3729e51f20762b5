// A session's lease: a lock on a file of its own in the lock directory,
// held for as long as the login (after a detach, its watcher) lives, which
// the kernel lets go on any death, SIGKILL included. Whoever finds the file
// unlocked knows that nothing holds the session any more, without trusting
// a process id the engine reports.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "docker/cli.h"
#include "helper/fd.h"
#include "helper/thread_annotations.h"
#include "shell/session.h"

namespace shell {

/// This login's lease (or, in the watcher, the watched one's). Owned by the
/// login object, which outlives every thread; every member may be called
/// from any thread (mu_ guards the rest).
class Lease {
 public:
  Lease() = default;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  /// Begins this login's lease before its container is looked for: a file
  /// of its own (yv-shell-UID.lease.new-RANDOM), held shared. Without a
  /// usable lock directory there is none (the session is then never judged
  /// an orphan).
  void Begin(const Session& s);
  /// Records the container the login found or created.
  void SetContainer(const std::string& container_id);
  /// Names the lease after the exec once it exists
  /// (yv-shell-UID.lease.EXEC), recording its container and the login's host.
  void Name(const std::string& exec_id, const std::string& container_id);
  /// Ends the lease of a session that never started (its container went):
  /// the next one begins its own.
  void Drop();
  /// Notes a detach in the lease: when it happened and the detached limit,
  /// for a reap that finds the watcher gone. The watcher holds the lease
  /// from then on (HoldWatched); until it does, the time of the detach
  /// stands for it.
  void MarkDetached(int64_t detached_timeout_seconds);
  /// For the watcher: holds the lease of exec_id, of user uid, shared.
  void HoldWatched(const std::string& uid, const std::string& exec_id);
  /// At a handed teardown: lets the lease go without removing it, for the
  /// process the teardown went to, which holds it from then on
  /// (HoldWatched) and removes it once over; should that process die, a
  /// reap finds the lease and finishes the count and kill.
  void HandOn();
  /// At the login's end, once its record's end is written: a login that
  /// ends by itself takes its lease with it; one that detached leaves it to
  /// the watcher. A try, never a wait: it runs on the ending thread.
  void EndAtExit();

 private:
  void WriteRecord() REQUIRES(mu_);

  helper::Mutex mu_;
  helper::Fd fd_ GUARDED_BY(mu_);
  std::string path_ GUARDED_BY(mu_);
  nlohmann::json record_ GUARDED_BY(mu_);  // what the file says
};

/// A session lease found in the lock directory.
struct FoundLease {
  std::string path;
  std::string uid;   // from the file's name
  std::string exec;  // empty: the login died before its exec was created
  std::string container;
  std::string name;  // the container's name, as the login looked for it
  std::string user;  // the login user's name, as recorded
  std::string host;
  int64_t detached_at = 0;  // seconds since the epoch; 0: attached
  int64_t detached_timeout = 0;
  bool watched = false;  // a watcher took it over after the detach
  int64_t age = 0;       // seconds since the file was last written
  bool held = false;     // something holds it: its login or watcher lives
};

/// The leases in the lock directory, of user uid only when not empty.
std::vector<FoundLease> FindLeases(const std::string& uid);

/// What a reap of orphaned sessions does.
struct ReapOptions {
  std::string uid;       // only this user's sessions when not empty
  bool dry_run = false;  // say what, do nothing
  /// Then kill each such session's container when no other session runs in
  /// it, as its login's teardown would have. Off for a login's own reap: it
  /// holds the start lock, and joins the container next.
  bool kill = true;
};

/// For each lease of this host that nothing holds: a session that still
/// runs is hung up (its process, only when it is the lease's user's on this
/// host, as the teardown's hang-up), a detached one only once its detached
/// limit has passed (none: it runs on); a lease whose session has ended, or
/// whose login died before the exec, goes, and with options.kill the
/// container it names is killed unless a session still runs in it. Each action is an info record
/// and a line in *lines. Sessions started from other hosts have no lease
/// here and are never judged.
void ReapOrphans(docker::Cli& cli, const ReapOptions& options, std::vector<std::string>* lines);

}  // namespace shell
