#!/usr/bin/env python3
"""README.md as a new user reads it: every `$` line of its shell blocks runs, in order, in one
shell with a fresh profile and home and the built commands on PATH, and prints what the README
shows after it ("…" stands for any text, across lines). A block right after a line
`<!-- not run: REASON -->` is skipped. The command list under "The `morvell` command" names the
commands and options `morvell --help` names.

usage: readme_test.py SOURCE_DIR BIN_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = re.compile(r"^<!-- not run: (\S.*) -->$")


def blocks(text):
    """(skip reason or None, language, lines) of every fenced block, in order."""
    out, lines, i, before = [], text.split("\n"), 0, ""
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            lang, body, i = line[3:].strip(), [], i + 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            m = SKIP.match(before.strip())
            out.append((m.group(1) if m else None, lang, body))
            before = ""
        elif line.strip():
            before = line
        i += 1
    return out


def commands(body):
    """[(command, expected output lines)] of one block's `$` lines."""
    out = []
    continued = False
    for line in body:
        if continued:
            out[-1][0] += "\n" + line
        elif line.startswith("$ "):
            out.append([line[2:], []])
        elif out:
            out[-1][1].append(line)
        continued = bool(out) and line.endswith("\\") and not out[-1][1]
    return out


def expected_pattern(lines):
    parts = [re.escape(part) for part in "\n".join(lines).split("…")]
    return re.compile("[\\s\\S]*".join(parts))


def run_readme(source, bindir, text, failures):
    work = tempfile.mkdtemp(prefix="morvell-readme-")
    try:
        home, profile = os.path.join(work, "home"), os.path.join(work, "profile")
        os.mkdir(home, 0o700)
        os.mkdir(profile, 0o700)
        # What the README's commands make with mktemp goes with the run.
        tmp = os.path.join(work, "tmp")
        os.mkdir(tmp, 0o700)
        # From the top of the source tree, as the README says, without writing into it.
        os.symlink(os.path.join(source, "tests"), os.path.join(work, "tests"))
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("MORVELL_", "XDG_", "OPENSSL_"))}
        env.update(HOME=home, MORVELL_HOME=profile, LC_ALL="C.UTF-8", TMPDIR=tmp,
                   PATH=bindir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        steps, script = [], ["cd " + shlex_quote(work)]
        for reason, lang, body in blocks(text):
            if reason or lang not in ("", "sh", "console"):
                continue
            for cmd, expected in commands(body):
                n = len(steps)
                steps.append((cmd, expected))
                script.append("{ %s\n} > .out.%d 2>&1 < /dev/null; echo $? > .rc.%d" % (cmd, n, n))
        if not steps:
            failures.append("README.md has no $ commands to run")
            return
        done = subprocess.run(["bash", "-c", "\n".join(script)], env=env, cwd=work,
                              capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            failures.append("the README's shell ended with %d: %s" % (done.returncode, done.stderr))
        for n, (cmd, expected) in enumerate(steps):
            try:
                with open(os.path.join(work, ".out.%d" % n), encoding="utf-8",
                          errors="replace") as f:
                    got = f.read().replace("\r", "")
                with open(os.path.join(work, ".rc.%d" % n)) as f:
                    rc = int(f.read())
            except OSError:
                failures.append("$ %s: did not run" % cmd)
                continue
            if rc != 0:
                failures.append("$ %s: exit %d\n%s" % (cmd, rc, got))
            elif expected and not expected_pattern(expected).fullmatch(got.rstrip("\n")):
                failures.append("$ %s: printed\n%s\n--- the README shows ---\n%s"
                                % (cmd, got, "\n".join(expected)))
        print("ran %d commands of README.md" % len(steps))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def shlex_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def entries(lines, prefix):
    """{command words: options} of a command list whose entries start with `prefix`."""
    out, current = {}, None
    for line in lines:
        if line.startswith(prefix) and not line[len(prefix)].isspace():
            synopsis = re.split(r"\s{2,}", line[len(prefix):].strip())[0]
            words = []
            for token in synopsis.split():
                if not re.fullmatch(r"[a-z][a-z0-9-]*", token):
                    break
                words.append(token)
            current = " ".join(words)
            if current in out:
                raise ValueError("%s is listed twice" % current)
            out[current] = set(re.findall(r"--[a-z][a-z-]*", synopsis))
        elif current is not None and line.strip().startswith("["):
            out[current] |= set(re.findall(r"--[a-z][a-z-]*", line))
    return out


def compare_command_list(bindir, text, failures):
    section = text.split("## The `morvell` command", 1)
    listed = [b for b in blocks(section[1])] if len(section) == 2 else []
    if not listed:
        failures.append("README.md has no command list under \"The `morvell` command\"")
        return
    readme = entries(listed[0][2], "morvell ")
    usage = subprocess.run([os.path.join(bindir, "morvell"), "--help"], capture_output=True,
                           text=True)
    if usage.returncode != 0:
        failures.append("morvell --help: exit %d" % usage.returncode)
        return
    helped = entries(usage.stdout.split("\n"), "  ")
    for name in sorted(set(readme) | set(helped)):
        if name not in readme:
            failures.append("morvell --help has \"%s\"; the README's list has not" % name)
        elif name not in helped:
            failures.append("the README lists \"%s\"; morvell --help has not" % name)
        elif readme[name] != helped[name]:
            failures.append("\"%s\": the README gives options %s, morvell --help %s"
                            % (name, sorted(readme[name]), sorted(helped[name])))
    print("compared %d commands with morvell --help" % len(helped))


def main():
    source, bindir = sys.argv[1], os.path.abspath(sys.argv[2])
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        text = f.read()
    failures = []
    for reason, lang, body in blocks(text):
        if reason is None and any(l.startswith("$ ") for l in body) and lang not in ("", "sh", "console"):
            failures.append("a ```%s block has $ commands the test does not run" % lang)
    compare_command_list(bindir, text, failures)
    run_readme(source, bindir, text, failures)
    for f in failures:
        print("FAIL: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
