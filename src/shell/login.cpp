/*
 * Ends a login in a fixed order: the record's end is written, the lease is let go, and only then
 * does the process exit.
 */
#include "shell/login.h"

#include "helper/log.h"
#include "shell/session_handover.h"

namespace shell {

void Login::Fail(const helper::Error& err, std::string_view context) {
  teardown_.Fail(err, context);
}

void Login::EndRecordAndLease(int status) {
  // A login that ends before SetRecord has no end to write.
  if (SessionRecord* record = record_.load()) record->End(status);
  // Only once the end is written: a reap that finds the lease gone may
  // read the record.
  lease_.EndAtExit();
}

void Login::Exit(int status) {
  EndRecordAndLease(status);
  helper::Exit(status);
}

void Login::FailNow(const helper::Error& err, std::string_view context) {
  EndRecordAndLease(1);
  const std::string line_begin = LinePrelude();
  helper::LogFatal(err, context, line_begin);
}

// Empty until SetCli has stored a client, so an early failure prints its line without a prelude.
std::string Login::LinePrelude() {
  docker::Cli* cli = cli_.load();
  return cli == nullptr ? std::string() : docker::RestoreForUserLine(*cli);
}

void Login::LeaveWatcher(const signalhandler::Teardown& t) {
  shell::LeaveWatcher(lease_, detached_limit_.load(), t);
}

// The lease is let go only after a successful handover; on false this login keeps it.
bool Login::HandOver(const signalhandler::Teardown& t, int lock_fd) {
  if (!HandOverTeardown(t, lock_fd)) return false;
  lease_.HandOn();
  return true;
}

}  // namespace shell
