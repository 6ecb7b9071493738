#!/usr/bin/env python3
"""Ctrl-C (SIGINT, the terminal's 中止) at random moments of a walk, for the
ThreadSanitizer build of `plumora`: the signal handler, the worker thread, the
progress line and the summary meet here. Each run must end normally with the
cancelled summary (or the plain one when the walk was over first), the
sanitizer must report nothing, and every file must be its original bytes or
its complete result, with no temporary file left.

Usage: cancel_test.py PATH-TO-PLUMORA [RUNS]
"""

import os
import pty
import shutil
import signal
import subprocess
import sys
import threading
import time

from testkit import safety_support as safety  # noqa: E402


def drain(descriptor, sink):
    """Reads a terminal's output until it closes."""
    while True:
        try:
            chunk = os.read(descriptor, 65536)
        except OSError:
            return
        if not chunk:
            return
        sink.append(chunk)


def main():
    plumora, runs, _, chance = safety.command_line(__doc__, 30, "PLUMORA_CANCEL_SEED")

    files = {}
    for number in range(500):
        kind = safety.KINDS[number % len(safety.KINDS)]
        files["cd%d/%03d.mp3" % (number % 5, number)] = safety.song(kind, number, chance.randint(2000, 9000))
    work = safety.work_folder("plumora-cancel-")
    problems = []
    cancelled = 0
    before_job = 0
    try:
        expected = safety.expected_results(plumora, files)
        # How long a whole run takes, so that the signals fall inside the walk.
        duration = {}
        for in_place in (True, False):
            tree, output = os.path.join(work, "Music"), os.path.join(work, "Out")
            safety.write_tree(tree, files)
            os.mkdir(output)
            began = time.time()
            safety.run(plumora, (["--in-place"] if in_place else ["--output", output]) + [tree])
            duration[in_place] = time.time() - began
            shutil.rmtree(tree)
            shutil.rmtree(output)
        for number in range(runs):
            in_place = number % 2 == 0
            on_terminal = number % 4 < 2  # the progress line is drawn only on a terminal
            tree, output = os.path.join(work, "Music"), os.path.join(work, "Out")
            safety.write_tree(tree, files)
            os.mkdir(output)
            arguments = [plumora] + (["--in-place"] if in_place else ["--output", output]) + [tree]
            terminal_output = []
            if on_terminal:
                master, slave = pty.openpty()
                process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=slave, env=safety.environment())
                os.close(slave)
                reader = threading.Thread(target=drain, args=(master, terminal_output))
                reader.start()
            else:
                process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, env=safety.environment())
            time.sleep(chance.uniform(0.1, 0.6) * duration[in_place])
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=120)
            if on_terminal:
                reader.join()
                os.close(master)
                err = b"".join(terminal_output)
            out, err = out.decode("utf-8", "replace"), err.decode("utf-8", "replace")

            label = "run %d (%s, %s)" % (number + 1, "in place" if in_place else "to output",
                                         "terminal" if on_terminal else "pipe")
            counts = safety.summary_counts(out)
            if process.returncode in (128 + signal.SIGINT, -signal.SIGINT) and not out:
                before_job += 1  # Ctrl-C during the setup ends the program at once
            elif counts is None or process.returncode != (128 + signal.SIGINT if counts[0] else 0):
                # A cancelled run exits with 128 + SIGINT; one whose walk ended
                # before the signal came goes to its end.
                problems.append("%s: exit %d, %r" % (label, process.returncode, out))
            elif counts[0]:
                cancelled += 1
            if "ThreadSanitizer" in err or "Plumora:" in err:
                problems.append("%s: standard error: %s" % (label, err[-3000:]))
            output_tree = None if in_place else os.path.join(output, "Music")
            problems += ["%s: %s" % (label, problem) for problem in safety.losses(files, expected, tree, output_tree)]
            shutil.rmtree(tree)
            shutil.rmtree(output)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for problem in problems:
        print("FAIL: " + problem)
    print("runs: %d, cancelled during the walk: %d, ended before the walk began: %d" % (runs, cancelled, before_job))
    if problems:
        return 1
    if cancelled < runs // 2:
        print("FAILED: too few signals arrived during a walk")
        return 1
    print("OK: no race reported, nothing lost")
    return 0


if __name__ == "__main__":
    sys.exit(main())
