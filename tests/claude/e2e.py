#!/usr/bin/env python3
"""End-to-end cases with the real Claude Code CLI and the zek plugin.

Usage: e2e.py CASE --vell PATH --plugin-script PATH
       e2e.py --install          (only install the pinned CLI into the cache)
Exit status: 0 passed, 1 failed, 77 skipped (the CLI could not be installed).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

import harness
from harness import Sandbox, check, count_in, tool_results

BLOCK = "<vell_messages>"


def first_session(box, extra_turns=()):
    """A session whose first tool call registers perch `me`."""
    box.script([{"bash": "$VELL setup me"}] + list(extra_turns) + [{"text": "set up"}])
    return box.claude("register a perch")


def case_plugin_install(box):
    installed = box.install_plugin()
    records = installed["plugins"]["zek@tessary"]
    check(installed.get("version") == 2 and len(records) == 1, "manifest: %r" % installed)
    version = box.vell_cmd("--version").stdout.split()[-1]
    path = records[0]["installPath"]
    # The plugin's version is the build's, stamped: its folder writes "+" as "-".
    recorded = records[0]["version"]
    check(recorded.startswith(version + "+") and
          path == os.path.join(box.plugin_cache(), recorded.replace("+", "-")),
          "install record %r for vell %s" % (records[0], version))
    ran = box.run([os.path.join(path, "vell"), "--version"])
    check(ran.returncode == 0 and version in ran.stdout, "installed vell: %r" % ran.stdout)
    # One scripted tool call through the stand-in: its output comes back in
    # the next request and the transcript is where the CLI keeps it.
    box.script([{"bash": "echo tool-ran-in=$PWD"}, {"text": "done"}])
    run = box.claude("run one tool")
    check(any("tool-ran-in=" + box.project in r for r in tool_results(box.requests()[-1])),
          "the tool result did not reach the next request")
    transcript = box.transcript(run.session_id)
    check(os.path.isfile(transcript), "no transcript at " + transcript)


def case_session_start(box):
    box.install_plugin()
    run = first_session(box, [{"bash": "echo SID=$VELL_SESSION_ID"}])
    check(run.session_id, "no transcript named the new session")
    info = box.info("me")
    check(info.get("session_id") == run.session_id,
          "info.json session_id %r, the session is %r" % (info.get("session_id"), run.session_id))
    check(info.get("parent_pid") == run.pid,
          "info.json parent_pid %r, claude ran as %d" % (info.get("parent_pid"), run.pid))
    results = tool_results(box.requests()[-1])
    check(any("SID=" + run.session_id in r for r in results),
          "echo $VELL_SESSION_ID gave %r" % results[-1:])


def case_prompt_messages(box):
    box.install_plugin()
    run = first_session(box)
    sent = box.vell_cmd("send", "me", "tester", stdin="hello at the prompt\n")
    check(sent.returncode == 0, "vell send: " + sent.stdout + sent.stderr)
    before = len(box.requests())
    box.script([{"text": "seen"}])
    box.claude("next turn", resume=run.session_id)
    reqs = box.requests()
    check(len(reqs) == before + 1, "expected one request for the resumed turn, got %d" % (len(reqs) - before))
    prev, turn = reqs[before - 1], reqs[before]
    added = count_in(turn, BLOCK) - count_in(prev, BLOCK)
    check(added == 1, "the resumed turn gained %d message blocks, not 1" % added)
    check(count_in(turn, "hello at the prompt") - count_in(prev, "hello at the prompt") == 1,
          "the message body is not in the resumed turn once")
    box.script([{"text": "quiet"}])
    box.claude("turn after", resume=run.session_id)
    after = box.requests()[-1]
    check(count_in(after, BLOCK) == count_in(turn, BLOCK),
          "the turn after the delivery shows a message block again")


def case_tool_use(box):
    box.install_plugin()
    setup = box.vell_cmd("setup", "other")
    check(setup.returncode == 0, "vell setup other: " + setup.stderr)
    # The first call leaves a note for `me`; the PreToolUse hook of the
    # second call is what must show it, since the prompt hook ran before.
    run = first_session(box, [
        {"bash": "echo note-for-me | $VELL send me other"},
        {"bash": "echo hi | $VELL send other me"},
    ])
    reqs = box.requests()
    check(len(reqs) == 4, "expected 4 requests, got %d" % len(reqs))
    pre = [t for t in harness.texts_of(reqs[3]) if "PreToolUse" in t and "note-for-me" in t]
    check(pre, "the PreToolUse hook did not show the pending note")
    polled = box.vell_cmd("poll", "other", "--once")
    check('<EVENT type="msg" from="me">hi</EVENT>' in polled.stdout,
          "other's spool gave %r %r" % (polled.stdout, polled.stderr))
    check(run.session_id, "no session id")


def case_two_sessions(box):
    box.install_plugin()
    box.script([{"bash": "$VELL setup bob"}, {"text": "bob ready"}])
    bob = box.claude("register bob")
    box.script([{"bash": "$VELL setup alice"},
                {"bash": "echo question-for-bob | $VELL send bob alice"},
                {"text": "asked"}])
    alice = box.claude("register alice and ask bob")
    check(alice.session_id != bob.session_id, "two sessions share one id")

    mark = len(box.requests())
    box.script([{"bash": "echo answer-for-alice | $VELL send alice bob"}, {"text": "answered"}])
    box.claude("anything for me?", resume=bob.session_id)
    bob_turn = box.requests()[mark]
    check(count_in(bob_turn, "question-for-bob") - count_in(box.requests()[mark - 1], "question-for-bob") >= 1,
          "bob's turn does not show alice's question")

    mark = len(box.requests())
    box.script([{"text": "thanks"}])
    box.claude("and for me?", resume=alice.session_id)
    alice_turn = box.requests()[mark]
    check(count_in(alice_turn, "answer-for-alice") == 1, "alice's turn does not show bob's answer once")
    check(count_in(alice_turn, BLOCK) >= 1, "the answer did not come as a message block")


def case_version_switch(box):
    installed = box.install_plugin()
    record = installed["plugins"]["zek@tessary"][0]
    old = record["installPath"]
    check(os.path.basename(old) == record["version"].replace("+", "-"),
          "install path %r is not a version folder" % old)
    major, minor, patch = (int(p) for p in record["version"].split("+")[0].split("."))
    newer = "%d.%d.%d" % (major, minor + 1, patch)
    new = os.path.join(os.path.dirname(old), newer)

    # A session that is running on the old version while the new one is
    # installed: its first tool call waits for the update to finish.
    go = os.path.join(box.dir, "updated")
    box.script([{"bash": "$VELL setup me && while [ ! -e %s ]; do sleep 0.1; done" % go},
                {"bash": "echo after the update"},
                {"text": "carried on"}])
    running = box.claude("register, then wait", background=True)
    try:
        harness.wait_for(lambda: os.path.exists(os.path.join(box.perch_dir("me"), "info.json")),
                         60, "the running session never registered its perch")
        box.assemble(version=newer)
        for words in (["plugin", "marketplace", "update", "tessary"], ["plugin", "update", "zek@tessary"]):
            out = box.run([box.cli] + words, timeout=60)
            check(out.returncode == 0, " ".join(words) + ": " + out.stdout + out.stderr)
        record = box.installed()["plugins"]["zek@tessary"][0]
        check(record["installPath"] == new and record["version"] == newer, "after the update: %r" % record)
        check(os.path.exists(os.path.join(old, ".orphaned_at")), "the old version folder is not marked orphaned")
        sent = box.vell_cmd("send", "me", "tester", stdin="sent during the update\n")
        check(sent.returncode == 0, "vell send: " + sent.stderr)
    finally:
        open(go, "w").close()
    out, err = running.communicate(timeout=harness.bound(120))
    check(running.returncode == 0, "the running session failed: %s %s" % (out, err))
    # Its hooks still come from the old folder and still deliver.
    check(count_in(box.requests()[-1], "sent during the update") == 1,
          "the running session's next tool call did not show the message")

    box.script([{"bash": "echo VELL=$VELL"}, {"text": "looked"}])
    box.claude("which vell?")
    results = tool_results(box.requests()[-1])
    check(any("VELL=%s/vell" % new in r for r in results),
          "the next session's VELL is not the newer executable: %r" % results[-1:])


SELF = "opus"      # the model of the Self's session: the CLI's default
PSYCHE = "sonnet"  # what the wrapper's runs ask for
SUMMARY = "haiku"  # what the echo commune's summariser asks for


def wrapper_pid(box, self_id):
    try:
        with open(os.path.join(box.zek_home, "status", ".psyche-wrapper-%s.pid" % self_id)) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def is_wrapper(pid, self_id):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            words = f.read().split(b"\0")
    except OSError:
        return False
    return b"_psyche-wrapper" in words and self_id.encode() in words


def psyche_request_with(box, needle, seconds, why):
    """The first of the psyche's requests whose texts hold `needle`."""
    found = []

    def look():
        found[:] = [b for b in box.requests(PSYCHE) if any(needle in t for t in harness.texts_of(b))]
        return found

    log = os.path.join(box.zek_home, "logs", "psyche-a.log")
    harness.wait_for(look, seconds, why + ": " + harness.read(log)[-3000:])
    return found[0]


def stand_in_session(perch):
    """A shell command that makes this test's process the session recorded
    for `perch`: its pid and its start time (field 22 of /proc/PID/stat),
    which the record holds to tell a process from a later one of that pid."""
    with open("/proc/%d/stat" % os.getpid()) as f:
        start = f.read().rsplit(")", 1)[1].split()[19]
    return ("sed -i -e 's/\"parent_pid\":[0-9]*/\"parent_pid\":%d/' "
            "-e 's/\"parent_start\":[0-9]*/\"parent_start\":%s/' $ZEK_HOME/vellary/%s/info.json"
            % (os.getpid(), start, perch))


def self_turn_shows(box, session_id, prompt, needle):
    """Runs one Self turn; how often its first request shows `needle`, and
    whether that request has a message block."""
    mark = len(box.requests(SELF))
    box.script([{"model": SELF, "text": "seen"}])
    box.claude(prompt, resume=session_id)
    turn = box.requests(SELF)[mark]
    return count_in(turn, needle) - count_in(box.requests(SELF)[mark - 1], needle), count_in(turn, BLOCK)


def case_live_agent(box):
    """A live agent whose psyche runs are the real CLI: started from a
    session, communed with, echo-communed on the Self's real transcript,
    signed off."""
    box.install_plugin()
    # Each `claude -p` run is a process of its own, and a psyche whose Self's
    # session is gone signs off: the test stands in for the open session.
    stand_in = stand_in_session("a")
    box.script([{"model": SELF, "bash": "$VELL setup a"},
                {"model": SELF, "bash": "$VELL live start a && " + stand_in},
                {"model": SELF, "text": "live"},
                {"model": PSYCHE, "text": "psyche booted"}])
    self_run = box.claude("become a live agent")
    started = tool_results(box.requests(SELF)[-1])[-1]
    pid = wrapper_pid(box, "a")
    check(pid and is_wrapper(pid, "a"), "live start left no wrapper: %r" % started)
    harness.wait_for(lambda: box.listening("a-psyche"), 60, "the psyche never listened")

    # A commune from the Self reaches the psyche as an EVENT; its REPLY comes
    # back at the Self's next prompt.
    box.script([{"model": SELF, "bash": "printf 'learned <x> & y\\n' | $VELL live commune a"},
                {"model": SELF, "text": "communed"},
                {"model": PSYCHE, "match": 'type="commune" timestamp=', "text": "[REPLY]ack from the psyche[/REPLY]"}])
    box.claude("tell my psyche", resume=self_run.session_id)
    psyche_request_with(box, "learned &lt;x&gt; &amp; y</EVENT>", 60, "the commune never reached the psyche")
    harness.wait_for(lambda: os.path.exists(os.path.join(box.perch_dir("a"), ".has-messages")), 60,
                     "the psyche's reply never reached the Self")
    # The commune moved the cursor; what the Self says from the next second
    # on is new to the echo commune.
    time.sleep(1.1)
    shown, blocks = self_turn_shows(box, self_run.session_id, "anything from my psyche?", "ack from the psyche")
    check(shown == 1 and blocks >= 1, "the Self's next turn does not show the reply in a message block")

    # The echo commune, asked for as the session-start hook asks after a
    # compaction (a `-p /compact` run is a new process, which that hook cannot
    # tie to the perch): the real summariser reads the real transcript, and
    # its brief reaches the psyche.
    box.script([{"model": SELF, "bash": "echo \"FIRE_ECHO_COMMUNE_NOW prior_session=$VELL_SESSION_ID "
                                        "forward_to_self=true source=compact\" | $VELL send a-psyche a"},
                {"model": SELF, "text": "asked for an echo"},
                {"model": SUMMARY, "text": "<live-context>LIVE FROM THE ECHO</live-context>\n"
                                           "<brief>the self asked after its psyche</brief>"},
                {"model": PSYCHE, "match": 'type="echo_commune"', "text": "noted"}])
    box.claude("echo what I did", resume=self_run.session_id)
    echo_log = os.path.join(box.zek_home, "logs", "echo-a.log")
    harness.wait_for(lambda: box.requests(SUMMARY), 60,
                     "no summariser ran: " + harness.read(echo_log))
    summary = box.requests(SUMMARY)[0]
    check(count_in(summary, "anything from my psyche?") >= 1,
          "the summariser's prompt does not hold the Self's new transcript lines")
    check(count_in(summary, "tell my psyche") == 0, "the summariser was given lines from before the cursor")
    envelope = psyche_request_with(box, '<EVENT type="echo_commune" from="a-psyche"', 90,
                                   "the echo commune's brief never reached the psyche")
    check(any('note="Echo commune brief — auto-fired">the self asked after its psyche</EVENT>' in t
              for t in harness.texts_of(envelope)), "the envelope does not carry the brief")
    live = os.path.join(box.zek_home, "psyches", "tracked", "agents", "a", "live_context.md")
    check(harness.read(live) == "LIVE FROM THE ECHO", "live_context.md holds %r" % harness.read(live))

    # The signoff hands the psyche its last run and ends it and its wrapper.
    box.script([{"model": SELF, "bash": "$VELL live signoff a"},
                {"model": SELF, "text": "signed off"},
                {"model": PSYCHE, "match": "init_signoff", "text": "final context saved"}])
    box.claude("sign off", resume=self_run.session_id)
    psyche_request_with(box, '<EVENT type="init_signoff"', 60, "the psyche never saw the signoff")
    harness.wait_for(lambda: not is_wrapper(pid, "a"), 60, "the wrapper outlived the signoff")
    harness.wait_for(lambda: not box.listening("a-psyche"), 30, "the psyche still listens")
    check(not box.listening("a"), "the Self still listens after its signoff")


class Terminal:
    """An interactive `claude` in a tmux pane of its own server, typed into
    and read as a user would."""

    def __init__(self, box, argv, extra_env):
        self.tmux = shutil.which("tmux")
        check(self.tmux, "tmux is not installed (scripts/setup installs it)")
        self.box = box
        self.socket = os.path.join(box.dir, "tmux.sock")
        self.env = box.env(dict(extra_env, TERM="xterm-256color"))
        # The server stays behind this call: it must hold no pipe of ours.
        out = harness.run_bounded([self.tmux, "-S", self.socket, "-f", "/dev/null", "new-session", "-d",
                                   "-x", "160", "-y", "50", "-s", "self", "-c", box.project] + argv, 30,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, env=self.env)
        check(out.returncode == 0, "tmux new-session failed")
        self.pid = int(self.cmd("display-message", "-p", "-t", "self", "#{pane_pid}").strip())
        self.answered = None

    def cmd(self, *args):
        out = harness.run_bounded([self.tmux, "-S", self.socket] + list(args), 30, capture_output=True,
                                  text=True, env=self.env, stdin=subprocess.DEVNULL)
        check(out.returncode == 0, "tmux %s: %s" % (args[0], out.stderr))
        return out.stdout

    def screen(self):
        out = subprocess.run([self.tmux, "-S", self.socket, "capture-pane", "-p", "-t", "self"],
                             capture_output=True, text=True, env=self.env,
                             stdin=subprocess.DEVNULL, timeout=harness.bound(30))
        return out.stdout if out.returncode == 0 else ""

    def keys(self, *keys):
        self.cmd("send-keys", "-t", "self", *keys)

    def type(self, text):
        self.cmd("send-keys", "-t", "self", "-l", text)
        # Enter once the input box shows the text: sent in the same read as
        # the text, a busy CLI could take it as part of a paste.
        want = "".join(text.split())
        harness.wait_for(lambda: want in "".join(self.input_box().split()), 60,
                         "the typed text never showed in the input box:\n" + self.screen())
        self.keys("Enter")

    def input_box(self):
        """The input box's text: from its prompt mark under a rule to the
        rule that closes it, its lines run together."""
        lines = self.screen().splitlines()
        for i in range(1, len(lines)):
            if lines[i].startswith("\u276f") and lines[i - 1].startswith("\u2500"):
                held = [lines[i][1:]]
                for line in lines[i + 1:]:
                    if line.startswith("\u2500"):
                        break
                    held.append(line)
                return "\n".join(held)
        return ""

    def running(self):
        return os.path.exists("/proc/%d" % self.pid) and "Z" not in stat_state(self.pid)

    def allow(self):
        """Answers the permission dialog that the screen shows, if any, as a
        user who lets the call run; whether one showed."""
        text = self.screen()
        # A dialog takes the foot of the screen, a rule sometimes under it.
        low = "\n".join(text.rstrip("\n").splitlines()[-20:]).lower()
        if "enter to stay in auto mode" in low:
            keys = ["Enter"]  # auto mode's check cannot be reached: stay, asked for each call
        elif "so this one needs your approval" in low:
            keys = ["Down", "Enter"]  # "No" is preselected
        elif "do you want to proceed" in low or "can't be checked before it runs" in low:
            keys = ["Enter"]  # "Yes" is preselected
        else:
            return False
        if text != self.answered:
            self.answered = text
            # One key at a time: an Enter sent with the Down may land on "No".
            for key in keys:
                self.keys(key)
                time.sleep(0.7)
        return True

    def mode(self):
        """What the screen shows under the input box (the permission mode's
        line, "auto mode on" there), lower case."""
        lines = self.screen().rstrip("\n").splitlines()
        rules = [i for i, line in enumerate(lines) if line.startswith("\u2500" * 8)]
        return " ".join(l.strip() for l in lines[rules[-1] + 1:]).lower() if rules else ""

    def ready(self, seconds):
        """Waits for the prompt, answering the first-run dialogs on the way."""
        harness.step("the interactive session's prompt")
        deadline = time.monotonic() + harness.bound(seconds)
        while time.monotonic() < deadline:
            text = self.screen()
            check(self.running(), "the interactive session ended before its prompt:\n" + text)
            if "trust" in text.lower() and "folder" in text.lower():
                self.keys("Enter")
            elif "Yes, I accept" in text:
                self.keys("Down", "Enter")
            elif "custom API key" in text or "Choose the text style" in text:
                self.keys("Up", "Enter")
            elif self.prompt_shown(text):
                return text
            time.sleep(0.5)
        raise AssertionError("the interactive session never showed its prompt:\n" + self.screen())

    @staticmethod
    def prompt_shown(text):
        # The input line sits under a rule; a dialog's "\u276f" marks a choice.
        lines = text.splitlines()
        return any(line.startswith("\u276f") and lines[i - 1].startswith("\u2500")
                   for i, line in enumerate(lines) if i > 0)

    def close(self):
        subprocess.run([self.tmux, "-S", self.socket, "kill-server"], capture_output=True,
                       env=self.env, stdin=subprocess.DEVNULL, timeout=harness.bound(30))


def stat_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return "Z"


def seed_first_run(box):
    """What a user who has run Claude Code once has in ~/.claude.json."""
    path = os.path.join(box.home, ".claude.json")
    try:
        with open(path) as f:
            config = json.load(f)
    except (OSError, ValueError):
        config = {}
    config.update({"hasCompletedOnboarding": True, "theme": "dark",
                   "customApiKeyResponses": {"approved": ["dummy"], "rejected": []}})
    config.setdefault("projects", {}).setdefault(box.project, {}).update(
        {"hasTrustDialogAccepted": True, "hasCompletedProjectOnboarding": True})
    with open(path, "w") as f:
        json.dump(config, f)


def case_session_end(box):
    """An interactive session, as a user has one in a terminal: the Self
    starts its live agent (period 1200), idles until the idle notification
    has fired, then /exit. The wrapper follows within seconds (summary of
    the session, grace, final run), the Self counts as offline, and the next
    session here is offered the agent back."""
    box.install_plugin()
    seed_first_run(box)
    box.script([{"model": SELF, "bash": "$VELL setup me && $LIVE start me"},
                {"model": SELF, "text": "live now"},
                {"model": PSYCHE, "match": "live_context", "text": "psyche booted"},
                {"model": SUMMARY, "text": "<live-context>SUMMED AT THE END</live-context>"},
                {"model": PSYCHE, "match": "init_signoff", "text": "final context saved"}])
    term = Terminal(box, [box.cli, "--dangerously-skip-permissions"], {"VELL_TEST_ORPHAN_GRACE_SECS": "1"})
    try:
        term.ready(90)
        term.type("become a live agent")
        harness.wait_for(lambda: wrapper_pid(box, "me") and box.listening("me-psyche"), 90,
                         "no wrapper or psyche:\n" + term.screen())
        pid = wrapper_pid(box, "me")
        check(is_wrapper(pid, "me"), "the pid file names no wrapper of me")
        check(box.info("me").get("parent_pid") == term.pid,
              "info.json parent_pid %r, the session is %d" % (box.info("me").get("parent_pid"), term.pid))
        harness.wait_for(lambda: "live now" in term.screen(), 60, "the turn never ended:\n" + term.screen())
        # Claude Code tells an idle session's hooks after 60 s without input.
        more_done = os.path.join(box.perch_dir("me-psyche"), ".more-done")
        harness.wait_for(lambda: os.path.exists(more_done), 150,
                         "the idle notification left no .more-done:\n" + term.screen())
        term.type("/exit")
        harness.wait_for(lambda: not term.running(), 60, "/exit did not end the session")
        ended = time.monotonic()
        print("session ended at %s" % time.strftime("%H:%M:%S"))
        # A bound on a hang: before, the wrapper waited out its 1200 s pulse.
        harness.wait_for(lambda: not is_wrapper(pid, "me"), 60,
                         "the wrapper outlived its Self's session: " +
                         harness.read(os.path.join(box.zek_home, "logs", "psyche-me.log"))[-3000:])
        print("wrapper gone %.1f s after the session ended" % (time.monotonic() - ended))
    finally:
        term.close()
    log = harness.read(os.path.join(box.zek_home, "logs", "psyche-me.log"))
    for line in log.splitlines():
        if any(step in line for step in ("poll ended", "orphan-path: exit=", "entering grace",
                                         "confirmed gone", "Final psyche invocation complete")):
            print(line)
    check("Self gone while the inner poll waited, poll ended" in log, "the poll was not ended: " + log[-3000:])
    check(box.requests(SUMMARY), "no summary of the last session: " + log[-3000:])
    check("Final psyche invocation complete" in log, "no final run: " + log[-3000:])
    listed = box.vell_cmd("list", "--all").stdout
    check("LIVE:me (offline)" in listed, "list shows: %r" % listed)
    spec = box.vell_cmd("live", "pick-spec").stdout
    check(json.loads(spec) == {"kind": "auto", "id": "me"}, "pick-spec: %r" % spec)
    # The next session in this folder is offered `me` back.
    box.script([{"model": SELF, "text": "hello again"}])
    box.claude("who am I?")
    first = box.requests(SELF)[-1]
    check(count_in(first, '"kind":"auto","id":"me"') >= 1, "the new session was not offered me")


def background_daemons(session_pid):
    """The pids of the Claude Code daemon that the session `session_pid`
    started for its background sessions, and of everything under it."""
    table = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    words = f.read().split(b"\0")
                table[int(name)] = (int(stat_field(int(name), 1)), words)
            except (OSError, ValueError):
                pass
    mark = b'"pid":%d}' % session_pid
    roots = [pid for pid, (_, words) in table.items()
             if b"daemon" in words and any(w.endswith(mark) for w in words)]
    found, todo = [], list(roots)
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo += [child for child, (parent, _) in table.items() if parent == pid]
    return found


def stat_field(pid, index):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[index]


def continued_in(box, session):
    """The session id that the transcript of `session` says the conversation
    went on in (Claude Code writes it at the move to the background), or None."""
    for line in reversed(harness.read(box.transcript(session)).splitlines()):
        if '"continued-in"' in line:
            try:
                return json.loads(line).get("continuedInSessionId")
            except ValueError:
                pass
    return None


def daemon_log(box):
    return harness.read(os.path.join(box.home, ".claude", "daemon.log"))[-2000:]


def attach(box, short):
    """A terminal running `claude attach SHORT`, once it shows its prompt. On
    a slow machine the daemon may end the background session's process (a
    spare slow to come up), and `claude agents` then lists no such session
    for a while; an attach takes the session up again in a new process, and
    one that ends before its prompt is tried again."""
    for attempt in range(3):
        term = Terminal(box, [box.cli, "attach", short], {})
        try:
            term.ready(90)
            return term
        except AssertionError:
            ended = not term.running()
            term.close()
            if not ended or attempt == 2:
                raise
            print("claude attach %s ended before its prompt; again. The daemon's log:\n%s"
                  % (short, daemon_log(box)))
            time.sleep(1)


def leave_auto_mode(term):
    """shift+Tab until the mode line names neither auto nor plan mode, as the
    <vell-agent-ended> block asks the user to."""
    for _ in range(6):
        if "auto mode on" not in term.mode() and "plan mode on" not in term.mode():
            return
        before = term.mode()
        term.keys("BTab")
        harness.wait_for(lambda: term.mode() != before, 30, "shift+Tab left the mode line as it was:\n"
                         + term.screen())
    raise AssertionError("shift+Tab never left auto mode:\n" + term.screen())


def case_session_background(box):
    """An interactive session in the mode a user starts in (auto mode, each
    prompt answered Yes) whose Self runs its listener leaves with /exit,
    "Move to background and exit": Claude Code forks the conversation into a
    background process with a new session id, and stops the listener. The
    agent ends with the session's process (summary, final run, offline; a
    message then is spooled), and once `claude attach` takes the background
    session up, its first prompt tells the model that the agent ended and
    how to take it up. There auto mode refuses every call unasked: the user
    leaves it with shift+Tab, as the block says, and /zek:live takes the
    agent up."""
    box.install_plugin()
    seed_first_run(box)
    term = live_session(box, live_md_monitor_call(box, "me"), flags=(), after=[
        {"model": SUMMARY, "text": "<live-context>SUMMED AT THE END</live-context>"},
        {"model": PSYCHE, "match": "init_signoff", "text": "final context saved"},
        {"model": SELF, "match": "who am I now", "text": "told of the end"}])
    daemons = []
    try:
        print("the session's mode line: %r" % term.mode())
        old_session = box.info("me").get("session_id")
        wrapper = wrapper_pid(box, "me")
        check(wrapper and is_wrapper(wrapper, "me"), "no wrapper runs for me")
        term.type("/exit")
        harness.wait_for(lambda: "Move to background and exit" in term.screen(), 60,
                         "/exit offered no move to the background:\n" + term.screen())
        term.keys("Down")
        harness.wait_for(lambda: "\u276f 2. Move to background" in term.screen(), 30,
                         "the choice did not move:\n" + term.screen())
        term.keys("Enter")
        harness.wait_for(lambda: not term.running(), 60, "the session stayed in the terminal")
        daemons = background_daemons(term.pid)
        harness.wait_for(lambda: not is_wrapper(wrapper, "me"), 120,
                         "the wrapper outlived its Self's session: " +
                         harness.read(os.path.join(box.zek_home, "logs", "psyche-me.log"))[-3000:])
        # Read before the take-up, whose wrapper starts the log anew.
        log = harness.read(os.path.join(box.zek_home, "logs", "psyche-me.log"))
        check("Final psyche invocation complete" in log, "no final run: " + log[-3000:])
        listed = box.vell_cmd("list", "--all").stdout
        check("LIVE:me (offline)" in listed, "list shows: %r" % listed)
        sent = box.vell_cmd("send", "me", "tester", stdin="sent while in the background\n")
        check(sent.stdout == "Sent to me (spooled)\n", "send: %r %r" % (sent.stdout, sent.stderr))
        moved = []
        harness.wait_for(lambda: moved.append(continued_in(box, old_session)) or moved[-1], 60,
                         "the moved session's transcript names no session it went on in: " + daemon_log(box))
        new_session = moved[-1]
        print("background session %s; the Self's was %s" % (new_session, old_session))
        check(new_session != old_session, "the background session kept the session id")
        term.close()
        mark = len(box.requests(SELF))
        # Claude Code names a background session by its id's first 8 digits.
        term = attach(box, new_session[:8])
        daemons = sorted(set(daemons + background_daemons(term.pid)))
        print("the attached session's mode line: %r" % term.mode())
        term.type("who am I now?")
        first = wait_request_holding(box, term, "who am I now", mark, "the prompt never reached the model")
        check(count_in(first, '<vell-agent-ended id="me">') == 1,
              "the first prompt after the attach was not told once that me ended: %r"
              % [t for t in harness.texts_of(first) if "vell" in t][-3:])
        check(count_in(first, "/zek:live me") >= 1, "the first prompt was not told how to take me up")
        check(count_in(first, "leaves auto mode with shift+Tab") >= 1,
              "the first prompt was not told what the user does for the take-up to run")
        check(count_in(first, "sent while in the background") == 0,
              "the spooled message reached a session that is not me")
        harness.wait_for(lambda: "told of the end" in term.screen(), 60, "the turn never ended:\n" + term.screen())

        # The take-up, as the block says: out of auto mode, then /zek:live.
        leave_auto_mode(term)
        print("after shift+Tab the mode line reads: %r" % term.mode())
        box.script([{"model": SELF, "match": 'Agent id given: "me"',
                     "bash": '"$VELL" setup -- "me" && "$VELL" live start -- "me"'},
                    dict(live_md_monitor_call(box, "me"), model=SELF),
                    {"model": SELF, "text": "listening as me again"},
                    {"model": PSYCHE, "text": "psyche booted again"}])
        term.type("/zek:live me")
        harness.wait_for(lambda: not term.allow() and box.listening("me") and
                         "listening as me again" in term.screen(), 120,
                         "the take-up never ran in the attached session:\n" + term.screen())
        harness.wait_for(lambda: count_in(box.requests(SELF)[-1], "sent while in the background"), 60,
                         "the taken-up agent was never shown the spooled message:\n" + term.screen())
        check(count_in(box.requests(SELF)[-1], "sent while in the background") == 1,
              "the taken-up agent was not shown the spooled message once")
    finally:
        term.close()
        box.vell_cmd("live", "stop", "me")
        for pid in daemons:
            try:
                os.kill(pid, 9)
            except OSError:
                pass


COMMANDS = ["commune", "force-stop", "list-agents", "listen", "live", "send", "signoff"]


def case_slash_commands(box):
    """The plugin's commands are offered as /zek:NAME, and /zek:live with a
    name is a prompt on which the model starts that agent; under a HOME whose
    path holds a blank, as the hooks and the `"$VELL"` texts must bear."""
    box.use_home("home with blank")
    record = box.install_plugin()["plugins"]["zek@tessary"][0]
    check(os.path.isfile(os.path.join(record["installPath"], "CHANGELOG.md")), "no CHANGELOG.md installed")
    stand_in = stand_in_session("me")
    box.script([{"model": SELF, "match": 'Agent id given: "me"',
                 "bash": '"$VELL" setup me && "$VELL" live start me && ' + stand_in},
                {"model": SELF, "text": "live as me"},
                {"model": PSYCHE, "text": "psyche booted"}])
    run = box.claude("/zek:live me", args=["--output-format", "stream-json", "--verbose"])
    lines = [json.loads(l) for l in run.out.splitlines() if l.startswith("{")]
    init = [l for l in lines if l.get("type") == "system" and l.get("subtype") == "init"]
    check(init, "no init message in the stream: %r" % run.out[:2000])
    offered = init[0].get("slash_commands") or []
    missing = [c for c in COMMANDS if "zek:" + c not in offered]
    check(not missing, "the init message lacks zek:%s; it offers %r" % (", zek:".join(missing), offered))
    started = tool_results(box.requests(SELF)[-1])
    check(any("Started live agent me" in r for r in started), "the tool call gave %r" % started[-1:])
    pid = wrapper_pid(box, "me")
    check(pid and is_wrapper(pid, "me"), "no wrapper runs for me")
    harness.wait_for(lambda: box.listening("me-psyche"), 60, "the psyche never listened")
    stopped = box.vell_cmd("live", "stop", "me")
    check(stopped.returncode == 0, "live stop me: " + stopped.stdout + stopped.stderr)
    harness.wait_for(lambda: not is_wrapper(pid, "me"), 60, "the wrapper outlived live stop")


def case_long_download(box):
    """/zek:live of an agent whose stored context is 200 KB, past what the
    Bash tool shows the model whole: the download comes in parts, each
    naming the command for the next, and the model is shown all of it."""
    box.install_plugin()
    context = "".join("line %05d of the stored context \u2014 what the agent knows\n" % i
                      for i in range(200000 // 45))
    agent = os.path.join(box.zek_home, "psyches", "tracked", "agents", "me")
    os.makedirs(agent)
    with open(os.path.join(agent, "live_context.md"), "w") as f:
        f.write(context)
    record = box.installed()["plugins"]["zek@tessary"][0]
    text = harness.read(os.path.join(record["installPath"], "commands", "live.md"))
    found = re.search(r'`("\$VELL" live psyche-download[^`]*)`', text)
    check(found, "/zek:live runs no psyche-download:\n" + text)
    download = found.group(1).replace('"ID"', '"me"')
    box.script([{"model": SELF, "match": 'Agent id given: "me"',
                 "bash": '"$VELL" setup -- "me" && "$VELL" live start -- "me" && ' + stand_in_session("me")}]
               + parts_turns({"match": "Started live agent", "bash": download}, len(context) // 20000 + 2)
               + [{"model": SELF, "text": "took my context up"},
                  {"model": PSYCHE, "text": "psyche booted"}])
    try:
        box.claude("/zek:live me")
        got, parts = read_in_parts(box.requests(SELF)[-1])
        print("a %d-byte context reached the model in %d parts" % (len(context), parts))
        check(parts > 1, "the download came in one part")
        # The Bash tool drops the line feed that ends an output.
        check(context.rstrip("\n") in got, "the download gave %r" % got[-300:])
    finally:
        box.vell_cmd("live", "stop", "me")


def case_resume_long(box):
    """A live agent whose stored context is 200 KB, past what a hook's
    context shows whole, its interactive session cleared with /clear: the
    re-orientation shows the head that fits and names the command for the
    rest, whose parts the model reads, so it is shown all of it, once."""
    box.install_plugin()
    seed_first_run(box)
    context = "".join("line %05d of the stored context \u2014 \"what\" the <agent> knows\n" % i
                      for i in range(200000 // 62))
    agent = os.path.join(box.zek_home, "psyches", "tracked", "agents", "me")
    os.makedirs(agent)
    with open(os.path.join(agent, "live_context.md"), "w") as f:
        f.write(context)
    box.script([{"model": SELF, "match": 'Agent id given: "me"',
                 "bash": '"$VELL" setup -- "me" && "$VELL" live start -- "me"'},
                {"model": SELF, "text": "live as me"},
                {"model": PSYCHE, "text": "psyche booted"}])
    term = Terminal(box, [box.cli, "--dangerously-skip-permissions"], {"VELL_TEST_ORPHAN_GRACE_SECS": "1"})
    try:
        term.ready(90)
        term.type("/zek:live me")
        harness.wait_for(lambda: "live as me" in term.screen() and box.listening("me-psyche"), 120,
                         "the agent never started:\n" + term.screen())
        box.script(parts_turns({"match": "Read on:", "bash_from": READ_ON}, len(context) // 20000 + 2)
                   + [{"model": SELF, "text": "took my context up"}])
        mark = len(box.requests(SELF))
        before = box.info("me").get("session_id")
        term.type("/clear")

        def hook_running():
            ours = ("\0ZEK_HOME=%s\0" % box.zek_home).encode()
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        if b"\0plugin-session-start" not in f.read():
                            continue
                    with open("/proc/%s/environ" % pid, "rb") as f:
                        if ours in b"\0" + f.read():
                            return True
                except OSError:
                    pass
            return False
        # The SessionStart hook of the cleared session has given the record
        # its new session id and ended, its context handed to the CLI.
        harness.wait_for(lambda: box.info("me").get("session_id") != before and not hook_running(), 60,
                         "the SessionStart hook never ran for /clear:\n" + term.screen())
        term.type("where was I?")
        harness.wait_for(lambda: "took my context up" in term.screen(), 120,
                         "the context was never read on:\n" + term.screen())
        body = box.requests(SELF)[-1]
        check(len(box.requests(SELF)) > mark, "no request after /clear")
        opened = '<psyche-context id="me">\n'
        hook = [t for t in harness.texts_of(body) if opened in t or "SessionStart hook additional" in t]
        check(hook and all(PERSISTED not in t for t in hook),
              "the re-orientation reached the model as a preview only: %r" % [t[:400] for t in hook])
        text = hook[0]
        head = text[text.index(opened) + len(opened):text.index("</psyche-context>")]
        rest, parts = read_in_parts(body)
        print("a %d-byte context reached the model as a %d-byte head in the hook and %d parts"
              % (len(context.encode()), len(head.encode()), parts))
        got = head + rest
        check(got.count("line 00000 ") == 1 and context.rstrip("\n") in got,
              "the model was not shown the context whole and once: %r" % got[-300:])
    finally:
        term.close()
        box.vell_cmd("live", "stop", "me")


def case_root_psyche(box):
    """As root with no IS_SANDBOX anywhere, as a newcomer's root shell has
    it: the psyche's runs of the real CLI must not need it."""
    if os.getuid() != 0:
        raise harness.Skip("the case is about root")
    box.install_plugin()
    box.script([{"model": PSYCHE, "match": "Live context file:", "text": "psyche booted as root"},
                {"model": PSYCHE, "match": 'type="commune" timestamp=', "text": "[REPLY]ack as root[/REPLY]"}])
    no_sandbox = {"IS_SANDBOX": None}
    for words in (["setup", "a"], ["live", "start", "a"]):
        out = box.vell_cmd(*words, extra_env=no_sandbox)
        check(out.returncode == 0, " ".join(words) + ": " + out.stdout + out.stderr)
    pid = wrapper_pid(box, "a")
    check(pid and is_wrapper(pid, "a"), "live start left no wrapper")
    with open("/proc/%d/environ" % pid, "rb") as f:
        check(b"IS_SANDBOX=" not in f.read(), "the wrapper was given IS_SANDBOX")
    log = os.path.join(box.zek_home, "logs", "psyche-a.log")
    psyche_request_with(box, "Live context file:", 120, "the psyche's boot request never reached the stand-in")
    harness.wait_for(lambda: "[PSYCHE] init (exit=0):" in harness.read(log), 120,
                     "the init run failed: " + harness.read(log)[-3000:])
    harness.wait_for(lambda: box.listening("a-psyche"), 60, "the psyche never listened")
    out = box.vell_cmd("live", "commune", "a", stdin="learned as root\n", extra_env=no_sandbox)
    check(out.returncode == 0, "live commune: " + out.stdout + out.stderr)
    harness.wait_for(lambda: "[PSYCHE] resume (exit=0):" in harness.read(log), 120,
                     "the commune's run failed: " + harness.read(log)[-3000:])
    check("PSYCHE_RUN_FAILED" not in harness.read(log), "a run was told failed: " + harness.read(log)[-3000:])
    stopped = box.vell_cmd("live", "stop", "a")
    check(stopped.returncode == 0, "live stop a: " + stopped.stdout + stopped.stderr)
    harness.wait_for(lambda: not is_wrapper(pid, "a"), 60, "the wrapper outlived live stop")


def live_session(box, listener, after=(), flags=("--dangerously-skip-permissions",)):
    """An interactive session that the user makes `me` with /zek:live (the
    plugin installed), whose stand-in model runs the command's calls and then
    `listener` (a tool turn), says "listening as me" and waits for its user;
    `after`: turns for later; `flags`: of the `claude` command (none: the
    mode a user starts in, whose prompts are answered Yes). The terminal,
    once the listener runs."""
    box.script([{"model": SELF, "match": 'Agent id given: "me"',
                 "bash": '"$VELL" setup -- "me" && "$VELL" live start -- "me"'},
                dict(listener, model=SELF),
                {"model": SELF, "text": "listening as me"},
                {"model": PSYCHE, "text": "psyche booted"}] + list(after))
    term = Terminal(box, [box.cli] + list(flags), {"VELL_TEST_ORPHAN_GRACE_SECS": "1"})
    try:
        term.ready(90)
        term.type("/zek:live me")
        harness.wait_for(lambda: not term.allow() and box.listening("me") and "listening as me" in term.screen(),
                         120, "the listener never ran:\n" + term.screen())
        check(box.info("me").get("parent_pid") == term.pid,
              "info.json parent_pid %r, the session is %d" % (box.info("me").get("parent_pid"), term.pid))
    except BaseException:
        term.close()
        raise
    return term


def wait_request_holding(box, term, needle, mark, why):
    """The first request to the Self after the first `mark` that holds `needle`."""
    found = []

    def look():
        found[:] = [r for r in box.requests(SELF)[mark:] if count_in(r, needle)]
        return found
    harness.wait_for(look, 60, why + ":\n" + term.screen())
    return found[0]


def case_killed_session(box):
    """An interactive session that becomes `me` and starts its listener in
    the background is killed outright: its listener must end with it, so
    that `me` goes offline and a message waits for the next session."""
    box.install_plugin()
    seed_first_run(box)
    term = live_session(box, {"tool": "Bash", "input": {"command": '"$VELL" poll me listen --live',
                                                        "run_in_background": True,
                                                        "description": "zek event"}})
    try:
        listed = box.vell_cmd("list", "--all").stdout
        check("LIVE:me" in listed and "LIVE:me (offline)" not in listed, "list shows: %r" % listed)
        os.kill(term.pid, 9)
        killed = time.monotonic()
        harness.wait_for(lambda: not term.running(), 30, "kill -9 did not end the session")
        harness.wait_for(lambda: "LIVE:me (offline)" in box.vell_cmd("list", "--all").stdout, 15,
                         "me still online after the kill: %r" % box.vell_cmd("list", "--all").stdout)
        print("me offline %.1f s after the kill" % (time.monotonic() - killed))
    finally:
        term.close()
    sent = box.vell_cmd("send", "me", "tester", stdin="sent after the kill\n")
    check(sent.stdout == "Sent to me (spooled)\n", "send: %r %r" % (sent.stdout, sent.stderr))
    # The next session takes `me` up; its next tool call shows the message.
    box.script([{"model": SELF, "bash": '"$VELL" setup me'},
                {"model": SELF, "bash": "echo took me up"},
                {"model": SELF, "text": "hello again"}])
    box.claude("take me up")
    check(count_in(box.requests(SELF)[-1], "sent after the kill") == 1,
          "the next session was not shown the message once")


def live_md_monitor_call(box, perch):
    """The Monitor call that step 4 of the installed /zek:live gives, for `perch`."""
    record = box.installed()["plugins"]["zek@tessary"][0]
    text = harness.read(os.path.join(record["installPath"], "commands", "live.md"))
    found = re.search(r"Start the listener with the Monitor tool: command\s+`([^`]+)`,\s+description\s+"
                      r"`([^`]+)`,\s+persistent (true|false), timeout_ms ([0-9]+)\.", text)
    check(found, "/zek:live gives no Monitor call:\n" + text)
    return {"tool": "Monitor", "input": {"command": found.group(1).replace('"ID"', '"%s"' % perch),
                                         "description": found.group(2),
                                         "persistent": found.group(3) == "true",
                                         "timeout_ms": int(found.group(4))}}


def commune_md_calls(box, perch, update):
    """The Write and Bash calls that the installed /zek:commune gives, for
    `perch` and the text `update`, and the file they write."""
    record = box.installed()["plugins"]["zek@tessary"][0]
    text = harness.read(os.path.join(record["installPath"], "commands", "commune.md"))
    written = re.search(r"Write tool to\s+`([^`]+)`", text)
    line = re.search(r"```\n\s*(\"\$VELL\"[^\n]*)\n\s*```", text)
    check(written and line, "/zek:commune gives no file or command:\n" + text)
    path = os.path.join(box.project, written.group(1).replace("ID", perch))
    command = line.group(1).replace('"ID"', '"%s"' % perch).replace('"FILE"', '"%s"' % path)
    return path, [{"tool": "Write", "input": {"file_path": path, "content": update + "\n"}},
                  {"bash": command}]


# The command named after the head of a message too long for the Monitor,
# as a notification shows it.
READ_WHOLE = (r"""(?:"|&quot;)\$VELL(?:"|&quot;) read-message -- (?:'|&#39;|&apos;)me(?:'|&#39;|&apos;) """
              r"[0-9]+")
# The command that a part of a long output ends with, for the next part.
READ_ON = r"""(?<=Read on: )"\$VELL" [a-z -]+ --from [0-9]+(?: --payload [0-9a-f]+)? -- 'me'(?: [0-9]+)?(?=\])"""
PART_END = re.compile(r"""\n\[Bytes [0-9]+ to [0-9]+ of [0-9]+ shown\. Read on: [^\]\n]*\]\s*$""")
# The Bash tool's output that the model is shown only as a preview and a file.
PERSISTED = "<persisted-output>"


def parts_turns(first, count):
    """The Self's turns that read a long output in parts: `first`, then the
    command each part names, up to `count` parts in all (those not needed are
    never taken: only a part that names a command is answered by one)."""
    return [dict(first, model=SELF)] + [{"model": SELF, "match": "Read on:", "bash_from": READ_ON}
                                        for _ in range(count - 1)]


def read_in_parts(body):
    """The long output that the last tool results of request `body` make,
    read as the model reads it: the last part, and before it each part that
    named the command for the next, joined without those lines; and the
    number of parts."""
    results = tool_results(body)
    parts = [results[-1]]
    for result in reversed(results[:-1]):
        if not PART_END.search(result):
            break
        parts.insert(0, result)
    check(all(PERSISTED not in p for p in parts), "a part reached the model as a preview only")
    return "".join(PART_END.sub("", p) for p in parts[:-1]) + parts[-1], len(parts)


def case_monitor_listener(box):
    """An interactive session becomes `me` through /zek:live, whose model
    starts the listener with the Monitor tool as the command says, ends its
    turn and waits for its user. Messages sent from another shell then reach
    the model with no prompt typed: Claude Code makes a request of its own on
    each Monitor notification. A short one comes whole, once; one too long
    for the Monitor (which cuts a burst of lines at 3000 characters) comes as
    its head and the read-message command, which the model runs. A
    /zek:commune's answer from the psyche comes the same way."""
    box.install_plugin()
    seed_first_run(box)
    term = live_session(box, live_md_monitor_call(box, "me"))
    try:
        print("the Monitor call answered: %s" % tool_results(box.requests(SELF)[-1])[-1])

        short = "hello through the monitor"
        mark = len(box.requests(SELF))
        box.script([{"model": SELF, "match": short, "text": "got the short one"}])
        sent = box.vell_cmd("send", "me", "tester", stdin=short + "\n")
        check(sent.stdout == "Sent to me (live)\n", "send: %r %r" % (sent.stdout, sent.stderr))
        turn = wait_request_holding(box, term, short, mark, "no request holds the short message")
        check(count_in(turn, short) == 1 and count_in(turn, 'from="tester"&gt;%s&lt;/EVENT&gt;' % short) == 1,
              "the request does not hold the message once: %r" % harness.texts_of(turn)[-1:])
        harness.wait_for(lambda: "got the short one" in term.screen(), 60,
                         "the turn never ended:\n" + term.screen())

        # /zek:commune while the listener runs: the update reaches the psyche
        # once, and its answer reaches the model in a later request, with no
        # prompt typed, through the listener.
        update = "remember TOKEN-commune"
        path, calls = commune_md_calls(box, "me", update)
        mark = len(box.requests(SELF))
        box.script([dict(calls[0], model=SELF, match="Send this live agent's psyche a context update"),
                    dict(calls[1], model=SELF),
                    {"model": SELF, "match": "Communed to me-psyche", "text": "communed"},
                    {"model": PSYCHE, "match": 'type="commune" timestamp=', "text": "[REPLY]ack of the commune[/REPLY]"},
                    {"model": SELF, "match": "ack of the commune", "text": "the psyche answered"}])
        term.type("/zek:commune " + update)
        answered = wait_request_holding(box, term, "ack of the commune", mark,
                                        "the psyche's answer to /zek:commune never reached the model")
        check(count_in(answered, 'from="me-psyche"&gt;ack of the commune&lt;/EVENT&gt;') >= 1,
              "the answer did not come through the listener: %r" % harness.texts_of(answered)[-1:])
        # The psyche's session holds every prompt it was given.
        fed = count_in(box.requests(PSYCHE)[-1], "TOKEN-commune")
        check(fed == 1, "the psyche was given the update %d times" % fed)
        check(not os.path.exists(path), "the command left its file: " + path)
        # The answer may come with the command's own result, in one request.
        harness.wait_for(lambda: "the psyche answered" in term.screen() or
                         ("communed" in term.screen() and count_in(box.requests(SELF)[-1], "ack of the commune")),
                         60, "the turn never ended:\n" + term.screen())

        # Past what the Bash tool shows whole (some 30,000 characters), a
        # message is read in parts, each naming the command for the next.
        for size in (6000, 20000, 205000):
            body = " ".join("w%05d" % i for i in range(size // 7))
            mark = len(box.requests(SELF))
            box.script(parts_turns({"match": "read-message --", "bash_from": READ_WHOLE}, size // 20000 + 2)
                       + [{"model": SELF, "text": "read the long one"}])
            sent = box.vell_cmd("send", "me", "tester", stdin=body + "\n")
            check(sent.stdout == "Sent to me (live)\n", "send: %r %r" % (sent.stdout, sent.stderr))
            notified = wait_request_holding(box, term, "w00000", mark, "no request holds the long message's head")
            shown = [t for t in harness.texts_of(notified) if "w00000" in t][-1]
            print("%d bytes sent: the notification holds %d characters" % (len(body), len(shown)))
            check(re.search(READ_WHOLE, shown), "the notification names no read-message: %r" % shown)
            last = "w%05d" % (size // 7 - 1)
            read = wait_request_holding(box, term, last, mark, "the long message was never read whole")
            got, parts = read_in_parts(read)
            print("%d bytes sent: read whole in %d parts of at most %d characters"
                  % (len(body), parts, max(len(r) for r in tool_results(read)[-parts:])))
            check(got.rstrip("\n") == body, "read-message gave %r" % got[-300:])
            harness.wait_for(lambda: "read the long one" in term.screen(), 60,
                             "the turn never ended:\n" + term.screen())

        # A burst: the Monitor takes 10 events at once, then one each 2 s, and
        # drops what comes faster unseen; each event holds 3000 characters.
        burst = ["burst%02d-head %s burst%02d-tail" % (i, " ".join("p%02d-%03d" % (i, k) for k in range(110)), i)
                 for i in range(30)]
        for body in burst:
            sent = box.vell_cmd("send", "me", "tester", stdin=body + "\n")
            check(sent.returncode == 0, "send: %r %r" % (sent.stdout, sent.stderr))
        sent_at = time.monotonic()

        def shown(body):
            # The pieces of a message in parts, joined.
            joined = "\n".join(re.sub(r'&lt;/EVENT-PART&gt;\n&lt;EVENT-PART seq="[0-9]+/[0-9]+" id="[0-9a-f]+"&gt;',
                                      "", t) for t in harness.texts_of(box.requests(SELF)[-1]))
            return joined.count(body)
        try:
            harness.wait_for(lambda: all(shown(body) for body in burst), 180, "")
        except AssertionError:
            pass
        counts = [shown(body) for body in burst]
        notes = [t[-400:] for t in harness.texts_of(box.requests(SELF)[-1]) if "events suppressed" in t]
        check(counts == [1] * len(burst), "of %d messages sent at once, each reached the model %s times; %s"
              % (len(burst), counts, notes[-1:]))
        texts = harness.texts_of(box.requests(SELF)[-1])
        events = sum(1 for t in texts if "Monitor event" in t and "burst" in t)
        blocks = sum(t.count("-tail") for t in texts if "<vell_messages>" in t)
        print("a burst of %d messages reached the model whole, once each, in %.1f s: %d Monitor events, "
              "%d messages in hook blocks" % (len(burst), time.monotonic() - sent_at, events, blocks))
    finally:
        term.close()


def case_monitor_rearm(box):
    """The Monitor ends its listener at the deadline and tells the model to
    re-arm it. The ended listener leaves `me` offline, so a message sent then
    is spooled rather than printed where nobody reads; the model starts the
    listener again as /zek:live says, and the message reaches it once."""
    box.install_plugin()
    seed_first_run(box)
    call = live_md_monitor_call(box, "me")
    short = dict(call, input=dict(call["input"], timeout_ms=5000))
    # The model re-arms once the case has sent between two listeners: its
    # step waits for the case's gate (within the Bash tool's 2 minutes).
    gate = os.path.join(box.dir, "sent-between")
    term = live_session(box, short, after=[
        {"model": SELF, "match": "-arm",
         "bash": "for i in $(seq 1100); do [ -e '%s' ] && break; sleep 0.1; done" % gate},
        dict(call, model=SELF),
        {"model": SELF, "text": "listening again"}])
    try:
        mark = len(box.requests(SELF))
        told = []

        def ended():
            told[:] = [t for r in box.requests(SELF)[mark:] for t in harness.texts_of(r)
                       if ("Monitor expired" in t or "Monitor timed out" in t) and "-arm" in t]
            return told
        harness.wait_for(ended, 60, "the model was never told to re-arm the Monitor:\n" + term.screen())
        print("at its deadline the model was told: %s" % told[-1][-200:])
        harness.wait_for(lambda: not box.listening("me"), 15, "the listener outlived its Monitor")
        sent = box.vell_cmd("send", "me", "tester", stdin="sent between two listeners\n")
        check(sent.stdout == "Sent to me (spooled)\n", "send: %r %r" % (sent.stdout, sent.stderr))
        open(gate, "w").close()
        harness.wait_for(lambda: box.listening("me") and "listening again" in term.screen(), 90,
                         "the listener was never started again:\n" + term.screen())
        harness.wait_for(lambda: count_in(box.requests(SELF)[-1], "sent between two listeners"), 60,
                         "the spooled message never reached the model:\n" + term.screen())
        check(count_in(box.requests(SELF)[-1], "sent between two listeners") == 1,
              "the spooled message did not reach the model once")
    finally:
        term.close()


CASES = {
    "monitor_rearm": case_monitor_rearm,
    "monitor_listener": case_monitor_listener,
    "root_psyche": case_root_psyche,
    "long_download": case_long_download,
    "resume_long": case_resume_long,
    "killed_session": case_killed_session,
    "slash_commands": case_slash_commands,
    "live_agent": case_live_agent,
    "session_end": case_session_end,
    "session_background": case_session_background,
    "plugin_install": case_plugin_install,
    "session_start": case_session_start,
    "prompt_messages": case_prompt_messages,
    "tool_use": case_tool_use,
    "two_sessions": case_two_sessions,
    "version_switch": case_version_switch,
}


# What a case takes at most on an idle machine: its own bound grows from it.
CASE_SECONDS = 240
# An interactive session that waits for Claude Code's 60 s idle notification.
LONGER_CASES = {"session_end": 480}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", nargs="?")
    ap.add_argument("--vell")
    ap.add_argument("--plugin-script")
    ap.add_argument("--install", action="store_true")
    args = ap.parse_args()
    if not args.install:
        # From the start: the CLI's install may be another run's, waited for.
        harness.bound_case(LONGER_CASES.get(args.case, CASE_SECONDS))
    try:
        cli = harness.ensure_cli(retry=args.install)
    except harness.Skip as skip:
        print("SKIPPED: %s" % skip)
        return harness.SKIP
    if args.install:
        print("Claude Code %s at %s" % (harness.CLI_VERSION, cli))
        return 0
    if args.case not in CASES or not args.vell or not args.plugin_script:
        ap.error("need one of %s, --vell and --plugin-script" % ", ".join(CASES))
    try:
        with Sandbox(cli, os.path.abspath(args.vell), os.path.abspath(args.plugin_script), args.case) as box:
            try:
                CASES[args.case](box)
            finally:
                harness.end_case_bound()
    except harness.Skip as skip:
        print("SKIPPED: %s" % skip)
        return harness.SKIP
    print("PASSED: %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
