#!/usr/bin/env python3
"""Runs the documented commands as written against a running driver and fake
platform: the shell blocks under "## Trying a command" of docs/commands.md and
under "## Commands" of README.md, and every params example of
docs/commands.md pasted into `fake-platform --control ... command` (examples
written over several lines included). Only the addresses are those of the run:
build/bin/ becomes the build's bin directory, 127.0.0.1:9225 the platform's
control port, and the simulator is pointed at the driver's port.

One line per failure on standard output; exit status 0 when everything ran
and every command got code 200. Every process a block starts in the
background is stopped (its process group) before this returns.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile


def sections(path, heading_re):
    """The ```sh blocks under the headings matching heading_re, each as text."""
    blocks, inside, in_section, lines = [], False, False, []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not inside and line.startswith("#"):
                in_section = re.fullmatch(heading_re, line) is not None
            elif in_section and line == "```sh":
                inside, lines = True, []
            elif inside and line == "```":
                inside = False
                blocks.append("\n".join(lines) + "\n")
            elif inside:
                lines.append(line)
    return blocks


def params_examples(path):
    """(kind, name, text): the run body at the top of the page, then the first
    ```json block of every ### section, once per command the heading names."""
    out, names, inside, block, first = [], [], False, [], True
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not inside and line.startswith("#"):
                names = [n.strip() for n in line[4:].split(",")] if line.startswith("### ") else []
            elif line == "```json":
                inside, block = True, []
            elif inside and line == "```":
                inside = False
                text = "\n".join(block)
                if first:
                    out.append(("run", "", text))
                out.extend(("command", n, text) for n in names)
                names, first = [], False
            elif inside:
                block.append(line)
    return out


def results(output):
    """The result envelopes in the output lines of fake-platform --control."""
    found = []
    for line in output.splitlines():
        try:
            j = json.loads(line)
        except ValueError:
            continue
        if isinstance(j, dict) and j.get("type") == "result":
            found.append(j.get("message"))
    return found


def stop(groups):
    """Ends the process groups of the blocks run so far."""
    for g in groups:
        try:
            os.killpg(g, signal.SIGTERM)
        except ProcessLookupError:
            pass
    groups.clear()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--control-port", required=True)
    ap.add_argument("--driver-port", required=True)
    ap.add_argument("--plate", required=True)
    ap.add_argument("--log", required=True, help="everything the commands printed goes here")
    a = ap.parse_args()
    bin_dir = os.path.abspath(a.bin)

    def as_here(text):
        text = text.replace("build/bin/", bin_dir + "/")
        text = text.replace("127.0.0.1:9225", "127.0.0.1:" + a.control_port)
        return text.replace("jt808-sim ", "jt808-sim --port " + a.driver_port + " ")

    failures, groups = [], []
    log = open(a.log, "a", encoding="utf-8")
    try:
        blocks = [("docs/commands.md", b) for b in sections("docs/commands.md", r"## Trying a command")]
        blocks += [("README.md", b) for b in sections("README.md", r"## Commands")]
        if len(blocks) < 3:
            failures.append("expected at least three shell blocks, found %d" % len(blocks))
        for where, block in blocks:
            if "jt808-sim" in block:
                # A block that starts its own terminals: the earlier block's go first.
                stop(groups)
            with tempfile.NamedTemporaryFile("w", suffix=".sh", delete=False, encoding="utf-8") as script:
                script.write(as_here(block))
            log.write("---- %s:\n%s" % (where, as_here(block)))
            log.flush()
            # A process group of its own: what the block starts in the background goes with it.
            # Its output goes to a file: a simulator left running keeps a pipe open.
            with tempfile.TemporaryFile("w+", encoding="utf-8") as output:
                p = subprocess.Popen(["bash", "-e", script.name], stdout=output, stderr=subprocess.STDOUT,
                                     start_new_session=True)
                groups.append(p.pid)
                try:
                    p.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
                    failures.append("%s: a block did not finish within 60 s" % where)
                output.seek(0)
                out = output.read()
            os.unlink(script.name)
            log.write(out)
            commands = block.count("fake-platform --control")
            got = [r for r in results(out) if isinstance(r, dict) and r.get("code") == 200]
            if p.returncode not in (0, None) or len(got) != commands:
                failures.append("%s: block ended with %s, %d of %d commands got code 200:\n%s"
                                % (where, p.returncode, len(got), commands, out[-2000:]))

        examples = params_examples("docs/commands.md")
        if len(examples) < 10:
            failures.append("expected at least ten params examples, found %d" % len(examples))
        for i, (kind, name, text) in enumerate(examples):
            args = ["run", "vehicles", a.plate, str(900 + i), text] if kind == "run" else \
                ["command", "vehicles", a.plate, name, text]
            p = subprocess.run([bin_dir + "/fake-platform", "--control", "127.0.0.1:" + a.control_port,
                                "--wait-s", "20"] + args, capture_output=True, text=True, timeout=40)
            log.write("---- example %s %s:\n%s%s" % (kind, name, p.stdout, p.stderr))
            got = results(p.stdout)
            if p.returncode != 0 or len(got) != 1 or got[0].get("code") != 200:
                failures.append("example %s %s %r: status %d, %s" % (kind, name, text, p.returncode,
                                                                     (p.stdout + p.stderr)[-1000:]))
                continue
            if name == "查询终端参数":
                # The simulator's parameters, each decoded by its type.
                items = {i["paramid"]: i["data"] for i in got[0]["result"]["paramItems"]}
                want = {1: 30, 19: "127.0.0.1", 39: 60, 41: 10, 49: 200, 132: 1}
                if any(items.get(k) != v for k, v in want.items()):
                    failures.append("查询终端参数 decoded %r" % items)
    finally:
        stop(groups)
        log.close()
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
