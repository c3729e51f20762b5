#!/usr/bin/python3
"""The soak: many logins of several users, of every kind and end, with
`yv-shellctl reap` every few seconds, then what is left of them.

Run by bench/run.sh (--cases soak), as root inside tests/support/yv-sandbox,
so /etc/yv-shell is the work directory's conf/ and /etc a throw-away overlay.
Each login runs the built yv-shell as one of the soak's users, a few at a
time. Its kinds: a short command; an interactive terminal session that
exits; a detach (ctrl-p ctrl-q) whose shell ends a moment later; a dropped
connection (the terminal's master closed, or a SIGHUP); a login killed with
SIGKILL at a random moment. Afterwards it prints what should be gone, each
with its goal of 0.
"""

import argparse
import collections
import concurrent.futures
import grp
import json
import os
import pwd
import random
import re
import select
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver import login_accounts  # noqa: E402

PREFIX = "soak-"


def log(msg):
    print(f"[soak] {msg}", file=sys.stderr, flush=True)


def write_config(conf, log_dir, lock_dir, image):
    os.makedirs(f"{conf}/conf.d", exist_ok=True)
    main = {"logging": {"path": f"{log_dir}/yv-shell.log", "level": 1},
            "lockDir": lock_dir,
            "include": "/etc/yv-shell/conf.d/*.json",
            "container": {"image": image, "prefix": PREFIX, "shell": "/bin/sh",
                          "workdir": "/tmp", "detachedTimeout": "5s"}}
    with open(f"{conf}/yv-shell.json", "w") as f:
        json.dump(main, f, indent=1)


def make_lock_dir(path, group):
    """root:GROUP 2770, as the package makes /run/yv-shell."""
    os.makedirs(path, exist_ok=True)
    os.chown(path, 0, grp.getgrnam(group).gr_gid)
    os.chmod(path, 0o2770)


def fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def fd_kinds(pid):
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        out.append(target.split(":")[0] if ":" in target else "file")
    return out


def yv_processes(binary):
    """Process ids whose executable is the soak's yv-shell."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{d}/exe") == binary:
                out.append(int(d))
        except OSError:
            pass
    return out


class Soak:
    def __init__(self, a, accounts):
        self.a = a
        self.accounts = accounts
        self.env = {"PATH": "/usr/bin:/bin", "HOME": "/tmp", "LANG": "C",
                    "DOCKER_HOST": a.host, "TERM": "xterm"}
        self.rng = random.Random(a.seed)
        self.lock = threading.Lock()
        self.results = collections.Counter()
        self.stuck = []

    def popen(self, user, argv, pty_slave=None):
        acct = self.accounts[user]
        pw = pwd.getpwnam(user)
        kw = dict(env=self.env, user=acct["uid"], group=acct["gid"],
                  extra_groups=os.getgrouplist(user, pw.pw_gid), close_fds=True)
        if pty_slave is None:
            return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, **kw)
        # setsid -c: a session of its own with the terminal as its
        # controlling one, then exec (no fork: the pid is yv-shell's).
        return subprocess.Popen(["/usr/bin/setsid", "-c"] + argv, stdin=pty_slave,
                                stdout=pty_slave, stderr=pty_slave, **kw)

    @staticmethod
    def read_until(master, text, timeout):
        """Reads the terminal until text shows; whether it did."""
        seen = b""
        until = time.monotonic() + timeout
        while time.monotonic() < until:
            r, _, _ = select.select([master], [], [], 0.2)
            if not r:
                continue
            try:
                data = os.read(master, 4096)
            except OSError:
                return False
            if not data:
                return False
            seen += data
            if text in seen:
                return True
        return False

    @staticmethod
    def drain(master, proc, timeout):
        until = time.monotonic() + timeout
        while proc.poll() is None and time.monotonic() < until:
            r, _, _ = select.select([master], [], [], 0.2)
            if r:
                try:
                    if not os.read(master, 4096):
                        break
                except OSError:
                    break
        try:
            return proc.wait(max(0.1, until - time.monotonic()))
        except subprocess.TimeoutExpired:
            return None

    def one(self, i, user, kind, kill_after):
        yv = self.a.yv
        proc = None
        master = None
        status = None
        try:
            if kind == "command":
                proc = self.popen(user, [yv, "-c", self.rng.choice(["true", "echo hi", "exit 3"])])
                status = self.wait(proc, 60)
            elif kind == "killed":
                if self.rng.random() < 0.5:
                    proc = self.popen(user, [yv, "-c", "sleep 5"])
                else:
                    master, slave = os.openpty()
                    proc = self.popen(user, [yv], slave)
                    os.close(slave)
                time.sleep(kill_after)
                proc.send_signal(signal.SIGKILL)
                status = self.wait(proc, 10) if master is None else self.drain(master, proc, 10)
            else:
                master, slave = os.openpty()
                proc = self.popen(user, [yv], slave)
                os.close(slave)
                if not self.read_until(master, b"$ ", 60):
                    kind += " (no prompt)"
                elif kind == "interactive":
                    os.write(master, b"echo hi; exit\r")
                elif kind == "detach":
                    os.write(master, b"sleep 2; exit\r")
                    time.sleep(0.2)
                    os.write(master, b"\x10")
                    time.sleep(0.1)
                    os.write(master, b"\x11")
                elif kind == "dropped":
                    time.sleep(self.rng.random())
                    os.close(master)
                    master = None
                    status = self.wait(proc, 60)
                elif kind == "sighup":
                    time.sleep(self.rng.random())
                    proc.send_signal(signal.SIGHUP)
                if status is None and master is not None:
                    status = self.drain(master, proc, 60)
        finally:
            if master is not None:
                os.close(master)
            if proc is not None and proc.poll() is None:
                with self.lock:
                    self.stuck.append((i, user, kind))
                proc.kill()
                proc.wait()
        with self.lock:
            self.results[(kind, status)] += 1

    @staticmethod
    def wait(proc, timeout):
        try:
            return proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def reap(self):
        r = subprocess.run([self.a.ctl, "reap"], env=self.env, capture_output=True, text=True)
        return r.returncode, len(r.stdout.splitlines())

    def run(self):
        kinds = (["command"] * 4 + ["interactive"] * 2 + ["detach"] * 1 + ["dropped"] * 1 +
                 ["sighup"] * 1 + ["killed"] * 2)
        if self.a.kinds:
            kinds = [k for k in kinds if k in self.a.kinds.split(",")]
        users = sorted(self.accounts)
        plan = [(i, self.rng.choice(users), self.rng.choice(kinds), self.rng.uniform(0.0, 2.0))
                for i in range(self.a.logins)]
        per_user = collections.Counter(u for _, u, _, _ in plan)
        stop = threading.Event()
        reaps = []

        def reaper():
            while not stop.wait(self.a.reap_every):
                reaps.append(self.reap())

        t = threading.Thread(target=reaper)
        t.start()
        t0 = time.monotonic()
        done = 0
        with concurrent.futures.ThreadPoolExecutor(self.a.concurrency) as pool:
            futures = [pool.submit(self.one, *p) for p in plan]
            for f in concurrent.futures.as_completed(futures):
                f.result()
                done += 1
                if done % 100 == 0:
                    log(f"{done} of {len(plan)} logins, {time.monotonic() - t0:.0f} s")
        stop.set()
        t.join()
        took = time.monotonic() - t0
        return plan, per_user, reaps, took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--yv", required=True)
    ap.add_argument("--ctl", required=True)
    ap.add_argument("--docker", required=True)
    ap.add_argument("--host", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--docker-group", default="yvdocker")
    ap.add_argument("--engine-pidfile", required=True)
    ap.add_argument("--logins", type=int, default=1000)
    ap.add_argument("--users", type=int, default=6)
    ap.add_argument("--concurrency", type=int, default=8)
    ap.add_argument("--reap-every", type=float, default=3.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--kinds", default="", help="only these kinds of login, e.g. killed,detach")
    a = ap.parse_args()

    names = [f"yvsoak{i:02d}" for i in range(a.users)]
    accounts = login_accounts(names, a.docker_group)
    lock_dir = f"{a.work}/locks"
    make_lock_dir(lock_dir, a.docker_group)
    log_path = f"{a.work}/log/yv-shell.log"
    write_config(f"{a.work}/conf", f"{a.work}/log", lock_dir, a.image)
    # The log made by root beforehand, writable by every soak user's login.
    with open(log_path, "a"):
        pass
    os.chmod(log_path, 0o666)

    def docker(*argv):
        return subprocess.run([a.docker, "-H", a.host] + list(argv), capture_output=True,
                              text=True)

    for name in docker("ps", "-aq", "--filter", f"name=^{PREFIX}").stdout.split():
        docker("rm", "-f", name)
    engine_pid = int(open(a.engine_pidfile).read().strip())
    soak = Soak(a, accounts)
    # A first login of each user beforehand, so that the engine's count of
    # descriptors before holds what it opens at its first containers.
    for user in names:
        soak.wait(soak.popen(user, [a.yv, "-c", "true"]), 60)
    until = time.monotonic() + 30
    while (docker("ps", "-aq", "--filter", f"name=^{PREFIX}").stdout.strip()
           and time.monotonic() < until):
        time.sleep(0.5)
    time.sleep(2)
    fds_before = fds(engine_pid)

    log(f"{a.logins} logins of {a.users} users, {a.concurrency} at a time, "
        f"reap every {a.reap_every:g} s")
    plan, per_user, reaps, took = soak.run()
    final_reap = soak.reap()
    # The last watchers and teardowns, and the engine's own ends.
    until = time.monotonic() + 90
    while yv_processes(a.yv) and time.monotonic() < until:
        time.sleep(0.5)
    time.sleep(2)
    left_procs = yv_processes(a.yv)
    left_proc_fds = sum(fds(p) or 0 for p in left_procs)
    containers = docker("ps", "-a", "--filter", f"name=^{PREFIX}",
                        "--format", "{{.Names}} {{.Status}}").stdout.split("\n")
    containers = [c for c in containers if c.strip()]
    # The engine lets go of some descriptors a while after the last
    # container went (its event streams, its shims' connections): the count
    # once it has settled, up to 30 s, and what the rest are.
    fds_soon = fds(engine_pid)
    until = time.monotonic() + 30
    while (fds(engine_pid) or 0) > (fds_before or 0) and time.monotonic() < until:
        time.sleep(1)
    fds_after = fds(engine_pid)
    kinds_after = collections.Counter(fd_kinds(engine_pid))
    entries = os.listdir(lock_dir)
    locks = [e for e in entries if e.endswith(".lock")]
    leases = [e for e in entries if ".lease." in e]
    other = [e for e in entries if e not in locks and e not in leases]

    records = collections.Counter()
    levels = collections.Counter()
    notes = collections.Counter()
    with open(log_path, errors="replace") as f:
        for line in f:
            try:
                r = json.loads(line)
            except ValueError:
                continue
            levels[r.get("level", "?")] += 1
            msg = r.get("message", "")
            if r.get("level") not in ("info", "debug"):
                words = " ".join(str(v) for k, v in r.items()
                                 if k not in ("level", "time", "message"))
                note = f"{r.get('level')}: {msg} ({words})"
                notes[re.sub(r"\b[0-9a-f]{12,64}\b", "ID", note)[:200]] += 1
            if msg.startswith("Shell login from "):
                records[msg.removeprefix("Shell login from ")] += 1
    # Each user's warm-up login has its record too.
    without_record = sum(max(0, n + 1 - records[u]) for u, n in per_user.items())

    kinds = collections.Counter(k for _, _, k, _ in plan)
    print(f"soak: {a.logins} logins of {a.users} users in {took:.0f} s, {a.concurrency} at a time: "
          + ", ".join(f"{k} {n}" for k, n in sorted(kinds.items())))
    print("ends: " + ", ".join(f"{k} -> {s}: {n}" for (k, s), n in
                               sorted(soak.results.items(), key=lambda x: (x[0][0], str(x[0][1])))))
    print(f"reap: {len(reaps)} runs during the soak ({sum(n for _, n in reaps)} actions, "
          f"{sum(1 for rc, _ in reaps if rc != 0)} failed), final run status {final_reap[0]} "
          f"with {final_reap[1]} actions")
    print(f"log: {sum(levels.values())} records ("
          + ", ".join(f"{k} {n}" for k, n in sorted(levels.items())) + ")")
    for msg, n in notes.most_common():
        print(f"  {n} x {msg}")
    print("| What is left | Count | Goal |")
    print("|---|---|---|")
    rows = [
        ("containers of the soak's users", len(containers)),
        ("yv-shell processes", len(left_procs)),
        ("lease files in the lock directory", len(leases)),
        ("other files in the lock directory (besides start locks)", len(other)),
        (f"dockerd descriptors, after minus before ({fds_before} before, {fds_soon} at the "
         f"end, {fds_after} settled: " + ", ".join(f"{k} {n}" for k, n in sorted(kinds_after.items()))
         + ")", (fds_after or 0) - (fds_before or 0)),
        ("descriptors of yv-shell processes left", left_proc_fds),
        ("logins without a \"Shell login from\" record", without_record),
        ("logins stuck past their bound (killed by the soak)", len(soak.stuck)),
    ]
    for what, n in rows:
        print(f"| {what} | {n} | 0 |")
    print(f"| per-user start locks (kept by design) | {len(locks)} | at most {a.users} |")
    for c in containers:
        print(f"  left: container {c}")
    for p in left_procs:
        try:
            cmd = open(f"/proc/{p}/cmdline").read().replace("\0", " ")
        except OSError:
            cmd = "?"
        print(f"  left: process {p} {cmd}")
    for e in leases + other:
        print(f"  left: {lock_dir}/{e}")
    for s in soak.stuck:
        print(f"  stuck: login {s}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
