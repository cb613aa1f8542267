"""Runs the real Claude Code CLI against the stand-in API server.

A Sandbox is one throw-away machine: its own HOME (Claude Code's config,
plugins and transcripts), ZEK_HOME (vell's store), TMPDIR and project folder,
one stand-in server, and the zek plugin installed through the real
`claude plugin` commands.  Calling sequence:

    cli = ensure_cli()                  # exits 77 (skipped) when it cannot
    with Sandbox(cli, vell, plugin_script) as box:
        box.install_plugin()
        box.script([{"bash": "$VELL setup me"}, {"text": "ok"}])
        run = box.claude("first prompt")           # claude -p
        run = box.claude("next", resume=run.session_id)
        box.requests()                             # every main request body

The folder is removed when the block ends without an exception and kept (its
path printed) otherwise.
"""
import fcntl
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

CLI_VERSION = "2.1.328"
CLI_PACKAGE = "@anthropic-ai/claude-code"
SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))


class Skip(Exception):
    pass


def cache_root():
    base = os.environ.get("VELL_TEST_CACHE")
    if not base:
        xdg = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        base = os.path.join(xdg, "vell-tests")
    return base


def _cli_works(path, seconds=30):
    try:
        out = run_bounded([path, "--version"], seconds, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    except OSError:
        return False
    return out.returncode == 0 and out.stdout.startswith(CLI_VERSION + " ")


FAILURE_FRESH_SECONDS = 600
# What an install may take on an idle machine: npm's own limit below.
INSTALL_SECONDS = 600


def ensure_cli(retry=False):
    """Path of the pinned CLI, installed with npm into the cache on first use.

    Raises Skip with the reason when it cannot be installed.  A failure is
    remembered for a while, so that the cases after a failed install skip at
    once instead of each waiting for npm again; `retry` tries anyway (and
    checks that the installed CLI runs).  The cache is shared by every run of
    the suite on this machine: an install is made aside and put in place by
    a rename, so that a folder in place is whole and is used without a lock,
    and the lock of an install is waited for only within this run's bound."""
    root = os.path.join(cache_root(), "claude-code-" + CLI_VERSION)
    # The launcher is named `claude`: vell finds Claude Code's process by name.
    binary = os.path.join(root, "node_modules", ".bin", "claude")
    if not retry and os.path.isfile(binary):
        return binary
    deadline = time.monotonic() + bound(INSTALL_SECONDS)
    failed = os.path.join(cache_root(), "install-failed-" + CLI_VERSION)
    os.makedirs(cache_root(), exist_ok=True)
    with open(os.path.join(cache_root(), ".install.lock"), "a") as lock:
        _lock_before(lock, deadline)
        if (not retry and os.path.isfile(binary)) or (retry and _cli_works(binary)):
            return binary
        try:
            if not retry and time.time() - os.path.getmtime(failed) < FAILURE_FRESH_SECONDS:
                with open(failed) as f:
                    raise Skip(f.read().strip())
        except OSError:
            pass
        try:
            _install(root, deadline)
        except Skip as skip:
            _write_aside(failed, str(skip))
            raise
        try:
            os.remove(failed)
        except OSError:
            pass
        return binary


def _lock_before(lock, deadline):
    """The install lock, or Skip once `deadline` passes: another run of the
    suite may be installing for as long as its own bound allows."""
    step("waiting for the install lock of " + cache_root())
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            pass
        if time.monotonic() >= deadline:
            raise Skip("another run of the suite has been installing %s@%s into %s for longer than "
                       "this run's bound" % (CLI_PACKAGE, CLI_VERSION, cache_root()))
        time.sleep(0.2)


def _write_aside(path, text):
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


STAGE = ".stage-"


def _install(root, deadline):
    """npm installs the pinned CLI beside `root`, then moves it into place.
    Called with the install lock held, so a stage left by a killed install
    is nobody's."""
    for name in os.listdir(cache_root()):
        if name.startswith(STAGE):
            shutil.rmtree(os.path.join(cache_root(), name), ignore_errors=True)
    npm = shutil.which("npm")
    if not npm:
        raise Skip("npm is not installed, so %s@%s cannot be installed" % (CLI_PACKAGE, CLI_VERSION))
    stage = tempfile.mkdtemp(prefix=STAGE, dir=cache_root())
    try:
        seconds = deadline - time.monotonic()
        if seconds <= 0:
            raise Skip("no time was left in this run's bound to install %s@%s" % (CLI_PACKAGE, CLI_VERSION))
        step("npm install of %s@%s" % (CLI_PACKAGE, CLI_VERSION))
        try:
            out = subprocess.run(
                [npm, "install", "--prefix", stage, "--no-audit", "--no-fund", "--save-exact",
                 "--loglevel=error", "--fetch-retries=1", "--fetch-retry-mintimeout=2000",
                 "--fetch-retry-maxtimeout=5000",
                 "--fetch-timeout=60000", "%s@%s" % (CLI_PACKAGE, CLI_VERSION)],
                capture_output=True, text=True, timeout=seconds, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            raise Skip("npm install of %s@%s took longer than %d s" % (CLI_PACKAGE, CLI_VERSION, seconds))
        if out.returncode != 0:
            lines = [l.strip() for l in (out.stderr or out.stdout).splitlines()]
            # npm names the cause on its "code" line and the request on the next ones.
            why = [l for l in lines if l.startswith("npm error code") or "Error:" in l][:2]
            raise Skip("npm could not install %s@%s: %s" % (
                CLI_PACKAGE, CLI_VERSION, " | ".join(why) or "exit %d" % out.returncode))
        staged = os.path.join(stage, "node_modules", ".bin", "claude")
        if not _cli_works(staged):
            raise Skip("the installed %s@%s does not run here" % (CLI_PACKAGE, CLI_VERSION))
        # A folder in place may be in use by another run's cases: it is moved
        # aside whole, and the new one takes its name at once.
        old = None
        if os.path.lexists(root):
            old = tempfile.mkdtemp(prefix=STAGE, dir=cache_root())
            os.rename(root, os.path.join(old, "old"))
        os.rename(stage, root)
        if old:
            shutil.rmtree(old, ignore_errors=True)
    finally:
        shutil.rmtree(stage, ignore_errors=True)


class Run:
    def __init__(self, proc, out, err, session_id):
        self.status = proc.returncode
        self.pid = proc.pid
        self.out = out
        self.err = err
        self.session_id = session_id


class Sandbox:
    def __init__(self, cli, vell, plugin_script, name="box"):
        self.cli = cli
        self.vell = vell
        self.plugin_script = plugin_script
        self.dir = tempfile.mkdtemp(prefix="vell-claude-%s-" % name)
        self.home = os.path.join(self.dir, "home")
        self.zek_home = os.path.join(self.dir, "zek")
        self.tmp = os.path.join(self.dir, "tmp")
        self.project = os.path.join(self.dir, "project")
        self.marketplace = os.path.join(self.dir, "marketplace")
        for d in (self.home, self.zek_home, self.tmp, self.project):
            os.makedirs(d)
        self.script_path = os.path.join(self.dir, "turns.json")
        self.record_path = os.path.join(self.dir, "requests.jsonl")
        self.script([])
        open(self.record_path, "w").close()
        self.server = None
        self.port = None
        # After the install, the test's own vell commands run the installed
        # executable, as a user's do: any other one hands its polls over to it.
        self.installed_vell = None

    # -- lifetime ---------------------------------------------------------
    def __enter__(self):
        port_file = os.path.join(self.dir, "port")
        self.server = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "api_server.py"), "--script", self.script_path,
             "--record", self.record_path, "--port-file", port_file],
            stdin=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(port_file) or self.server.poll() is not None, 10,
                 "the stand-in API server did not start")
        check(self.server.poll() is None, "the stand-in API server ended at its start")
        with open(port_file) as f:
            self.port = int(f.read())
        return self

    def __exit__(self, kind, value, tb):
        if self.server and self.server.poll() is None:
            self.server.terminate()
            self.server.wait(timeout=bound(10))
        self.stop_polls()
        if kind is None:
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            print("kept for inspection: %s" % self.dir, file=sys.stderr)
        return False

    def stop_polls(self):
        # Any perch listener the test left behind belongs to this store only.
        run_bounded([self.installed_vell or self.vell, "stop", "--all"], 30, env=self.env(),
                    capture_output=True, stdin=subprocess.DEVNULL)

    # -- environment ------------------------------------------------------
    def env(self, extra=None):
        path = os.pathsep.join([os.path.dirname(self.cli), "/usr/local/bin", "/usr/bin", "/bin"])
        env = {
            "PATH": path,
            "HOME": self.home,
            "TMPDIR": self.tmp,
            "ZEK_HOME": self.zek_home,
            "LANG": "C.UTF-8",
            "IS_SANDBOX": "1",
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
            "DISABLE_TELEMETRY": "1",
            "DISABLE_AUTOUPDATER": "1",
            "ANTHROPIC_API_KEY": "dummy",
        }
        if self.port:
            env["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:%d" % self.port
        if extra:
            env.update(extra)
        # A value of None removes the variable.
        return {k: v for k, v in env.items() if v is not None}

    def run(self, argv, stdin="", extra_env=None, cwd=None, timeout=120):
        """`argv` run to its end, within bound(timeout)."""
        return run_bounded(argv, timeout, input=stdin, capture_output=True, text=True,
                           env=self.env(extra_env), cwd=cwd or self.project)

    def use_home(self, name):
        """Another HOME inside the sandbox, before anything is installed:
        a name with a blank puts one into every path of the plugin."""
        self.home = os.path.join(self.dir, name)
        os.makedirs(self.home)

    # -- plugin -----------------------------------------------------------
    def assemble(self, version=None, vell=None, into=None):
        argv = ["bash", self.plugin_script, into or self.marketplace, "--vell", vell or self.vell]
        if version:
            argv += ["--version", version]
        out = run_bounded(argv, 120, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        check(out.returncode == 0, "scripts/plugin failed: " + out.stdout + out.stderr)
        return out.stdout

    def install_plugin(self):
        """Assembles the marketplace and runs the two commands it prints."""
        printed = self.assemble()
        commands = [l.strip() for l in printed.splitlines() if l.strip().startswith("claude plugin ")]
        check(len(commands) == 2, "scripts/plugin printed: " + printed)
        for line in commands:
            words = line.split()
            out = self.run([self.cli] + words[1:], timeout=60)
            check(out.returncode == 0, "%s: %s%s" % (line, out.stdout, out.stderr))
        installed = self.installed()
        self.installed_vell = os.path.join(installed["plugins"]["zek@tessary"][0]["installPath"], "vell")
        return installed

    def installed(self):
        with open(os.path.join(self.home, ".claude", "plugins", "installed_plugins.json")) as f:
            return json.load(f)

    def plugin_cache(self):
        return os.path.join(self.home, ".claude", "plugins", "cache", "tessary", "zek")

    # -- turns and requests -----------------------------------------------
    def script(self, turns):
        """Replaces the turns still to come (which turns were taken is forgotten)."""
        tmp = self.script_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"turns": turns}, f)
        os.replace(tmp, self.script_path)
        try:
            os.remove(self.script_path + ".taken")
        except FileNotFoundError:
            pass

    def requests(self, model=None):
        """Body of every main request (one that offers tools), oldest first;
        with `model`, only those whose model name holds that word."""
        out = []
        with open(self.record_path) as f:
            for line in f:
                # The server may be half way through writing its newest
                # record: only a whole line is one.
                if not line.endswith("\n"):
                    break
                entry = json.loads(line)
                if entry.get("main") and (model is None or model in str(entry["body"].get("model"))):
                    out.append(entry["body"])
        return out

    def claude(self, prompt, resume=None, extra_env=None, cwd=None, timeout=120, background=False,
               args=()):
        argv = [self.cli, "-p", prompt, "--dangerously-skip-permissions"] + list(args)
        if resume:
            argv += ["--resume", resume]
        # Only the folder's own transcripts: a psyche started by this run
        # writes its session into the psyche directory's folder meanwhile.
        folder = self.transcript_folder(cwd or self.project)
        before = set(self.transcripts(folder))
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=self.env(extra_env),
                                cwd=cwd or self.project)
        if background:
            return proc
        step("claude -p %r" % prompt)
        limit = bound(timeout)
        try:
            out, err = proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            raise AssertionError("claude -p %r did not end within %d s: %s %s" % (prompt, limit, out, err))
        except BaseException:
            proc.kill()
            proc.wait()
            raise
        new = [t for t in self.transcripts(folder) if t not in before]
        session = resume or (new[0] if len(new) == 1 else None)
        run = Run(proc, out, err, session)
        check(run.status == 0, "claude -p exited %d: %s %s" % (run.status, out, err))
        return run

    def transcript_folder(self, project):
        """Where Claude Code keeps the transcripts of sessions run in `project`."""
        slug = "".join(c if c.isalnum() else "-" for c in project)
        return os.path.join(self.home, ".claude", "projects", slug)

    def transcript(self, session_id, project=None):
        return os.path.join(self.transcript_folder(project or self.project), session_id + ".jsonl")

    def transcripts(self, root=None):
        root = root or os.path.join(self.home, ".claude", "projects")
        found = []
        for dirpath, _, files in os.walk(root):
            for name in files:
                if name.endswith(".jsonl") and os.path.basename(dirpath) != "subagents":
                    found.append(name[:-len(".jsonl")])
        return sorted(found)

    # -- vell -------------------------------------------------------------
    def vell_cmd(self, *args, stdin="", extra_env=None, timeout=60):
        return self.run([self.installed_vell or self.vell] + list(args), stdin=stdin,
                        extra_env=extra_env, timeout=timeout)

    def perch_dir(self, perch_id):
        flat = os.path.join(self.zek_home, "vellary", perch_id)
        return flat

    def registered_pids(self, perch_id):
        """The pid of the registry's row for `perch_id`, as a list (empty: none)."""
        try:
            db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.zek_home, "vellary", ".registry"),
                                 uri=True, timeout=5)
            try:
                row = db.execute("SELECT pid FROM agents WHERE id = ?", (perch_id,)).fetchone()
            finally:
                db.close()
        except sqlite3.Error:
            return []
        return [row[0]] if row else []

    def listening(self, perch_id):
        """Whether the registry holds a listener for `perch_id`."""
        return bool(self.registered_pids(perch_id))

    def info(self, perch_id):
        with open(os.path.join(self.perch_dir(perch_id), "info.json")) as f:
            return json.load(f)


# -- request bodies -------------------------------------------------------
def texts_of(body):
    """Every text the model is shown in a request: system, messages, results."""
    out = []

    def walk(value):
        if isinstance(value, str):
            out.append(value)
        elif isinstance(value, list):
            for v in value:
                walk(v)
        elif isinstance(value, dict):
            for key in ("text", "content"):
                if key in value:
                    walk(value[key])

    walk(body.get("system", []))
    for message in body.get("messages", []):
        walk(message.get("content"))
    return out


def tool_results(body):
    out = []
    for message in body.get("messages", []):
        content = message.get("content")
        if isinstance(content, list):
            for block in content:
                if isinstance(block, dict) and block.get("type") == "tool_result":
                    c = block.get("content")
                    if isinstance(c, list):
                        c = "".join(b.get("text", "") for b in c if isinstance(b, dict))
                    out.append(c or "")
    return out


def count_in(body, needle):
    return sum(t.count(needle) for t in texts_of(body))


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError as e:
        return "(%s)" % e


def _share_of_load(mine, online):
    """The part of the machine's load that falls on the cores of `mine`: all
    of it when they are every core, else their share of the busy time over a
    short sample, or of the cores when the machine is idle."""
    if len(mine) >= online:
        return 1.0

    def busy_ticks():
        ticks = {}
        with open("/proc/stat") as f:
            for line in f:
                words = line.split()
                if len(words) < 9 or not words[0][3:].isdigit() or not words[0].startswith("cpu"):
                    continue
                t = [int(w) for w in words[1:9]]  # user nice system idle iowait irq softirq steal
                ticks[int(words[0][3:])] = t[0] + t[1] + t[2] + t[5] + t[6] + t[7]
        return ticks
    before = busy_ticks()
    time.sleep(0.1)
    after = busy_ticks()
    spent = {cpu: max(0, after[cpu] - before.get(cpu, after[cpu])) for cpu in after}
    on_all = sum(spent.values())
    if on_all <= 0:
        return len(mine) / online
    return sum(v for cpu, v in spent.items() if cpu in mine) / on_all


_SLOWNESS = []


def slowness():
    """How many times an idle machine's time a wait may take here, read once,
    as the suite's own cases judge it (tests/support/machine_scale.cpp): by
    the cores this process may run on and the load that falls on them."""
    if not _SLOWNESS:
        mine = os.sched_getaffinity(0)
        online = os.cpu_count() or 1
        try:
            load = os.getloadavg()[0] * _share_of_load(mine, online)
        except OSError:
            load = 0
        busy = min(max(int(-(-load // len(mine))), 1), 8)
        _SLOWNESS.append(max(min(max(8 // len(mine), 1), 4), busy))
    return _SLOWNESS[0]


def _limit():
    """ctest's limit for this case, in seconds; run by hand, the suite's."""
    return float(os.environ.get("VELL_CLAUDE_TIMEOUT_SECS", "1200"))


def bound(seconds, share=0.8):
    """A bound on a hang of what takes `seconds` at most on an idle machine:
    grown by the machine's slowness as the suite's hang_bound is, but ended
    within `share` of ctest's limit for the case, so that the case says what
    it waited for."""
    return min(seconds * slowness(), max(seconds, share * _limit()))


_STEP = ["starting"]


def step(what):
    """Names what the case waits for now: a case that runs past its own
    bound says so (see bound_case)."""
    _STEP[0] = what


def bound_case(seconds):
    """Ends the case by an AssertionError naming its step once it has run
    bound(seconds), shortly before ctest would kill it without a word."""
    limit = bound(seconds, 0.9)

    def expired(signum, frame):
        raise AssertionError("the case ran past its bound of %d s (%d s on an idle machine, slowness %d), "
                             "waiting for: %s" % (limit, seconds, slowness(), _STEP[0]))
    signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, limit)


def end_case_bound():
    signal.setitimer(signal.ITIMER_REAL, 0)


def run_bounded(argv, seconds, **kwargs):
    """subprocess.run within bound(seconds); past it the child is killed and
    the case fails naming the command."""
    step(" ".join(argv))
    limit = bound(seconds)
    try:
        return subprocess.run(argv, timeout=limit, **kwargs)
    except subprocess.TimeoutExpired:
        raise AssertionError("%s did not end within %d s" % (" ".join(argv), limit))


def wait_for(predicate, seconds, message):
    step(message.split("\n", 1)[0])
    deadline = time.monotonic() + bound(seconds)
    while not predicate():
        check(time.monotonic() < deadline, message)
        time.sleep(0.05)


def check(condition, message):
    if not condition:
        raise AssertionError(message)
