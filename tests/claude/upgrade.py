#!/usr/bin/env python3
"""README's upgrade through the real Claude Code CLI: one build installed,
`scripts/plugin` run again into the same folder, then the two commands README
gives. The next session, and a live agent's listener and wrapper, must run
the build installed last.

Usage: upgrade.py readme_upgrade --vell PATH --plugin-script PATH
Exit status: 0 passed, 1 failed, 77 skipped (the CLI could not be installed).
"""
import os
import signal
import subprocess
import sys
import time

import e2e
import harness
from harness import check, tool_results

SELF, PSYCHE = e2e.SELF, e2e.PSYCHE


def runs(pid, executable):
    """Whether process `pid` runs the file `executable`."""
    try:
        return os.readlink("/proc/%d/exe" % pid) == os.path.realpath(executable)
    except OSError:
        return False


def case_readme_upgrade(box):
    first = box.install_plugin()["plugins"]["zek@tessary"][0]
    old_vell = os.path.join(first["installPath"], "vell")

    # A live agent on the first build, its listener started from the
    # installed executable as /zek:live starts it.
    stand_in = e2e.stand_in_session("a")
    box.script([{"model": SELF, "bash": "$VELL setup a"},
                {"model": SELF, "bash": "$VELL live start a && " + stand_in},
                {"model": SELF, "text": "live"},
                {"model": PSYCHE, "text": "psyche booted"}])
    box.claude("become a live agent")
    wrapper = e2e.wrapper_pid(box, "a")
    check(wrapper and e2e.is_wrapper(wrapper, "a") and runs(wrapper, old_vell),
          "live start left no wrapper of the first build")
    harness.wait_for(lambda: box.listening("a-psyche"), 60, "the psyche never listened")
    out = open(os.path.join(box.dir, "listener.out"), "w")
    listener = subprocess.Popen([old_vell, "poll", "a", "--live"], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, env=box.env(),
                                cwd=box.project)
    try:
        harness.wait_for(lambda: box.listening("a"), 60, "the Self's listener never listened")

        # README: run scripts/plugin again, then the two commands. The stamp
        # is the assembly's second: the next one is another version.
        time.sleep(1.1)
        box.assemble()
        for words in (["plugin", "marketplace", "update", "tessary"],
                      ["plugin", "update", "zek@tessary"]):
            ran = box.run([box.cli] + words, timeout=60)
            check(ran.returncode == 0, " ".join(words) + ": " + ran.stdout + ran.stderr)
        record = box.installed()["plugins"]["zek@tessary"][0]
        new_vell = os.path.join(record["installPath"], "vell")
        check(record["version"] != first["version"] and os.path.isfile(new_vell),
              "the update kept %r: %s" % (record, ran.stdout))

        harness.wait_for(lambda: any(runs(p, new_vell) for p in box.registered_pids("a")), 60,
                         "the Self's listener was not handed to the new build: " +
                         harness.read(out.name))
        harness.wait_for(lambda: runs(e2e.wrapper_pid(box, "a") or 0, new_vell), 90,
                         "the wrapper was not handed to the new build: " +
                         harness.read(os.path.join(box.zek_home, "logs", "psyche-a.log"))[-3000:])

        box.script([{"bash": "echo VELL=$VELL"}, {"text": "looked"}])
        box.claude("which vell?")
        check(any("VELL=%s" % new_vell in r for r in tool_results(box.requests()[-1])),
              "the next session's VELL is not the new build's: %r" %
              tool_results(box.requests()[-1])[-1:])
    finally:
        # The first build's poll waits for its successor: that one ends first.
        for pid in box.registered_pids("a"):
            if parent_of(pid) == listener.pid:
                os.kill(pid, signal.SIGTERM)
        listener.terminate()
        listener.wait(timeout=60)
        out.close()


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


if __name__ == "__main__":
    e2e.CASES = {"readme_upgrade": case_readme_upgrade}
    sys.exit(e2e.main())
