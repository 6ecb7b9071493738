#!/usr/bin/env python3
"""Kills `plumora --in-place` (SIGKILL) at random moments while it rewrites
files of more than one name, which keep their inode and are written through
themselves: each file has a second name in another folder of the tree or
outside it, a few have only one, and the files are large enough (2 to 8 MB)
for many kills to fall inside a write.

Half the kills fall at a random moment of the run, half at one of the
run's positioned writes (pwrite64, with which a result is written through its
file), chosen at random: strace delivers the SIGKILL as that call begins, so
these kills fall inside a write through, which a moment taken by the clock
seldom does: such a write of a few MB lasts a millisecond or two, between
flushes that last longer. After each
kill every file is, under every name, its original bytes or its
complete result, or it was cut short inside its write and the copy of its
result lies beside it. The run after the kill then leaves every file, under
every name, its complete result, and no temporary file.

Prints the kills, the kills that cut a write short, and the files left
broken (which must be 0).

Usage: link_kill_test.py PATH-TO-PLUMORA [KILLS]
"""

import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

from testkit import safety_support as safety  # noqa: E402

FILE_COUNT = 16
SUMMARY = re.compile(r"(中止しました\n\n)?処理ファイル (\d+) / MP3ファイル (\d+) / 総ファイル (\d+)")


def make_files(seed):
    """The files of the tree (relative path -> bytes) and, for each that has
    one, its second name (relative to the work folder)."""
    chance = random.Random(seed)
    files, names = {}, {}
    for number in range(FILE_COUNT):
        kind = ("tagged", "messy", "grows")[number % 3]
        relative = os.path.join("Music", "disc%d" % (number % 3), "%02d %s.mp3" % (number, kind))
        files[relative] = safety.song(kind, number, chance.randint(2 << 20, 8 << 20))
        if number % 4 == 1:
            names[relative] = os.path.join("Music", "more", "%02d.mp3" % number)  # met by the walk too
        elif number % 4 != 3:
            names[relative] = os.path.join("elsewhere", "%02d.mp3" % number)
    return files, names


def build(work, files, names):
    for relative, content in files.items():
        path = os.path.join(work, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(content)
    for relative, second in names.items():
        os.makedirs(os.path.dirname(os.path.join(work, second)), exist_ok=True)
        os.link(os.path.join(work, relative), os.path.join(work, second))


def read(path):
    with open(path, "rb") as source:
        return source.read()


def run_traced(plumora, arguments, trace_file, *options):
    """Runs plumora under strace, tracing its positioned writes into
    trace_file with the further strace options given; answers the run."""
    command = ["strace", "-f", "-qq", "-o", trace_file, "-e", "trace=pwrite64", *options, plumora] + arguments
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, env=safety.environment(),
                          timeout=300)


def count_writes(plumora, arguments, work):
    """Runs plumora under strace; answers the positioned writes it made."""
    trace_file = os.path.join(work, "writes.trace")
    run_traced(plumora, arguments, trace_file)
    with open(trace_file, encoding="utf-8", errors="replace") as trace:
        count = sum(1 for line in trace if "pwrite64(" in line)
    os.remove(trace_file)
    return count


def kill_at_write(plumora, arguments, write):
    """Runs plumora under strace, which kills it (SIGKILL) as its write-th
    positioned write begins; answers whether it was killed so."""
    run = run_traced(plumora, arguments, "/dev/null", "-e", "inject=pwrite64:signal=SIGKILL:when=%d" % write)
    return run.returncode == -signal.SIGKILL


def main():
    plumora, kills, seed, chance = safety.command_line(__doc__, 30, "PLUMORA_KILL_SEED")
    work = safety.work_folder("plumora-link-kill-")
    files, names = make_files(seed)
    problems = []
    landed = cut_short = broken = rounds = 0
    started = time.time()
    try:
        tree_files = {relative[len("Music") + 1:]: content for relative, content in files.items()}
        results = safety.expected_results(plumora, tree_files)
        expected = {"Music" + os.sep + relative: result for relative, result in results.items()}
        tree = os.path.join(work, "Music")
        arguments = [plumora, "--in-place", tree]

        def every_name(relative):
            return [relative] + ([names[relative]] if relative in names else [])

        def clear():
            for name in ("Music", "elsewhere"):
                shutil.rmtree(os.path.join(work, name), ignore_errors=True)

        # How long a whole run takes, so that the kills fall inside one.
        def prepare():
            build(work, files, names)
            return arguments[1:]

        duration = safety.shortest_run(plumora, 2, prepare, clear, problems, "in place")
        build(work, files, names)
        writes = count_writes(plumora, arguments[1:], work)
        clear()
        if writes == 0:
            problems.append("a run made no positioned write: nothing was written through a file")

        while landed < kills and rounds < kills * 3:
            rounds += 1
            build(work, files, names)
            if rounds % 2:
                pause = chance.uniform(0.0, duration)
                killed = safety.kill_during(plumora, arguments[1:], lambda process: time.sleep(pause))
            else:
                killed = kill_at_write(plumora, arguments[1:], chance.randint(1, max(writes, 1)))
            if killed:
                landed += 1
            label = "round %d" % rounds

            for relative, original in files.items():
                result = expected[relative] or original
                for name in every_name(relative):
                    now = read(os.path.join(work, name))
                    if now in (original, result):
                        continue
                    folders = {os.path.dirname(os.path.join(work, each)) for each in every_name(relative)}
                    copies = [folder for folder in folders if safety.temporary_files(folder)]
                    if copies:
                        cut_short += 1
                    else:
                        problems.append("%s, after the kill: %s is half written and no copy lies beside it"
                                        % (label, name))
                    break

            # The next run completes what the kill cut short.
            code, out, err = safety.run(plumora, arguments[1:])
            match = SUMMARY.search(out)
            if code < 0 or not match or match.group(1) or err:
                problems.append("%s, the run after: exit %d, %r, %r" % (label, code, out, err))
            for relative in files:
                want = expected[relative] or files[relative]
                for name in every_name(relative):
                    if read(os.path.join(work, name)) != want:
                        broken += 1
                        problems.append("%s, after the run after: %s is not its complete result" % (label, name))
            inode_names = {}
            for relative in files:
                inode_names.setdefault(os.stat(os.path.join(work, relative)).st_ino, []).append(relative)
            for relative, second in names.items():
                if not os.path.samefile(os.path.join(work, relative), os.path.join(work, second)):
                    problems.append("%s: the names of %s came apart" % (label, relative))
            left = safety.temporary_files(work)
            if left:
                problems.append("%s: temporary files left: %s" % (label, left))
            clear()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for problem in problems[:40]:
        print("FAIL: " + problem)
    print("kills: %d, %d of them during a run, %d cut a write through a file short; files left broken: %d "
          "(%d files, %d of them of two names; %.1f s)"
          % (rounds, landed, cut_short, broken, FILE_COUNT, len(names), time.time() - started))
    if problems:
        print("FAILED: %d problems" % len(problems))
        return 1
    if landed < kills // 2 or cut_short == 0:
        print("FAILED: too few kills fell inside a write to show anything")
        return 1
    print("OK: after every kill each file was old, complete or completed by the next run, under every name")
    return 0


if __name__ == "__main__":
    sys.exit(main())
