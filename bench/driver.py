#!/usr/bin/python3
"""Side-by-side benchmark of yv-shell and `docker exec` on one running container.

Run by bench/run.sh, as root inside tests/support/yv-sandbox (so /etc/yv-shell
is the work directory's conf/ and /etc is a throw-away overlay). Every client
process runs as the bench user under bench/spawn.cpp, which reports its wall
time, CPU time and peak resident memory; the two clients alternate within
each round so that the load of the machine hits both alike.
"""

import argparse
import fcntl
import grp
import json
import os
import pwd
import select
import signal
import statistics
import struct
import subprocess
import sys
import termios
import time

MIB = 1 << 20
GIB = 1 << 30


def log(msg):
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


def parse_size(text):
    units = {"k": 1 << 10, "m": MIB, "g": GIB}
    text = text.strip().lower().rstrip("ib")
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


def human_size(n):
    if n % GIB == 0:
        return f"{n // GIB} GiB"
    if n % MIB == 0:
        return f"{n // MIB} MiB"
    return f"{n} B"


# ---------------------------------------------------------------- the user


def in_sandbox_overlay():
    with open("/proc/self/mounts") as f:
        return any(line.split()[:3] == ["yv-sandbox-etc", "/etc", "overlay"] for line in f)


def ensure_user(name, docker_group):
    """The bench user's (uid, gid, groups). A missing user is added to the
    sandbox's throw-away /etc, never to the machine's own."""
    try:
        pw = pwd.getpwnam(name)
    except KeyError:
        if not in_sandbox_overlay():
            sys.exit(f"bench: user {name} does not exist and /etc is not the sandbox's overlay")
        used = {p.pw_uid for p in pwd.getpwall()} | {g.gr_gid for g in grp.getgrall()}
        uid = next(i for i in range(2900, 60000) if i not in used)
        with open("/etc/passwd", "a") as f:
            f.write(f"{name}:x:{uid}:{uid}:yv-shell bench:/nonexistent:/usr/sbin/nologin\n")
        with open("/etc/group", "a") as f:
            f.write(f"{name}:x:{uid}:\n")
        log(f"added user {name} ({uid}) to the sandbox's /etc")
        pw = pwd.getpwnam(name)
    groups = os.getgrouplist(name, pw.pw_gid)
    try:
        dg = grp.getgrnam(docker_group)
    except KeyError:
        sys.exit(f"bench: group {docker_group} (the engine socket's) does not exist")
    if dg.gr_gid not in groups:
        if not in_sandbox_overlay():
            sys.exit(f"bench: {name} is not in group {docker_group}")
        lines = open("/etc/group").read().splitlines()
        with open("/etc/group", "w") as f:
            for line in lines:
                parts = line.split(":")
                if len(parts) == 4 and parts[0] == docker_group:
                    members = [m for m in parts[3].split(",") if m] + [name]
                    line = ":".join(parts[:3] + [",".join(members)])
                f.write(line + "\n")
        groups = os.getgrouplist(name, pw.pw_gid)
    return pw.pw_uid, pw.pw_gid, groups


# ------------------------------------------------------------ configuration


def add_accounts(names):
    """Adds each name as a user with a group of its own to the sandbox's
    throw-away /etc, unless it exists. The selection then looks up accounts
    that exist, as on a server whose include files name its users."""
    if not in_sandbox_overlay():
        sys.exit("bench: /etc is not the sandbox's overlay; accounts not added")
    have = {p.pw_name for p in pwd.getpwall()}
    fresh = [n for n in names if n not in have]
    used = {p.pw_uid for p in pwd.getpwall()} | {g.gr_gid for g in grp.getgrall()}
    ids = (i for i in range(40000, 2 ** 31) if i not in used)
    with open("/etc/passwd", "a") as pw, open("/etc/group", "a") as gr:
        for name in fresh:
            i = next(ids)
            pw.write(f"{name}:x:{i}:{i}:{name}:/home/{name}:/bin/sh\n")
            gr.write(f"{name}:x:{i}:\n")


def join_group(names, group):
    """Makes each name a member of group in the sandbox's throw-away /etc."""
    if not in_sandbox_overlay():
        sys.exit(f"bench: /etc is not the sandbox's overlay; {group} not changed")
    lines = open("/etc/group").read().splitlines()
    with open("/etc/group", "w") as f:
        for line in lines:
            parts = line.split(":")
            if len(parts) == 4 and parts[0] == group:
                members = [m for m in parts[3].split(",") if m]
                members += [n for n in names if n not in members]
                line = ":".join(parts[:3] + [",".join(members)])
            f.write(line + "\n")


def login_accounts(names, docker_group):
    """Throw-away accounts that may use the engine: spawn's id arguments per name."""
    add_accounts(names)
    join_group(names, docker_group)
    out = {}
    for name in names:
        pw = pwd.getpwnam(name)
        groups = os.getgrouplist(name, pw.pw_gid)
        out[name] = {"uid": pw.pw_uid, "gid": pw.pw_gid,
                     "ids": ["--uid", str(pw.pw_uid), "--gid", str(pw.pw_gid),
                             "--groups", ",".join(map(str, groups))]}
    return out


def write_configs(conf, log_dir, lock_dir, user, group, image, includes, matching):
    """Writes /etc/yv-shell (conf). The login's own configuration selects
    the user through one include file. The selection case reads select/:
    `includes` files, `matching` of which fit the user (by name or by its
    primary group) while each other one names another account, user or group.
    Returns the selection's main files at the default log level (debug) and
    at info, and the file the selection must choose."""
    os.makedirs(f"{conf}/conf.d", exist_ok=True)
    container = {"image": image, "prefix": "bench-", "shell": "/bin/sh", "workdir": "/tmp"}
    main = {"logging": {"path": f"{log_dir}/yv-shell.log"}, "lockDir": lock_dir,
            "include": "/etc/yv-shell/conf.d/*.json", "container": container}
    with open(f"{conf}/yv-shell.json", "w") as f:
        json.dump(main, f, indent=1)
    with open(f"{conf}/conf.d/50-bench.json", "w") as f:
        json.dump({"match": {"type": "user", "name": user}, "container": {"shell": "/bin/sh"}}, f)

    sel = f"{conf}/select"
    os.makedirs(sel, exist_ok=True)
    step = includes // matching if matching else includes + 1
    last_match = ""
    others = []
    for i in range(includes):
        name = f"{sel}/{i:04d}-bench.json"
        if matching and i % step == step - 1 and (i + 1) // step <= matching:
            kind = ("user", user) if (i // step) % 2 == 0 else ("group", group)
            image_tag = f"{image.split(':')[0]}:match-{i:04d}"
            last_match = name
        else:
            other = f"yvsel{i:04d}"
            others.append(other)
            kind = ("user" if i % 2 == 0 else "group", other)
            image_tag = f"registry.example/other:{i:04d}"
        body = {"match": {"type": kind[0], "name": kind[1]},
                "container": {"image": image_tag, "prefix": "sel-", "shell": "/bin/bash -l",
                              "workdir": "/home/$USER",
                              "volumes": [{"Type": "bind", "Source": "/home/$USER",
                                           "Target": "/home/$USER"}]}}
        with open(name, "w") as f:
            json.dump(body, f, indent=1)
    add_accounts(others)
    paths = []
    for suffix, level in (("debug", 0), ("info", 1)):
        select_main = dict(main, include=f"{conf}/select/*.json",
                           logging={"path": f"{log_dir}/yv-shell.log", "level": level})
        paths.append(f"{conf}/select-{suffix}.json")
        with open(paths[-1], "w") as f:
            json.dump(select_main, f, indent=1)
    return paths, last_match


# ------------------------------------------------------------------ clients


class Bench:
    def __init__(self, args):
        self.a = args
        self.uid, self.gid, self.groups = ensure_user(args.user, args.docker_group)
        self.container = "bench-" + args.user
        self.home = f"{args.work}/home"
        os.makedirs(self.home, exist_ok=True)
        os.chown(self.home, self.uid, self.gid)
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "LANG": "C",
                    "DOCKER_HOST": args.host, "TERM": "xterm"}
        self.ids = ["--uid", str(self.uid), "--gid", str(self.gid),
                    "--groups", ",".join(map(str, self.groups))]

    # Argument lists of both clients for one command in the container.
    def yv(self, command=None):
        return [self.a.yv] + (["-c", command] if command is not None else [])

    def docker(self, flags, *argv):
        return [self.a.docker, "exec"] + flags + [self.container] + list(argv)

    def spawn(self, argv, *, feed=None, pty=False, out=False, wrap=(), ids=None):
        cmd = [self.a.spawn] + (ids or self.ids)
        if feed is not None:
            cmd += ["--feed", str(feed)]
        if out:
            cmd += ["--out", "count"]
        if pty:
            cmd += ["--pty", "24x80"]
        cmd += ["--"] + list(wrap) + argv
        p = subprocess.run(cmd, env=self.env, capture_output=True, text=True)
        lines = p.stdout.strip().splitlines()
        if p.returncode != 0 or not lines:
            sys.exit(f"bench: launcher failed for {argv}: {p.stderr.strip()}")
        r = json.loads(lines[-1])
        if r["status"] != 0:
            sys.exit(f"bench: {' '.join(argv)} ended with {r['status']}: {p.stderr.strip()[-2000:]}")
        return r

    def run_plain(self, argv, stdin=b""):
        return subprocess.run(argv, input=stdin, env=self.env, capture_output=True,
                              user=self.uid, group=self.gid, extra_groups=self.groups)

    def docker_admin(self, *argv, check=True):
        return subprocess.run([self.a.docker] + list(argv), env=self.env, capture_output=True,
                              text=True, check=check)

    # ------------------------------------------------------------ container

    def prepare_container(self):
        """A running container for the user, made by a yv-shell login, with one
        detached exec that keeps it from being killed when a session ends."""
        self.docker_admin("rm", "-f", self.container, check=False)
        first = subprocess.Popen([self.a.yv, "-c", "sleep 600"], env=self.env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 user=self.uid, group=self.gid, extra_groups=self.groups)
        deadline = time.time() + 120
        while time.time() < deadline:
            r = self.docker_admin("inspect", "-f", "{{.State.Running}}", self.container,
                                  check=False)
            if r.stdout.strip() == "true":
                break
            time.sleep(0.2)
        else:
            first.kill()
            sys.exit(f"bench: container {self.container} did not start")
        self.docker_admin("exec", "-d", self.container, "sleep", "2147483647")
        # Its teardown sees the other execs and leaves the container running.
        first.send_signal(signal.SIGHUP)
        first.wait()
        log(f"container {self.container} runs, held by a detached exec")

    def remove_container(self):
        self.docker_admin("rm", "-f", self.container, check=False)

    def sanity(self):
        """Both clients carry the bytes they are measured on, both ways."""
        n = MIB + 17
        for name, argv in (("yv-shell", self.yv(f"head -c {n} /dev/zero")),
                           ("docker exec", self.docker([], "head", "-c", str(n), "/dev/zero"))):
            p = self.run_plain(argv)
            if p.returncode != 0 or len(p.stdout) != n:
                sys.exit(f"bench: {name} output check: status {p.returncode}, "
                         f"{len(p.stdout)} of {n} bytes; {p.stderr.decode()[-500:]}")
        for name, argv in (("yv-shell", self.yv("wc -c")),
                           ("docker exec", self.docker(["-i"], "wc", "-c"))):
            p = self.run_plain(argv, stdin=b"x" * n)
            if p.returncode != 0 or p.stdout.strip() != str(n).encode():
                sys.exit(f"bench: {name} input check: status {p.returncode}, "
                         f"output {p.stdout[:40]!r}; {p.stderr.decode()[-500:]}")
        log("both clients pass the byte checks")

    # ---------------------------------------------------------------- cases

    def paired(self, label, yv_run, dk_run, each_round=lambda: None):
        """A warm-up of each, then `rounds` rounds of both, alternating which
        goes first, each_round after both in every round (the warm-up's
        included); returns the lists of reports."""
        log(f"{label}: warm-up and {self.a.rounds} rounds")
        yv_run()
        dk_run()
        each_round()
        ys, ds = [], []
        for i in range(self.a.rounds):
            if i % 2 == 0:
                ys.append(yv_run())
                ds.append(dk_run())
            else:
                ds.append(dk_run())
                ys.append(yv_run())
            each_round()
        return ys, ds

    def case_login(self):
        """Both clients' warm logins, and in the same rounds the engine's
        floor for them (floor_login), kept in self.floor."""
        floor = []
        ys, ds = self.paired("warm login",
                             lambda: self.spawn(self.yv("true")),
                             lambda: self.spawn(self.docker([], "true")),
                             lambda: floor.append(self.floor_login()))
        self.floor = floor[1:]  # after its warm-up, as the clients
        return ys, ds

    def engine_call(self):
        """A minimal engine client for the floors: a connection to the
        engine's socket, call(conn, method, url, body) on it (the answer's
        JSON, exit on an error status), and run_exec(id), which starts an
        exec on a connection of its own and reads its stream to the end."""
        import http.client
        import socket

        path = self.a.host.removeprefix("unix://")

        class Conn(http.client.HTTPConnection):
            def connect(self):
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)

        def call(conn, method, url, body=None):
            headers = {"Content-Type": "application/json"} if body is not None else {}
            conn.request(method, "/v1.41" + url, body=json.dumps(body) if body else None,
                         headers=headers)
            r = conn.getresponse()
            data = r.read()
            if r.status >= 400:
                sys.exit(f"bench: engine floor: {method} {url} gave {r.status}: {data[:200]}")
            return json.loads(data) if data.startswith((b"{", b"[")) else None

        def run_exec(exec_id):
            # The start upgrades its own connection to the exec's stream.
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(path)
                body = b'{"Detach":false,"Tty":false}'
                s.sendall(f"POST /v1.41/exec/{exec_id}/start HTTP/1.1\r\nHost: docker\r\n"
                          f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                          "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n".encode() + body)
                s.shutdown(socket.SHUT_WR)  # no input
                while s.recv(65536):
                    pass

        return Conn("docker"), call, run_exec

    def floor_login(self):
        """The warm login's engine requests as yv-shell sends them (the check,
        the container by name, the exec's create and start, its stream to
        its end, then the teardown's three looks), from a minimal client in
        this process: wall time from the first request out to the last
        answer in, ms. No client that keeps the kill rule can end a warm
        login sooner."""
        conn, call, run_exec = self.engine_call()
        t0 = time.perf_counter()
        call(conn, "GET", "/_ping")
        c = call(conn, "GET", f"/containers/{self.container}/json")
        e = call(conn, "POST", f"/containers/{c['Id']}/exec", FLOOR_EXEC)
        run_exec(e["Id"])
        call(conn, "GET", f"/exec/{e['Id']}/json")
        c = call(conn, "GET", f"/containers/{c['Id']}/json")
        for other in c.get("ExecIDs") or []:
            if other != e["Id"]:  # its own was looked at first
                call(conn, "GET", f"/exec/{other}/json")
        took = (time.perf_counter() - t0) * 1e3
        conn.close()
        return took

    def floor_cold(self, name, acct):
        """The engine's part of a cold login that no client can skip: the
        container created and started as the docker column's `docker run`
        makes it, the exec's create and start, its stream to its end and its
        status, from a minimal client in this process (wall time, ms). The
        kill is left out, as yv-shell leaves it to a process of its own once
        the status is known; it follows untimed."""
        conn, call, run_exec = self.engine_call()
        body = {"Image": self.a.image, "Entrypoint": ["/bin/bash"], "OpenStdin": True,
                "User": f"{acct['uid']}:{acct['gid']}", "WorkingDir": "/tmp",
                "HostConfig": {"AutoRemove": True}}
        t0 = time.perf_counter()
        c = call(conn, "POST", f"/containers/create?name=bench-{name}", body)
        call(conn, "POST", f"/containers/{c['Id']}/start")
        e = call(conn, "POST", f"/containers/{c['Id']}/exec", FLOOR_EXEC)
        run_exec(e["Id"])
        call(conn, "GET", f"/exec/{e['Id']}/json")
        took = (time.perf_counter() - t0) * 1e3
        call(conn, "POST", f"/containers/{c['Id']}/kill")
        conn.close()
        self.wait_gone([name])
        return took

    def engine_requests(self, argv):
        """How many engine requests one run of argv sends, counted under
        strace from the request lines written to any socket (both clients
        write each request's line in one call); None without strace."""
        import re
        if not os.path.exists("/usr/bin/strace"):
            return None
        d = f"{self.a.work}/profile"
        os.makedirs(d, exist_ok=True)
        os.chmod(d, 0o777)
        out = f"{d}/requests.strace"
        self.spawn(argv, wrap=["/usr/bin/strace", "-f", "-qq", "-s", "32", "-o", out,
                               "-e", "trace=sendto,sendmsg,write,writev"])
        line_re = re.compile(r'"(GET|HEAD|POST|PUT|DELETE) /')
        with open(out) as f:
            n = sum(1 for line in f if line_re.search(line))
        os.unlink(out)
        return n

    def case_compare(self):
        """This build's warm login against another build's (--compare), for a
        before and after on a machine too loaded for separate runs to tell."""
        return self.paired("warm login, this build against --compare",
                           lambda: self.spawn(self.yv("true")),
                           lambda: self.spawn([self.a.compare, "-c", "true"]))

    def case_output(self, pty):
        n = self.a.size
        yv = self.yv(f"head -c {n} /dev/zero")
        dk = self.docker(["-it"] if pty else [], "head", "-c", str(n), "/dev/zero")

        def check(r):
            if r["out_bytes"] < n:
                sys.exit(f"bench: only {r['out_bytes']} of {n} bytes reached the "
                         + ("terminal" if pty else "pipe"))
            return r

        # The floor (yv-bench-floor) in the same rounds, each of its ways.
        self.output_floor = {mode: [] for mode in FLOOR_MODES}

        def floor():
            if pty or not self.a.floor:
                return
            path = self.a.host.removeprefix("unix://")
            for mode in FLOOR_MODES:
                self.output_floor[mode].append(check(self.spawn(
                    [self.a.floor, path, self.container, mode, str(n)], out=True)))

        # Without a terminal the output goes into a pipe, as sshd's is.
        ys, ds = self.paired("output, terminal" if pty else "output, no terminal",
                             lambda: check(self.spawn(yv, pty=pty, out=not pty)),
                             lambda: check(self.spawn(dk, pty=pty, out=not pty)), floor)
        for mode in FLOOR_MODES:
            self.output_floor[mode] = self.output_floor[mode][1:]  # after the warm-up
        return ys, ds

    def case_record(self):
        """A terminal session's output with the session recorded, beside the
        same session unrecorded: the record's cost. Printable bytes, as a
        terminal mostly shows (a NUL would take six bytes in the record)."""
        n = self.a.size
        rec = f"{self.a.work}/records"
        os.makedirs(rec, exist_ok=True)
        os.chmod(rec, 0o1777)
        include = "/etc/yv-shell/conf.d/50-bench.json"
        argv = self.yv(f"head -c {n} /dev/zero | tr '\\0' a")

        def run(recorded):
            container = {"shell": "/bin/sh"}
            if recorded:
                container["record"] = {"dir": rec}
            with open(include, "w") as f:
                json.dump({"match": {"type": "user", "name": self.a.user},
                           "container": container}, f)
            r = self.spawn(argv, pty=True)
            if r["out_bytes"] < n:
                sys.exit(f"bench: only {r['out_bytes']} of {n} bytes reached the terminal")
            if recorded:
                files = [os.path.join(d, f) for d, _, fs in os.walk(rec) for f in fs]
                if len(files) != 1 or os.path.getsize(files[0]) < n:
                    sys.exit(f"bench: no record of the session in {rec}: {files}")
                r["record_bytes"] = os.path.getsize(files[0])
                os.unlink(files[0])
            return r

        try:
            return self.paired("output, terminal, recorded", lambda: run(True),
                               lambda: run(False))
        finally:
            run(False)  # the include file as it was

    def case_input(self):
        n = self.a.size
        return self.paired("input",
                           lambda: self.spawn(self.yv("cat > /dev/null"), feed=n),
                           lambda: self.spawn(self.docker(["-i"], "sh", "-c", "cat > /dev/null"),
                                              feed=n))

    def case_select(self, main_paths, expect):
        """Each round runs the selection at both log levels; returns the
        reports per level."""
        log(f"selection among {self.a.includes} files: warm-up and {self.a.rounds} rounds")
        out = {path: [] for path in main_paths}
        for i in range(self.a.rounds + 1):
            for path in main_paths if i % 2 == 0 else reversed(main_paths):
                p = self.run_plain([self.a.select, path, self.a.user])
                if p.returncode != 0:
                    sys.exit(f"bench: selection failed: {p.stderr.decode()}")
                r = json.loads(p.stdout)
                if r["config"] != expect:
                    sys.exit(f"bench: selection chose {r['config']!r}, expected {expect!r}")
                if i > 0:
                    out[path].append(r)
        return [out[path] for path in main_paths]

    # ------------------------------------------------- cold logins, the storm

    def docker_login_script(self, name, acct):
        """A cold login as an administrator would script it with the docker
        client: the container as yv-shell creates it, the configured shell
        running the command in it, and the container killed (and so removed)."""
        d, c = self.a.docker, "bench-" + name
        return ["/bin/sh", "-c",
                f"{d} run --rm -d -i --name {c} --user {acct['uid']}:{acct['gid']} "
                f"--workdir /tmp --entrypoint /bin/bash {self.a.image} >/dev/null && "
                f"{d} exec -w /tmp {c} /bin/sh -c true && {d} kill {c} >/dev/null"]

    def wait_gone(self, names, timeout=180):
        """Waits until none of the accounts' containers exists any more (the
        engine removes a killed one a moment later)."""
        deadline = time.time() + timeout
        wanted = {"bench-" + n for n in names}
        while time.time() < deadline:
            r = self.docker_admin("ps", "-a", "--format", "{{.Names}}", check=False)
            left = wanted & set(r.stdout.split())
            if not left:
                return
            time.sleep(0.2)
        sys.exit(f"bench: {len(left)} containers still there, e.g. {sorted(left)[0]}")

    def case_cold(self, accounts):
        """A first login that creates the container, runs one command and ends
        it, against the same done with `docker run --rm -d` and `docker exec`."""
        name, acct = next(iter(accounts.items()))
        self.docker_admin("rm", "-f", "bench-" + name, check=False)
        self.wait_gone([name])

        def cold(argv):
            r = self.spawn(argv, ids=acct["ids"])
            self.wait_gone([name])
            return r

        floor = []
        ys, ds = self.paired("cold login", lambda: cold(self.yv("true")),
                             lambda: cold(self.docker_login_script(name, acct)),
                             lambda: floor.append(self.floor_cold(name, acct)))
        self.cold_floor = floor[1:]  # after its warm-up, as the clients
        return ys, ds

    def storm_round(self, accounts, make_argv):
        """Every account's first login, all started at once; each one's report
        (wall time from its own start) and the round's total."""
        started = time.time()
        procs = [subprocess.Popen([self.a.spawn] + acct["ids"] + ["--"] + make_argv(name, acct),
                                  env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
                 for name, acct in accounts.items()]
        reports, failed = [], []
        for (name, _), p in zip(accounts.items(), procs):
            out, err = p.communicate()
            lines = out.strip().splitlines()
            r = json.loads(lines[-1]) if p.returncode == 0 and lines else None
            if r is None or r["status"] != 0:
                failed.append(f"{name}: {r['status'] if r else 'launcher failed'}: "
                              f"{err.strip()[-300:]}")
            else:
                reports.append(r)
        total = time.time() - started
        self.wait_gone(accounts)
        for f in failed:
            log(f"storm login failed: {f}")
        return {"walls": [r["wall_s"] for r in reports], "total_s": total,
                "failed": len(failed)}

    def case_storm(self, accounts):
        log(f"login storm, {len(accounts)} users at once: {self.a.storm_rounds} rounds")
        self.docker_admin("rm", "-f", *("bench-" + n for n in accounts), check=False)
        self.wait_gone(accounts)
        ys, ds = [], []
        yv = lambda name, acct: self.yv("true")
        for i in range(self.a.storm_rounds):
            order = [(yv, ys), (self.docker_login_script, ds)]
            for make_argv, out in order if i % 2 == 0 else reversed(order):
                out.append(self.storm_round(accounts, make_argv))
                log(f"  round {i + 1}: {out[-1]['total_s']:.1f} s, {out[-1]['failed']} failed")
        return ys, ds

    # ---------------------------------------------------- concurrent sessions

    def idle_sessions(self, argv):
        """Starts `sessions` interactive sessions on pseudo-terminals, waits
        for every prompt, and measures the clients while nobody types."""
        n = self.a.sessions
        procs = []
        try:
            for _ in range(n):
                master, slave = os.openpty()
                fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
                p = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave,
                                     env=self.env, start_new_session=True, user=self.uid,
                                     group=self.gid, extra_groups=self.groups)
                os.close(slave)
                os.set_blocking(master, False)
                procs.append([p, master, b""])
            deadline = time.time() + 180
            waiting = {e[1]: e for e in procs}
            while waiting and time.time() < deadline:
                ready, _, _ = select.select(list(waiting), [], [], 1.0)
                for m in ready:
                    e = waiting[m]
                    try:
                        e[2] += os.read(m, 4096)
                    except OSError:
                        sys.exit("bench: a session ended before its prompt")
                    # ash asks where the cursor is; answer as a terminal would.
                    if b"\x1b[6n" in e[2]:
                        e[2] = e[2].replace(b"\x1b[6n", b"")
                        os.write(m, b"\x1b[9;8R")
                    if b"$ " in e[2] or b"# " in e[2]:
                        del waiting[m]
            if waiting:
                sys.exit(f"bench: {len(waiting)} of {n} sessions showed no prompt")
            time.sleep(self.a.settle)
            before = [proc_sample(e[0].pid) for e in procs]
            time.sleep(self.a.idle_seconds)
            after = [proc_sample(e[0].pid) for e in procs]
            return {
                "rss_kb": sum(s["rss_kb"] for s in after),
                "pss_kb": sum(s["pss_kb"] for s in after),
                "idle_cpu_ms": sum(b2["cpu_ms"] - b1["cpu_ms"] for b1, b2 in zip(before, after)),
                "idle_wakeups": sum(b2["switches"] - b1["switches"]
                                    for b1, b2 in zip(before, after)),
                "threads": statistics.median(s["threads"] for s in after),
            }
        finally:
            for p, m, _ in procs:
                try:
                    os.write(m, b"exit\r")
                except OSError:
                    pass
            end = time.time() + 60
            for p, m, _ in procs:
                try:
                    p.wait(timeout=max(0.1, end - time.time()))
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
                os.close(m)

    def case_sessions(self):
        ys, ds = [], []
        yv, dk = self.yv(), self.docker(["-it"], "/bin/sh")
        log(f"{self.a.sessions} idle sessions: {self.a.session_rounds} rounds")
        for i in range(self.a.session_rounds):
            order = [(yv, ys), (dk, ds)] if i % 2 == 0 else [(dk, ds), (yv, ys)]
            for argv, out in order:
                out.append(self.idle_sessions(argv))
        return ys, ds

    # ---------------------------------------------------------------- profile

    def timeline(self):
        """One warm login under strace, after a warm-up; the output stays in
        work/profile and its timeline is printed."""
        d = f"{self.a.work}/profile"
        os.makedirs(d, exist_ok=True)
        os.chmod(d, 0o777)
        out = f"{d}/timeline.strace"
        self.spawn(self.yv("true"))
        self.spawn(self.yv("true"), wrap=["/usr/bin/strace", "--seccomp-bpf", "-f", "-tt", "-T", "-s", "256", "-o",
                                         out, "-e", "trace=execve,exit_group,sendto,read"])
        return out

    def profile(self, main_path):
        """Each client once under perf stat (both) and callgrind (yv-shell),
        to see where the client's own time goes; reports in work/profile."""
        d = f"{self.a.work}/profile"
        os.makedirs(d, exist_ok=True)
        os.chmod(d, 0o777)
        n = min(self.a.size, 64 * MIB)
        cases = {
            "login": (self.yv("true"), self.docker([], "true"), {}),
            "output": (self.yv(f"head -c {n} /dev/zero"),
                       self.docker([], "head", "-c", str(n), "/dev/zero"), {}),
            "tty": (self.yv(f"head -c {n} /dev/zero"),
                    self.docker(["-it"], "head", "-c", str(n), "/dev/zero"), {"pty": True}),
            "input": (self.yv("cat > /dev/null"),
                      self.docker(["-i"], "sh", "-c", "cat > /dev/null"), {"feed": n}),
        }
        for case, (yv, dk, kw) in cases.items():
            for who, argv in (("yv", yv), ("docker", dk)):
                out = f"{d}/perf-{case}-{who}.txt"
                self.spawn(argv, wrap=["/usr/bin/perf", "stat", "-o", out, "-e",
                                       "task-clock,context-switches,cpu-migrations,page-faults"],
                           **kw)
                out = f"{d}/strace-{case}-{who}.txt"
                self.spawn(argv, wrap=["/usr/bin/strace", "-f", "-c", "-o", out], **kw)
            self.spawn(yv, wrap=["/usr/bin/valgrind", "--tool=callgrind", "--quiet",
                                 f"--callgrind-out-file={d}/callgrind-{case}.%p"], **kw)
        subprocess.run(["/usr/bin/valgrind", "--tool=callgrind", "--quiet",
                        "--toggle-collect=shell::getShellConfig*",
                        f"--callgrind-out-file={d}/callgrind-select.%p", self.a.select,
                        main_path, self.a.user], env=self.env, capture_output=True,
                       user=self.uid, group=self.gid, extra_groups=self.groups)
        log(f"profiles in {d}")


def proc_sample(pid):
    """Resident memory, CPU time and context switches (all threads) of pid."""
    s = {"rss_kb": 0, "pss_kb": 0, "cpu_ms": 0.0, "switches": 0, "threads": 0}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                s["rss_kb"] = int(line.split()[1])
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                s["pss_kb"] = int(line.split()[1])
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    s["cpu_ms"] = (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")
    for tid in os.listdir(f"/proc/{pid}/task"):
        s["threads"] += 1
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        s["switches"] += int(line.split()[1])
        except FileNotFoundError:
            pass
    return s


# ----------------------------------------------------------------- timeline


def parse_timeline(path):
    """The engine requests of one login from `strace -f -tt -T` output: each
    request line with the moment it was sent and the moment its answer's
    header arrived (ms since the client's execve), the attached exec stream
    until its end, the exit, and the union of the time some request was in
    flight."""
    import re
    from urllib.parse import unquote
    head_re = re.compile(r"^(\d+)\s+(\d+):(\d+):(\d+\.\d+) (.*)$")
    call_re = re.compile(r"^(\w+)\((\d+)?(.*)\) += (-?\d+|\?).*?(?:<(\d+\.\d+)>)?$")
    resumed_re = re.compile(r"^<\.\.\. (\w+) resumed>(.*)\) += (-?\d+|\?).*?(?:<(\d+\.\d+)>)?$")
    t0 = t_end = main_tid = None
    unfinished = {}  # tid -> (call, fd, start, first part)
    pending = {}  # fd -> (tid, start, request)
    streams = {}  # fd -> (tid, start) of an upgraded attach
    out = []

    def short(req):
        method, target = req.split(" ", 1)
        target = re.sub(r"^/v1\.\d+", "", unquote(target))
        target = re.sub(r"[0-9a-f]{64}", lambda m: m.group(0)[:6] + "…", target)
        return f"{method} {target.split('&limit')[0]}"

    for line in open(path):
        m = head_re.match(line.rstrip("\n"))
        if not m:
            continue
        tid, hh, mm, ss, text = m.groups()
        t = (int(hh) * 3600 + int(mm) * 60 + float(ss)) * 1e3
        if text.endswith("<unfinished ...>"):
            c = re.match(r"^(\w+)\((\d+)?(.*)<unfinished \.\.\.>$", text)
            if c:
                unfinished[tid] = (c.group(1), c.group(2), t, c.group(3))
            continue
        r = resumed_re.match(text)
        if r:
            if tid not in unfinished:
                continue
            call, fd, start, first = unfinished.pop(tid)
            rest, ret, dur = first + r.group(2), r.group(3), r.group(4)
            t_call = start
        else:
            c = call_re.match(text)
            if not c:
                continue
            call, fd, rest, ret, dur = c.groups()
            t_call = t
        done = t_call + float(dur or 0) * 1e3
        if call == "execve" and t0 is None:
            t0, main_tid = t_call, tid
            continue
        if t0 is None:
            continue
        if call == "exit_group":
            t_end = t_call - t0
            continue
        if fd is None:
            continue
        fd = int(fd)
        sent = re.search(r'"((?:GET|POST|DELETE|HEAD) [^ "]+)', rest)
        if call == "sendto" and sent:
            pending[fd] = (tid, t_call - t0, short(sent.group(1)))
        elif call == "read" and fd in pending and '"HTTP/1.1 ' in rest:
            tid0, start, req = pending.pop(fd)
            code = re.search(r'"HTTP/1.1 (\d+)', rest).group(1)
            out.append((start, done - t0, tid0, f"{req} → {code}"))
            if code == "101":
                streams[fd] = (tid0, done - t0)
        elif call == "read" and fd in streams and ret == "0":
            tid0, start = streams.pop(fd)
            out.append((start, done - t0, tid, "(the exec runs: its stream, to its end)"))
    out.sort()
    spans = sorted((a, b) for a, b, _, r in out if not r.startswith("("))
    engine = 0.0
    cur = None
    for a, b in spans + [(float("inf"), float("inf"))]:
        if cur and a <= cur[1]:
            cur[1] = max(cur[1], b)
            continue
        if cur:
            engine += cur[1] - cur[0]
        cur = [a, b]
    exec_ms = sum(b - a for a, b, _, r in out if r.startswith("("))
    threads = {main_tid: "main"}
    for row in out:
        threads.setdefault(row[2], str(len(threads)))
    out = [(a, b, threads[tid], req) for a, b, tid, req in out]
    return out, (t_end or 0.0), engine, exec_ms


def print_timeline(path):
    rows, total, engine, exec_ms = parse_timeline(path)
    print("\nOne warm login `yv-shell -c true` under strace (ms from its execve; "
          "strace slows every system call):\n")
    print("| sent | answered | waited | thread | request |")
    print("|---:|---:|---:|---|---|")
    for a, b, tid, req in rows:
        print(f"| {a:.1f} | {b:.1f} | {b - a:.1f} | {tid} | {req} |")
    print(f"\nexit at {total:.1f} ms: some request in flight {engine:.1f} ms, the exec's stream "
          f"{exec_ms:.1f} ms; the rest, {total - engine - exec_ms:.1f} ms, is the client's own "
          f"(start-up, configuration, log, decoding)")


# -------------------------------------------------------------------- table


# The exec both floors run, as yv-shell creates it for `-c true`.
FLOOR_EXEC = {"AttachStdin": True, "AttachStdout": True, "AttachStderr": True,
              "Tty": False, "Cmd": ["/bin/sh", "-c", "true"], "WorkingDir": "/tmp"}

# yv-bench-floor's ways of relaying case 2's output (bench/floor_relay.cpp).
FLOOR_MODES = {"frames": "frames spliced, no client", "batched": "frames spliced in batches",
               "raw": "stream spliced unframed",
               "copy": "stream copied unframed", "lowat": "stream copied, 256 KiB or 2 ms a read"}


def med(values):
    return statistics.median(values)


def p95(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(0.95 * (len(values) - 1))))]


def cpu(r):
    return r["user_s"] + r["sys_s"]


class Table:
    def __init__(self):
        self.rows = []

    def add(self, case, measure, yv, dk, fmt, goal="", ok=None):
        ratio = yv / dk if dk else None
        self.rows.append((case, measure, fmt.format(yv),
                          fmt.format(dk) if dk is not None else "–",
                          f"{ratio:.2f}" if ratio is not None else "–",
                          goal + ("" if ok is None else (" ✔" if ok else " ✘"))))

    def markdown(self):
        head = ("Case", "Measure (median)", "yv-shell", "docker exec", "ratio", "goal")
        widths = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(len(head))]
        line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
        out = [line(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
        out += [line(r) for r in self.rows]
        return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--work", required=True)
    ap.add_argument("--yv", required=True)
    ap.add_argument("--spawn", required=True)
    ap.add_argument("--select", required=True)
    ap.add_argument("--docker", required=True)
    ap.add_argument("--host", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--user", default="yvbench")
    ap.add_argument("--docker-group", default="yvdocker")
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--size", type=parse_size, default=128 * MIB)
    ap.add_argument("--sessions", type=int, default=100)
    ap.add_argument("--session-rounds", type=int, default=3)
    ap.add_argument("--settle", type=float, default=2.0)
    ap.add_argument("--idle-seconds", type=float, default=10.0)
    ap.add_argument("--includes", type=int, default=1000)
    ap.add_argument("--matching", type=int, default=10)
    ap.add_argument("--storm-users", type=int, default=50)
    ap.add_argument("--storm-rounds", type=int, default=3)
    ap.add_argument("--cases", default="1,2,3,4,5,6,7,8")
    ap.add_argument("--profile", action="store_true")
    ap.add_argument("--timeline", action="store_true")
    ap.add_argument("--compare", default="")
    ap.add_argument("--floor", default="")
    a = ap.parse_args()
    cases = {int(c) for c in a.cases.split(",") if c}

    b = Bench(a)
    # The lock directory as the package makes it (root and the socket's
    # group, 2770): without it a login takes no start lock, and a last
    # session's kill stays in the login instead of a process of its own.
    lock_dir = f"{a.work}/lock"
    os.makedirs(lock_dir, exist_ok=True)
    os.chown(lock_dir, 0, grp.getgrnam(a.docker_group).gr_gid)
    os.chmod(lock_dir, 0o2770)
    select_paths, expect = write_configs("/etc/yv-shell", f"{a.work}/log", lock_dir, a.user,
                                         grp.getgrgid(b.gid).gr_name, a.image, a.includes,
                                         a.matching)
    results = {}
    t = Table()
    started = time.time()
    try:
        b.prepare_container()
        b.sanity()
        if a.profile:
            b.profile(select_paths[0])
        timeline = b.timeline() if a.timeline else None
        if 1 in cases:
            ys, ds = results["login"] = b.case_login()
            for measure, f, fmt in (("wall time, ms", lambda r: r["wall_s"] * 1e3, "{:.1f}"),
                                    ("CPU time (user+sys), ms", lambda r: cpu(r) * 1e3, "{:.2f}"),
                                    ("peak RSS, MiB", lambda r: r["maxrss_kb"] / 1024, "{:.1f}")):
                y, d = med(map(f, ys)), med(map(f, ds))
                goal, ok = ("≤ 0.65", y <= 0.65 * d) if measure.startswith("wall") else ("≤ 0.20", y <= d / 5)
                t.add("1 warm login `-c true`", measure, y, d, fmt, goal, ok)
            y, d = b.engine_requests(b.yv("true")), b.engine_requests(b.docker([], "true"))
            if y is not None:
                t.add("1 warm login `-c true`", "engine requests (one login, strace)", y, d, "{:.0f}")
            results["floor"] = b.floor
            t.add("1 warm login `-c true`", "engine floor, ms (its requests, no client)",
                  med(b.floor), med(map(lambda r: r["wall_s"] * 1e3, ds)), "{:.1f}")
        if 1 in cases and a.compare:
            ys, ds = results["compare"] = b.case_compare()
            for measure, f, fmt in (("wall time, ms", lambda r: r["wall_s"] * 1e3, "{:.1f}"),
                                    ("CPU time (user+sys), ms", lambda r: cpu(r) * 1e3, "{:.2f}")):
                t.add("1 warm login, the --compare build in the docker column", measure,
                      med(map(f, ys)), med(map(f, ds)), fmt)
        for case, label, run in ((2, "output, no terminal", lambda: b.case_output(False)),
                                 (3, "output, terminal", lambda: b.case_output(True)),
                                 (4, "input to `cat`", b.case_input)):
            if case not in cases:
                continue
            ys, ds = results[label] = run()
            name = f"{case} {label}, {human_size(a.size)}"
            thr = lambda r: a.size / r["wall_s"] / MIB
            y, d = med(map(thr, ys)), med(map(thr, ds))
            t.add(name, "throughput, MiB/s", y, d, "{:.0f}", "≥ 1", y >= d)
            per = lambda r: cpu(r) / (a.size / GIB)
            y, d = med(map(per, ys)), med(map(per, ds))
            # Without a terminal the relay moves the bytes inside the kernel.
            goal = {2: 0.15, 4: 0.3}.get(case)
            if goal is None:
                t.add(name, "client CPU, s per GiB", y, d, "{:.2f}", "< 1", y < d)
            else:
                t.add(name, "client CPU, s per GiB", y, d, "{:.2f}", f"≤ {goal}", y <= goal * d)
            y, d = med(r["maxrss_kb"] / 1024 for r in ys), med(r["maxrss_kb"] / 1024 for r in ds)
            t.add(name, "peak RSS, MiB", y, d, "{:.1f}")
            if case == 2 and a.floor:
                d = med(map(per, ds))
                for mode in FLOOR_MODES:
                    results[f"floor {mode}"] = b.output_floor[mode]
                    t.add(name, f"floor CPU, s per GiB ({FLOOR_MODES[mode]})",
                          med(map(per, b.output_floor[mode])), d, "{:.2f}")
        if 5 in cases:
            ys, ds = results["sessions"] = b.case_sessions()
            name = f"5 idle sessions, {a.sessions} at once"
            y, d = med(s["rss_kb"] / 1024 for s in ys), med(s["rss_kb"] / 1024 for s in ds)
            t.add(name, "sum of RSS, MiB", y, d, "{:.0f}", "≤ 0.20", y <= d / 5)
            y, d = med(s["pss_kb"] / 1024 for s in ys), med(s["pss_kb"] / 1024 for s in ds)
            t.add(name, "sum of PSS, MiB", y, d, "{:.0f}")
            y, d = med(s["idle_cpu_ms"] for s in ys), med(s["idle_cpu_ms"] for s in ds)
            t.add(name, f"CPU in {a.idle_seconds:g} s idle, ms", y, d, "{:.0f}", "yv 0", y == 0)
            y, d = med(s["idle_wakeups"] for s in ys), med(s["idle_wakeups"] for s in ds)
            t.add(name, f"wakeups in {a.idle_seconds:g} s idle", y, d, "{:.0f}", "yv 0", y == 0)
            y, d = med(s["threads"] for s in ys), med(s["threads"] for s in ds)
            t.add(name, "threads per client", y, d, "{:.0f}")
        if 6 in cases:
            debug, info = results["select"] = b.case_select(select_paths, expect)
            name = f"6 selection, {a.includes} files ({a.matching} match)"
            for label, rs in (("log level debug (default)", debug), ("log level info", info)):
                y = med(r["ms"] for r in rs)
                t.add(name, f"time, ms, {label}", y, None, "{:.1f}", "< 50", y < 50)
            y = med(r["userdb_ms"] for r in debug + info)
            t.add(name, "… of which user database lookups, ms", y, None, "{:.1f}")
            y = med(r["peak_growth_kb"] / 1024 for r in debug)
            t.add(name, "peak RSS growth, MiB", y, None, "{:.2f}")
        if 7 in cases:
            ys, ds = results["cold"] = b.case_cold(login_accounts(["yvcold"], a.docker_group))
            name = "7 cold login `-c true`"
            y, d = med(r["wall_s"] * 1e3 for r in ys), med(r["wall_s"] * 1e3 for r in ds)
            t.add(name, "wall time, ms (docker: run + exec + kill)", y, d, "{:.0f}", "≤ 0.6",
                  y <= 0.6 * d)
            y, d = med(cpu(r) * 1e3 for r in ys), med(cpu(r) * 1e3 for r in ds)
            t.add(name, "CPU time (user+sys), ms", y, d, "{:.1f}")
            results["cold floor"] = b.cold_floor
            t.add(name, "engine floor, ms (create, start, the exec; no client)",
                  med(b.cold_floor), med(r["wall_s"] * 1e3 for r in ds), "{:.0f}")
        if 8 in cases:
            names = [f"yvstorm{i:02d}" for i in range(a.storm_users)]
            ys, ds = results["storm"] = b.case_storm(login_accounts(names, a.docker_group))
            name = f"8 login storm, {a.storm_users} first logins at once"
            walls = lambda rounds: [w * 1e3 for r in rounds for w in r["walls"]]
            y, d = med(walls(ys)), med(walls(ds))
            t.add(name, "login time, ms, median", y, d, "{:.0f}", "≤ 1", y <= d)
            y, d = p95(walls(ys)), p95(walls(ds))
            t.add(name, "login time, ms, 95th percentile", y, d, "{:.0f}")
            y, d = med(r["total_s"] for r in ys), med(r["total_s"] for r in ds)
            t.add(name, "total, s (first start to last end)", y, d, "{:.1f}")
            y, d = sum(r["failed"] for r in ys), sum(r["failed"] for r in ds)
            t.add(name, "failed logins, all rounds", y, d, "{:.0f}", "yv 0", y == 0)
        if 9 in cases:
            ys, ds = results["record"] = b.case_record()
            name = (f"9 recorded terminal output, {human_size(a.size)} "
                    "(docker column: the same session unrecorded)")
            thr = lambda r: a.size / r["wall_s"] / MIB
            t.add(name, "throughput, MiB/s", med(map(thr, ys)), med(map(thr, ds)), "{:.0f}")
            per = lambda r: cpu(r) / (a.size / GIB)
            t.add(name, "client CPU, s per GiB", med(map(per, ys)), med(map(per, ds)), "{:.2f}")
            t.add(name, "peak RSS, MiB", med(r["maxrss_kb"] / 1024 for r in ys),
                  med(r["maxrss_kb"] / 1024 for r in ds), "{:.1f}")
            t.add(name, "record size, MiB", med(r["record_bytes"] / MIB for r in ys), None,
                  "{:.0f}")
    finally:
        b.remove_container()
        with open(f"{a.work}/results.json", "w") as f:
            json.dump(results, f, indent=1)

    rounds = f"{a.rounds} rounds" + (f", {a.session_rounds} for case 5" if 5 in cases else "") + \
        (f", {a.storm_rounds} for case 8 (median and 95th percentile of all its logins)"
         if 8 in cases else "")
    print(f"\nyv-shell vs docker exec: medians of {rounds} after a warm-up; "
          f"ratio = yv-shell / docker exec; {time.time() - started:.0f} s\n")
    print(t.markdown())
    if timeline:
        print_timeline(timeline)


if __name__ == "__main__":
    main()
