#!/usr/bin/python3
"""Drives a program on a pseudo-terminal from a list of steps, like expect.

    ptydrive.py [--timeout SECONDS] [--size ROWS COLS] [--log FILE] -- PROGRAM [ARG]...

The program runs on a new pseudo-terminal that is its controlling terminal,
with the given window size (default 24 80). Steps come one per line on
standard input, split like shell words; texts take Python escapes (\\r, \\x10).

    send TEXT             writes TEXT at once
    type TEXT             writes TEXT a key at a time, as a person types (a
                          detach sequence is only seen in separate key presses)
    expect REGEX          waits until the output since the last match has REGEX
    until TEXT REGEX      types TEXT every second until the output has REGEX
    resize ROWS COLS      changes the window size (the program gets SIGWINCH)
    poll COMMAND [ARG]... runs COMMAND every quarter second until it succeeds
    exit STATUS           waits for the program to end with STATUS
    kill                  ends the program with SIGKILL (a dropped connection)
    never REGEX           fails when anything the program wrote so far has REGEX

Every wait ends after the timeout (default 20 s). Exit status 0 when every
step succeeded; otherwise 1, with the failed step and the output so far on
standard error. Everything the program wrote goes to FILE as well.
"""

import argparse
import codecs
import fcntl
import os
import pty
import re
import select
import shlex
import signal
import struct
import subprocess
import sys
import termios
import time


def unescape(text):
    return codecs.decode(text.encode("utf-8"), "unicode_escape").encode("latin-1")


def set_size(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


class Driver:
    def __init__(self, argv, rows, cols, timeout, log):
        self.timeout = timeout
        self.log = log
        self.output = b""
        self.pos = 0  # the next expect searches from here
        self.status = None
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            set_size(0, rows, cols)
            try:
                os.execvp(argv[0], argv)
            finally:
                os._exit(127)

    def read_some(self, wait):
        """Reads what arrives within wait seconds; False at the end of output."""
        ready, _, _ = select.select([self.fd], [], [], wait)
        if not ready:
            return True
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # EIO: the slave side is closed
            data = b""
        if not data:
            return False
        self.output += data
        if self.log:
            self.log.write(data)
            self.log.flush()
        return True

    def reap(self, block):
        if self.status is None:
            pid, status = os.waitpid(self.pid, 0 if block else os.WNOHANG)
            if pid == self.pid:
                self.status = os.waitstatus_to_exitcode(status)
        return self.status

    def expect(self, regex, resend=None):
        pattern = re.compile(unescape(regex), re.S)
        deadline = time.monotonic() + self.timeout
        next_send = 0.0
        open_ = True
        while True:
            m = pattern.search(self.output, self.pos)
            if m:
                self.pos = m.end()
                return True
            now = time.monotonic()
            if now >= deadline or not open_:
                return False
            if resend is not None and now >= next_send:
                os.write(self.fd, resend)
                next_send = now + 1.0
            open_ = self.read_some(min(0.2, deadline - now))

    def wait_exit(self, want):
        deadline = time.monotonic() + self.timeout
        while self.reap(False) is None and time.monotonic() < deadline:
            if not self.read_some(0.2):
                time.sleep(0.05)  # output ended; the exit follows
        if self.status is None:
            return False, "still running"
        return self.status == want, "exit status %d" % self.status

    def step(self, words):
        op, args = words[0], words[1:]
        if op == "send" and len(args) == 1:
            os.write(self.fd, unescape(args[0]))
            return True, ""
        if op == "type" and len(args) == 1:
            for key in unescape(args[0]):
                os.write(self.fd, bytes([key]))
                time.sleep(0.3)
            return True, ""
        if op == "expect" and len(args) == 1:
            return self.expect(args[0]), "no match"
        if op == "until" and len(args) == 2:
            return self.expect(args[1], resend=unescape(args[0])), "no match"
        if op == "poll" and args:
            deadline = time.monotonic() + self.timeout
            while subprocess.run(args).returncode != 0:
                if time.monotonic() >= deadline:
                    return False, "never succeeded"
                self.read_some(0.25)
            return True, ""
        if op == "resize" and len(args) == 2:
            set_size(self.fd, int(args[0]), int(args[1]))
            return True, ""
        if op == "exit" and len(args) == 1:
            return self.wait_exit(int(args[0]))
        if op == "never" and len(args) == 1:
            self.read_some(0)
            found = re.search(args[0].encode(), self.output)
            return found is None, "found %r" % (found.group(0) if found else b"")
        if op == "kill" and not args:
            os.kill(self.pid, signal.SIGKILL)
            self.reap(True)
            return True, ""
        return False, "unknown step"

    def finish(self):
        if self.reap(False) is None:
            os.kill(self.pid, signal.SIGKILL)
            self.reap(True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--timeout", type=float, default=20.0)
    parser.add_argument("--size", type=int, nargs=2, default=[24, 80])
    parser.add_argument("--log")
    parser.add_argument("argv", nargs="+")
    opts = parser.parse_args()
    steps = [shlex.split(line) for line in sys.stdin if line.strip()]

    log = open(opts.log, "ab") if opts.log else None
    driver = Driver(opts.argv, opts.size[0], opts.size[1], opts.timeout, log)
    try:
        for words in steps:
            ok, why = driver.step(words)
            if not ok:
                tail = driver.output[driver.pos:][-2000:].decode("utf-8", "replace")
                sys.stderr.write("ptydrive: step %s failed (%s); output since the last match:\n%s\n"
                                 % (shlex.join(words), why, tail))
                return 1
        return 0
    finally:
        driver.finish()


if __name__ == "__main__":
    sys.exit(main())
