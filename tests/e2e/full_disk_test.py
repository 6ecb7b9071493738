#!/usr/bin/env python3
"""Runs `plumora` on a really full disk: a small tmpfs, mounted here, that
holds the tree and the output folder and is filled so that only 0 bytes, a few
KB or part of one file's size are free, or no inode is. In place and into an
output folder alike, the write that does not fit must fail cleanly: the
message names the file, the job stops with the cancelled summary, every source
is its original bytes or its complete result, every output file is complete
and no temporary file is left. Once there is room again, a second run
finishes the job.

Needs root, to mount; without it, or when the mount fails, the test says why
and is skipped (exit 77).

Usage: full_disk_test.py PATH-TO-PLUMORA
"""

import errno
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from testkit import safety_support as safety  # noqa: E402

SKIPPED = 77
PAGE = 4096
FILE_SYSTEM_SIZE = 4 * 1024 * 1024

FILES = {
    "Album/01 tagged.mp3": safety.song("tagged", 1, 600000),
    "Album/02 messy.mp3": safety.song("messy", 2, 300000),
    "Album/03 grows.mp3": safety.song("grows", 3, 200000),
    "Album/04 clean.mp3": safety.song("clean", 4, 150000),
    "Album/CD2/05 tagged.mp3": safety.song("tagged", 5, 20000),
    "Album/CD2/06 messy.mp3": safety.song("messy", 6, 12000),
    "Album/notes.txt": b"liner notes\n" * 100,
    "07 untagged.mp3": safety.song("untagged", 7, 30000),
}


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(SKIPPED)


def free_bytes(path):
    status = os.statvfs(path)
    return status.f_bavail * status.f_frsize


def free_inodes(path):
    return os.statvfs(path).f_favail


def fill(mount, leave_bytes):
    """Fills the file system up, then gives back leave_bytes (in whole pages)."""
    filler = os.path.join(mount, "filler")
    with open(filler, "wb", buffering=0) as out:
        for chunk in (bytes(65536), bytes(PAGE)):
            try:
                while True:
                    out.write(chunk)
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
    if leave_bytes:
        size = os.path.getsize(filler)
        os.truncate(filler, max(0, size - (leave_bytes + PAGE - 1) // PAGE * PAGE))


def use_all_inodes(mount):
    folder = os.path.join(mount, "inodes")
    os.mkdir(folder)
    number = 0
    try:
        while True:
            open(os.path.join(folder, str(number)), "wb").close()
            number += 1
    except OSError as error:
        if error.errno != errno.ENOSPC:
            raise


def clear(mount):
    for name in os.listdir(mount):
        path = os.path.join(mount, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def run_case(plumora, mount, expected, in_place, room):
    """One run on the full file system and the run after it. room is the free
    bytes to leave, or None for no free inode. Answers the problems found and
    a line that tells what happened."""
    clear(mount)
    tree, output = os.path.join(mount, "Music"), os.path.join(mount, "Out")
    safety.write_tree(tree, FILES)
    arguments = ["--in-place"] if in_place else ["--output", output]
    if not in_place:
        os.mkdir(output)
    if room is None:
        fill(mount, 64 * 1024)
        use_all_inodes(mount)
    else:
        fill(mount, room)
    space = "no inode free" if room is None else "%d bytes free" % free_bytes(mount)
    label = "%s, %s" % ("in place" if in_place else "to output", space)
    output_tree = None if in_place else os.path.join(output, "Music")

    problems = []
    code, out, err = safety.run(plumora, arguments + [tree], timeout=120)
    counts = safety.summary_counts(out)
    # The message names the file that could not be written, its source when
    # that is another, and ends with the system's reason, on one line.
    def message(relative):
        source = os.path.join(tree, relative)
        if in_place:
            return re.escape("Plumora: " + source + ": 書き込みに失敗しました: ")
        return re.escape("Plumora: " + os.path.join(output_tree, relative) + ": 書き込みに失敗しました（元: " + source +
                         "）: ")
    named = [relative for relative in FILES if re.fullmatch(message(relative) + r"[^\n]+\n", err)]
    if code != 3:  # a file failed
        problems.append("exit code %d" % code)
    if counts is None or not counts[0]:
        problems.append("not the cancelled summary: %r" % out)
    if len(named) != 1:
        problems.append("not one write-failure message naming a file of the tree: %r" % err)
    problems += safety.losses(FILES, expected, tree, output_tree)
    if counts is not None and counts[1] != safety.rewritten_now(FILES, expected, tree, output_tree):
        problems.append("the summary counts %d rewritten, the tree shows %d"
                        % (counts[1], safety.rewritten_now(FILES, expected, tree, output_tree)))
    if named:
        failed = named[0]
        if in_place and safety.snapshot(tree).get(failed) != FILES[failed]:
            problems.append("the file of the message changed: " + failed)
        if output_tree and os.path.exists(os.path.join(output_tree, failed)):
            problems.append("the file of the message has an output file: " + failed)
    first = "%s: %s, %s" % (label, "message for " + named[0] if named else "no message", out.strip().replace("\n\n", " "))

    # With room again, a second run finishes the job.
    for name in ("filler", "inodes"):
        path = os.path.join(mount, name)
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.unlink(path)
    code, out, err = safety.run(plumora, arguments + [tree], timeout=120)
    counts = safety.summary_counts(out)
    if code != 0 or err or counts is None or counts[0]:
        problems.append("the run with room again: exit %d, %r, %r" % (code, out, err))
    problems += safety.losses(FILES, expected, tree, output_tree)
    now = safety.snapshot(tree)
    written = safety.snapshot(output_tree) if output_tree and os.path.isdir(output_tree) else {}
    for relative, original in FILES.items():
        result = expected[relative]
        if in_place and now.get(relative) != (original if result is None else result):
            problems.append("not finished by the run with room again: " + relative)
        if not in_place and result is not None and written.get(relative) != result:
            problems.append("no output after the run with room again: " + relative)
    return ["%s: %s" % (label, problem) for problem in problems], first


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    plumora = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        skip("mounting a tmpfs needs root")

    base = tempfile.mkdtemp(prefix="plumora-full-disk-")
    mount = os.path.join(base, "fs")
    os.mkdir(mount)
    mounted = False

    def stop(signal_number, _):
        raise SystemExit(128 + signal_number)

    for signal_number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signal_number, stop)
    try:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,nr_inodes=4096,mode=0755" % FILE_SYSTEM_SIZE,
                               "tmpfs", mount], capture_output=True, text=True)
        if done.returncode != 0:
            skip("cannot mount a tmpfs: " + (done.stderr.strip() or "exit %d" % done.returncode))
        mounted = True
        expected = safety.expected_results(plumora, FILES)
        largest = max(len(result) for result in expected.values() if result is not None)
        problems = []
        cases = 0
        for in_place in (True, False):
            for room in (0, 3 * PAGE, largest // 2, None):
                found, line = run_case(plumora, mount, expected, in_place, room)
                print(("FAIL " if found else "ok   ") + line)
                problems += found
                cases += 1
    finally:
        if mounted and subprocess.run(["umount", mount]).returncode != 0:
            subprocess.run(["umount", "-l", mount])
        shutil.rmtree(base, ignore_errors=True)

    for problem in problems:
        print("FAIL: " + problem)
    if problems:
        print("FAILED: %d problems in %d full-disk cases" % (len(problems), cases))
        return 1
    print("OK: %d full-disk cases, nothing lost, no temporary file left" % cases)
    return 0


if __name__ == "__main__":
    sys.exit(main())
