#!/usr/bin/env bash
# The test command: installs what is missing, builds, starts a private Docker
# engine and a private Podman service, runs every test (the login tests on
# both), stops them. Then the reliability runs: the unit and
# engine tests under AddressSanitizer with UndefinedBehaviorSanitizer, the
# threaded tests under ThreadSanitizer, and a short run of every fuzz target.
# Beside them all, the naming check and the lock rules (scripts/tidy.sh). Exits non-zero when
# anything fails, a sanitizer report or a naming or lock-rule finding included.
#
# YV_SANITIZERS=0 skips the sanitizer builds, YV_FUZZ_SECONDS=0 the fuzzing
# (default 30 seconds per target). Build directories: $YV_BUILD_DIR (default
# build) and beside it build-asan, build-tsan, build-fuzz and build-tidy.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${YV_BUILD_DIR:-$root/build}
sanitizers=${YV_SANITIZERS:-1}
fuzz_seconds=${YV_FUZZ_SECONDS:-30}
jobs=$(nproc)

scripts/setup.sh
# The clean Debian root of the package's install test (tests/package), from
# Debian's mirror, made beside the build, so that its download and unpacking
# overlap the compiling; the test uses it through an overlay, and it is
# removed at the end. Status 77 (the mirror out of reach) lets the test skip.
debian_root=$(mktemp -d /tmp/yv-debian-root.XXXXXX)
setsid nice -n 10 tests/package/install_test.sh --make-root "$debian_root/root" "$debian_root/debootstrap.log" \
  >"$debian_root/make-root.log" 2>&1 &
debian_root_pid=$!
# Each stop signals its process group only while it has not been waited for:
# afterwards that id may be another process group's.
stop_debian_root() {
  [[ -z $debian_root_pid ]] || kill -- -"$debian_root_pid" 2>/dev/null || true
  [[ -z $debian_root_pid ]] || wait "$debian_root_pid" 2>/dev/null || true
  rm -rf --one-file-system "$debian_root"
}
trap stop_debian_root EXIT
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs"

# The naming check (scripts/tidy.sh) runs beside the stages below, one
# clang-tidy at a time at the lowest priority, so that it takes the time
# they leave a core idle (waiting on the engines, the single fuzzer) rather
# than lengthening the run; its status is collected at the end. In a
# session of its own, so that an early end of this script takes it along.
tidy_log=$(mktemp /tmp/yv-tidy.XXXXXX)
YV_TIDY_JOBS=1 setsid nice -n 19 scripts/tidy.sh >"$tidy_log" 2>&1 &
tidy_pid=$!
stop_tidy() { [[ -z $tidy_pid ]] || kill -- -"$tidy_pid" 2>/dev/null || true; }

scripts/engine.sh start
trap 'stop_tidy; scripts/engine.sh stop; stop_debian_root' EXIT
eval "$(scripts/engine.sh env)"

# Every stage runs; the command fails at the end if any of them failed.
failed=()

# Podman's service beside it, for the podman.* tests. A host where Podman
# cannot run at all (exit status 77) skips them, saying why; any other
# failure to start it fails the run.
podman_status=0
scripts/podman.sh start || podman_status=$?
if ((podman_status == 0)); then
  trap 'stop_tidy; scripts/podman.sh stop; scripts/engine.sh stop; stop_debian_root' EXIT
  eval "$(scripts/podman.sh env)"
elif ((podman_status == 77)); then
  YV_TEST_PODMAN_UNAVAILABLE=$(cat "${YV_PODMAN_DIR:-/tmp/yv-podman}/unavailable")
  export YV_TEST_PODMAN_UNAVAILABLE
else
  failed+=(podman)
fi
debian_root_status=0
wait "$debian_root_pid" || debian_root_status=$?
debian_root_pid=
if ((debian_root_status == 0)); then
  export YV_TEST_DEBIAN_ROOT=$debian_root/root
elif ((debian_root_status != 77)); then
  cat "$debian_root/make-root.log" >&2
  failed+=(debian-root)
fi
(cd "$build" && ctest --output-on-failure -j2 --timeout 600) || failed+=(tests)
scripts/podman.sh stop || failed+=(podman)

# The test programs of these folders that exist (a folder without tests has none).
test_programs() {
  local dir
  for dir in "$@"; do
    if compgen -G "tests/$dir/*_test.cpp" >/dev/null; then echo "test_$dir"; fi
  done
}

# A directory for the sanitizers' reports that every user can reach: the
# built yv-shell that a test runs as a test account writes there too, and
# the build directory may lie where only root can go (a clone inside a
# mktemp -d directory).
reports_dir() {
  local reports
  reports=$(mktemp -d "/tmp/yv-$1-reports.XXXXXX") && chmod 1777 "$reports" && echo "$reports"
}

# Builds the programs in a sanitizer build and runs each of their tests in a
# process of its own, two at a time, as ctest does. Reports go to files in
# the directory $2 (reports_dir) as well as failing the test, so that one
# in a child process (the built yv-shell that a test starts) fails the run
# too; the directory is removed at the end.
run_sanitized() {
  local dir=$1 reports=$2
  shift 2
  # Called in an || list, where set -e does not act: every step checks.
  [[ -d $reports ]] || return 1
  cmake --build "$dir" -j"$jobs" --target yv-shell "$@" || { rm -rf "$reports"; return 1; }
  local list=$dir/test-list.txt p
  : >"$list"
  for p in "$@"; do
    "$dir/tests/$p" --gtest_list_tests |
      awk -v p="$p" '/^[^ ]/ { suite = $1 } /^  / { print p, suite $1 }' >>"$list" || return 1
  done
  local skip
  for skip in ${YV_EXCLUDE:-}; do
    grep -v " $skip\$" "$list" >"$list.tmp" || true
    mv "$list.tmp" "$list"
  done
  echo "== $(basename "$dir"): $(wc -l <"$list") tests"
  local status=0
  # shellcheck disable=SC2016
  xargs -P2 -L1 bash -c '
    log=$(mktemp)
    if (cd "$0/tests" && timeout 300 "./$1" --gtest_filter="$2" >"$log" 2>&1); then
      rm -f "$log"
    else
      echo "FAILED: $1 $2"; cat "$log"; rm -f "$log"; exit 1
    fi' "$dir" <"$list" || status=1
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports:" >&2
    cat "$reports"/* >&2
    status=1
  fi
  rm -rf "$reports"
  ((status == 0)) && echo "== $(basename "$dir"): all tests passed"
  return $status
}

if [[ $sanitizers != 0 ]]; then
  # No leak check: the program never frees what its threads may still use
  # (it ends with _exit), and the tests keep such objects for the same reason.
  asan=$(dirname "$build")/build-asan
  cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYV_SANITIZE=address,undefined >/dev/null
  reports=$(reports_dir asan) || reports=""
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=0:log_path=$reports/asan \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan \
    run_sanitized "$asan" "$reports" $(test_programs helper platform engine docker signalhandler shell faults ctl) ||
    failed+=(asan)

  # The threads: the pump, the signal facility, the rotating writer with its
  # clean-up thread, size propagation, and (in the fault tests' logins) the
  # teardown racing the pump. Left out: the tests that signal a process
  # whose threads all wait in calls ThreadSanitizer does not count as
  # blocking (pause, a read during the attach): it holds the signal back
  # until such a call returns, which there is never. Also left out: the
  # hostile include files (a 64 MiB file decoded on the main thread only),
  # which under ThreadSanitizer on a loaded machine can pass the per-test
  # time limit; the normal and AddressSanitizer runs keep it.
  tsan_exclude=(
    Streams.InterruptInRawModeRestoresAndExits
    LoginFaultTest.HostileIncludeFilesAreSkipped
    Stages/SignalStageTest.EndsAsDocumentedAndLeavesNoRawTerminal/{TERM,HUP,QUIT}_Attach
    Moments/MakingSignalTest.RemovesWhatTheLoginMade/{TERM,HUP}_AfterExecCreate
  )
  tsan=$(dirname "$build")/build-tsan
  cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYV_SANITIZE=thread >/dev/null
  reports=$(reports_dir tsan) || reports=""
  YV_EXCLUDE="${tsan_exclude[*]}" \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan \
    run_sanitized "$tsan" "$reports" $(test_programs helper platform docker signalhandler faults) ||
    failed+=(tsan)
fi

if [[ $fuzz_seconds != 0 ]]; then
  fuzz=$(dirname "$build")/build-fuzz
  cmake -S "$root" -B "$fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DYV_FUZZ=ON -DYV_BUILD_TESTS=OFF >/dev/null
  cmake --build "$fuzz" -j"$jobs" --target $(cd fuzz && ls ./*_fuzz.cpp | xargs -n1 basename | sed 's/\.cpp$//')
  rm -rf "$fuzz/runs"
  fuzz/run.sh "$fuzz" "$fuzz_seconds" "$fuzz/runs" || failed+=(fuzz)
fi

tidy_status=0
wait "$tidy_pid" || tidy_status=$?
tidy_pid=
if ((tidy_status == 0)); then
  tail -n 1 "$tidy_log"
else
  cat "$tidy_log"
  failed+=(naming)
fi
rm -f "$tidy_log"

if ((${#failed[@]})); then
  echo "test.sh: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "test.sh: every stage passed"
