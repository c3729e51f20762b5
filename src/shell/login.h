// The login: one object that owns this login's state (its session settings,
// the engine client and terminal, the record, the lease, the cap's lock, the
// teardown) and through which every end of the login goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "docker/cli.h"
#include "helper/error.h"
#include "shell/lease.h"
#include "shell/record.h"
#include "shell/session.h"
#include "shell/session_cap.h"
#include "signalhandler/teardown.h"

namespace shell {

/// Made once per process by Start and handed by reference to what needs it;
/// never destroyed (threads that may outlive any scope borrow it). The
/// session settings are written by the start-up sequence on the main thread
/// before any other thread exists, and only read afterwards; every other
/// member may be used from any thread.
class Login final : public signalhandler::LoginEnd {
 public:
  Login() : teardown_(*this) {}
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;

  Session& session() { return session_; }
  const Session& session() const { return session_; }
  Lease& lease() { return lease_; }
  SessionCap& session_cap() { return session_cap_; }
  signalhandler::LoginTeardown& teardown() { return teardown_; }

  /// The client and the login's terminal, once made; it lives until the
  /// process ends. The end then puts the terminal back.
  void SetCli(docker::Cli* cli) { cli_.store(cli); }
  /// The record whose end is written when the login ends, with its status;
  /// it lives until then.
  void SetRecord(SessionRecord* record) { record_.store(record); }
  /// The detached limit in seconds (0: none), for the lease at a detach.
  void SetDetachedLimit(int64_t seconds) { detached_limit_.store(seconds); }

  /// A fatal failure: tears down what the login made first (LoginTeardown::
  /// Fail), then ends as FailNow. Any thread.
  [[noreturn]] void Fail(const helper::Error& err, std::string_view context = {});

  // signalhandler::LoginEnd, callable from any thread:
  /// Writes the record's end (bounded: a stalled record write leaves it
  /// without one), then lets the lease go, then exits with status.
  [[noreturn]] void Exit(int status) override;
  /// As Exit, then the terminal put back and the fatal record and line.
  [[noreturn]] void FailNow(const helper::Error& err, std::string_view context) override;
  std::string LinePrelude() override;
  void LeaveWatcher(const signalhandler::Teardown& t) override;
  bool HandOver(const signalhandler::Teardown& t, int lock_fd) override;

 private:
  void EndRecordAndLease(int status);

  Session session_;
  std::atomic<docker::Cli*> cli_{nullptr};
  std::atomic<SessionRecord*> record_{nullptr};
  std::atomic<int64_t> detached_limit_{0};
  Lease lease_;
  SessionCap session_cap_;
  signalhandler::LoginTeardown teardown_;
};

}  // namespace shell
