#!/usr/bin/env python3
"""Other programs append to the files while `plumora --in-place` rewrites
them: three processes keep appending a numbered marker to random files of a
tree of 2,000 small files (some of them with a second name outside the tree,
so that they are written through themselves) for as long as the run lasts.
The appends come about once in the time a file waits between its read and
its replace (from a run without appends, of the same build): many files
change in that time and are left as they now are, many others are rewritten
while the appends go on.
Afterwards every marker that was appended must be found in its file, under
every name: a file changed between its read and its replace keeps the change.

Three such runs; prints the appends made and the appends lost, which must be
0 where the system tells whether another program has a file open (Linux): a
file that one has open is not replaced then. A build that stands in for
systems that do not tell (PLUMORA_OPENERS_UNSEEN=1 in the environment) may
lose an append that falls between the last look at a file and its replace,
by a program that opened the file before: at most 1 in 10,000 of those made
(without the look before each replace, about 2 in 100 were lost).

Usage: append_test.py PATH-TO-PLUMORA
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

FILE_COUNT = 2000
FOLDER_COUNT = 40
LINKED_EVERY = 25      # every 25th file also has a name outside the tree
REWRITTEN_AT_LEAST = 100  # files rewritten while the appends go on, for the run to show anything
GROUP = 64                # results that wait together for their flush
ROUNDS = 3
APPENDERS = 3
MARKER = re.compile(rb"<append (\d+) (\d+)>")
SUMMARY = re.compile(r"(中止しました\n\n)?処理ファイル (\d+) / MP3ファイル (\d+) / 総ファイル (\d+)")

# The appender: appends "<append WHO NUMBER>" to random files, one every
# PAUSE seconds at most, until it is told to stop, then prints how many
# appends it made. It opens the file for each append, as a shell's >> does,
# and locks nothing.
APPENDER = r"""
import os, random, signal, sys, time
paths = sys.argv[3:]
who = int(sys.argv[1])
pause = float(sys.argv[2])
chance = random.Random(who)
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
made = 0
sys.stdout.write("ready\n")
sys.stdout.flush()
while not stop:
    path = paths[chance.randrange(len(paths))]
    marker = b"<append %d %d>" % (who, made)
    due = time.perf_counter() + pause
    while time.perf_counter() < due:  # sleeps this short overshoot by far
        pass
    try:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    except OSError:
        continue
    try:
        if os.write(fd, marker) == len(marker):
            made += 1
    finally:
        os.close(fd)
print(made)
"""


def make_tree(root, links):
    chance = random.Random(7)
    paths = []
    for number in range(FILE_COUNT):
        kind = ("tagged", "messy", "grows")[number % 3]
        path = os.path.join(root, "disc%02d" % (number % FOLDER_COUNT), "%04d %s.mp3" % (number, kind))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(safety.song(kind, number, chance.randint(1500, 6000)))
        paths.append(path)
        if number % LINKED_EVERY == 0:
            os.link(path, os.path.join(links, "%04d.mp3" % number))
    return paths


def calibrate(plumora, work):
    """The time a file waits between its read and its replace, from a run of
    this build without appends: about the time of a group of files."""
    calibration, links = os.path.join(work, "Calibration"), os.path.join(work, "calibration-links")
    os.mkdir(links)
    make_tree(calibration, links)
    began = time.time()
    safety.run(plumora, ["--in-place", calibration])
    waiting = (time.time() - began) * GROUP / FILE_COUNT
    shutil.rmtree(calibration)
    shutil.rmtree(links)
    return waiting


def run_with_appends(plumora, work, round_number, pause, problems):
    """One run over a fresh tree while the appenders append; answers the
    appends made, those lost and the files rewritten."""
    tree, links = os.path.join(work, "Music"), os.path.join(work, "links")
    shutil.rmtree(tree, ignore_errors=True)
    shutil.rmtree(links, ignore_errors=True)
    os.mkdir(links)
    paths = make_tree(tree, links)
    appenders = []
    try:
        appenders = [subprocess.Popen([sys.executable, "-c", APPENDER, str(round_number * APPENDERS + who), "%.6f" % pause]
                                      + paths, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
                     for who in range(APPENDERS)]
        for appender in appenders:
            appender.stdout.readline()  # each is appending before the run starts
        time.sleep(0.05)
        run = subprocess.run([plumora, "--in-place", tree], stdin=subprocess.DEVNULL, capture_output=True,
                             env=safety.environment(), timeout=600)
        made = 0
        for appender in appenders:
            appender.send_signal(signal.SIGTERM)
            out, _ = appender.communicate(timeout=60)
            made += int(out.split()[-1])
    finally:
        for appender in appenders:
            if appender.poll() is None:
                appender.kill()
                appender.wait()
    label = "round %d" % (round_number + 1)
    out = run.stdout.decode("utf-8", "replace")
    err = run.stderr.decode("utf-8", "replace")
    summary = SUMMARY.search(out)
    if run.returncode < 0 or summary is None or summary.group(1):
        problems.append("%s: the run did not end with its summary: exit %d, %r, %r" % (label, run.returncode, out, err))
    if err:
        problems.append("%s: the run reported: %r" % (label, err))
    found = set()
    for folder, _, names in os.walk(work):
        for name in names:
            if name.endswith(".mp3"):
                with open(os.path.join(folder, name), "rb") as source:
                    found.update(MARKER.findall(source.read()))
    for name in os.listdir(links):
        if sum(1 for path in paths if os.path.samefile(path, os.path.join(links, name))) != 1:
            problems.append("%s: a linked file lost its second name: %s" % (label, name))
    if safety.temporary_files(work):
        problems.append("%s: temporary files left: %s" % (label, safety.temporary_files(work)))
    return made, made - len(found), int(summary.group(2)) if summary else 0


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    plumora = os.path.abspath(sys.argv[1])
    work = safety.work_folder("plumora-append-")
    problems = []
    openers_seen = os.environ.get("PLUMORA_OPENERS_UNSEEN") != "1"
    total_made = total_lost = total_rewritten = 0
    started = time.time()
    try:
        waiting = calibrate(plumora, work)
        pause = APPENDERS * waiting / FILE_COUNT  # each file appended to about once in that time
        for round_number in range(ROUNDS):
            made, lost, rewritten = run_with_appends(plumora, work, round_number, pause, problems)
            print("round %d: appends made %d, appends lost %d, files rewritten %d" % (round_number + 1, made, lost, rewritten))
            total_made += made
            total_lost += lost
            total_rewritten += rewritten
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("appends made during the runs: %d, appends lost: %d (%d runs over %d files, %d of them also named outside "
          "the tree; %d rewritten; a file waits about %.1f ms for its replace; %.1f s)"
          % (total_made, total_lost, ROUNDS, FILE_COUNT, FILE_COUNT // LINKED_EVERY, total_rewritten, waiting * 1000,
             time.time() - started))
    allowed = 0 if openers_seen else total_made // 10000
    if total_lost > allowed:
        problems.append("%d appends lost (%d allowed)" % (total_lost, allowed))
    if total_made < 1000:
        problems.append("only %d appends were made during the runs: too few to show anything" % total_made)
    if total_rewritten < REWRITTEN_AT_LEAST:
        problems.append("only %d files were rewritten while the appends went on: too few to show anything"
                        % total_rewritten)
    kept = "every append made during the runs is in its file" if openers_seen else \
        "every append made during the runs is in its file, but %d of %d" % (total_lost, total_made)
    return safety.verdict(problems, kept)


if __name__ == "__main__":
    sys.exit(main())
