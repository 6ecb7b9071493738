#!/usr/bin/env python3
"""Runs `plumora` on a file system mounted read-only: a small tmpfs, mounted
here and remounted read-only once the album is on it.

Usage: read_only_volume_test.py PATH-TO-PLUMORA

In place, every later write would fail too: the first file stops the run
with the system's reason, the cancelled summary and exit status 3, and no
file changes. Into an output folder elsewhere the sources are only read, and
opened for reading only: every file is slimmed into the copy, the run goes
to its end and the sources stay as they were. A read-only file on a
writable file system is another matter, left alone as read-only in place
(tests/e2e/refusal_test.py).

Needs root, to mount; without it, or when the mount fails, the test says why
and is skipped (exit 77).
"""

import errno
import os
import subprocess
import sys
import tempfile

from testkit.mp3bytes import audio_frames, id3v1, summary
from testkit.safety_support import expected_results

MESSY = b"\x33" * 40 + audio_frames(5) + id3v1(b"old") + id3v1(b"new")


def skip(reason):
    print("read_only_volume: skipped: " + reason)
    sys.exit(77)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: read_only_volume_test.py PATH-TO-PLUMORA")
    plumora = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        skip("mounting a tmpfs needs root")
    with tempfile.TemporaryDirectory(prefix="plumora-rofs-") as base:
        mount = os.path.join(base, "fs")
        os.mkdir(mount)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", mount], capture_output=True, text=True)
        if done.returncode != 0:
            skip("cannot mount a tmpfs: " + (done.stderr.strip() or "exit %d" % done.returncode))
        try:
            return run_cases(plumora, base, mount)
        finally:
            if subprocess.run(["umount", mount]).returncode != 0:
                subprocess.run(["umount", "-l", mount])


def run_cases(plumora, base, mount):
    album = os.path.join(mount, "Album")
    os.makedirs(album)
    names = ["01 one.mp3", "02 two.mp3", "03 three.mp3"]
    for name in names:
        with open(os.path.join(album, name), "wb") as f:
            f.write(MESSY)
    if subprocess.run(["mount", "-o", "remount,ro", mount]).returncode != 0:
        skip("cannot remount the tmpfs read-only")
    env = dict(os.environ, LC_ALL="C.UTF-8")
    failures = []

    def check(what, condition):
        if not condition:
            failures.append(what)

    run = subprocess.run([plumora, "--in-place", album], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         env=env, timeout=60)
    check("in place: exit status 3, not %d" % run.returncode, run.returncode == 3)
    check("in place: the cancelled summary, not %r" % run.stdout,
          run.stdout.startswith(summary(0, 1, 1, cancelled=True)))
    # The walk meets the files in the order of their names: the first it
    # meets is the one named, with the system's reason.
    reason = os.strerror(errno.EROFS)
    messages = ["Plumora: %s: 書き込みに失敗しました: %s\n" % (os.path.join(album, name), reason) for name in names]
    check("in place: one file and the system's reason, not %r" % run.stderr, run.stderr in messages)
    for name in names:
        with open(os.path.join(album, name), "rb") as f:
            check("in place: %s changed" % name, f.read() == MESSY)

    out = os.path.join(base, "Out")
    os.mkdir(out)
    run = subprocess.run([plumora, "-q", "--output", out, album], stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, env=env, timeout=60)
    check("output: exit status 0, not %d (%s)" % (run.returncode, run.stderr), run.returncode == 0)
    check("output: every file slimmed, not %r" % run.stdout, run.stdout == summary(3, 3, 3))
    want = expected_results(plumora, {name: MESSY for name in names})
    for name in names:
        check("output: %s has no result to compare with" % name, want[name] is not None)
        written = os.path.join(out, "Album", name)
        with open(written, "rb") as f:
            check("output: %s is not its result" % name, f.read() == want[name])
        with open(os.path.join(album, name), "rb") as f:
            check("output: source %s changed" % name, f.read() == MESSY)

    for failure in failures:
        print("FAIL " + failure)
    failed = {failure.split(":")[0] for failure in failures}
    print("read_only_volume: %d passed, %d failed" % (2 - len(failed), len(failed)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
