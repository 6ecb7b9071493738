#!/usr/bin/env python3
"""A crash right after `plumora --output` ends: the file system is shut down
at once (`xfs_io -x -c "shutdown -f"`, which drops everything not yet on the
disk, as a power cut does), then mounted again. Every output file must be
its old self or the complete new one, never empty or cut short: on XFS and
on ext4, both into a fresh output folder and over the complete output of an
earlier run.

Usage: crash_test.py PATH-TO-PLUMORA

Needs root, loop devices, xfsprogs (mkfs.xfs, xfs_io) and e2fsprogs; without
them the test says why and is skipped (exit 77).
"""

import os
import shutil
import subprocess
import sys
import tempfile

from testkit.mp3bytes import audio_frames, id3v1, id3v2_tag, text23
from testkit.volumes import LoopVolume

FILE_COUNT = 40
FOLDERS = 4


def skip(reason):
    print("crash: skipped: " + reason)
    sys.exit(77)


def song(number, title):
    frames = [text23(b"TIT2", 0, "%s %d" % (title, number)), text23(b"TXXX", 0, "junk\0%d" % number)]
    return id3v2_tag(3, frames) + audio_frames(40 + number % 7, seed=number) + id3v1(b"old") + id3v1(b"new")


def write_library(root, title):
    for number in range(FILE_COUNT):
        path = os.path.join(root, "disc%d" % (number % FOLDERS), "%02d song.mp3" % number)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(song(number, title))


def tree_of(root):
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


def run(plumora, *arguments):
    return subprocess.run([plumora, "-q"] + list(arguments), stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, env=dict(os.environ, LC_ALL="C.UTF-8"), timeout=120)


def make_volume(base, kind):
    """An XFS or ext4 on a loop device, mounted at base/kind; skips the test
    when there can be none."""
    volume = LoopVolume(base, kind, 320 << 20)
    problem = volume.set_up(["mkfs.xfs", "-q"] if kind == "xfs" else ["mkfs.ext4", "-q", "-F"])
    if problem:
        skip(problem)
    volume.kind = kind
    return volume


def crash_and_remount(volume):
    """Shuts the file system down as a crash would, then mounts it again."""
    subprocess.run(["xfs_io", "-x", "-c", "shutdown -f", volume.mount], check=True)
    if not volume.unmount():
        raise RuntimeError("%s cannot be unmounted after the crash" % volume.kind)
    problem = volume.remount()
    if problem:
        volume.close()
        skip(problem)


def check_case(plumora, base, volume, failures):
    """Into a fresh output folder, then over that output with other results."""
    results = {}
    for title in ("first", "second"):
        source = os.path.join(base, "source-" + title, "Album")
        write_library(source, title)
        reference = os.path.join(base, "reference-" + title)
        done = run(plumora, "--output", reference, source)
        if done.returncode != 0:
            failures.append("reference run: exit %d %s" % (done.returncode, done.stderr))
            return
        results[title] = tree_of(os.path.join(reference, "Album"))
    out = os.path.join(volume.mount, "Out")
    os.mkdir(out)
    subprocess.run(["sync"])
    for step, title in enumerate(("first", "second")):
        source = os.path.join(base, "source-" + title, "Album")
        # The library's folder name is the same for both runs, so the second
        # writes over the first's output.
        named = os.path.join(base, "Album")
        shutil.rmtree(named, ignore_errors=True)
        shutil.copytree(source, named)
        done = run(plumora, "--output", out, named)
        if done.returncode != 0:
            failures.append("%s: run %s: exit %d %s" % (volume.kind, title, done.returncode, done.stderr))
            return
        crash_and_remount(volume)
        written = tree_of(os.path.join(volume.mount, "Out", "Album"))
        allowed = [results[title]] if step == 0 else [results["first"], results["second"]]
        missing = broken = 0
        for relative in results[title]:
            got = written.get(relative)
            if got is None:
                missing += 1
                if step == 1:
                    failures.append("%s, over an earlier output: %s is gone" % (volume.kind, relative))
                continue
            if not any(got == tree.get(relative) for tree in allowed):
                broken += 1
                failures.append("%s, %s: %s is neither old nor complete (%d bytes)" %
                                (volume.kind, "fresh" if step == 0 else "over an earlier output", relative,
                                 len(got)))
        print("crash: %s, %s: of %d output files, %d old or complete, %d missing, %d broken after the crash" %
              (volume.kind, "fresh output" if step == 0 else "over an earlier output", len(results[title]),
               len(results[title]) - missing - broken, missing, broken))
        subprocess.run(["sync"])


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: crash_test.py PATH-TO-PLUMORA")
    plumora = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        skip("loop devices and mounts need root")
    for tool in ("mkfs.xfs", "xfs_io", "mkfs.ext4", "losetup"):
        if not shutil.which(tool):
            skip(tool + " is not installed")
    failures = []
    for kind in ("xfs", "ext4"):
        with tempfile.TemporaryDirectory(prefix="plumora-crash-") as base:
            volume = make_volume(base, kind)
            try:
                check_case(plumora, base, volume, failures)
            finally:
                volume.close()
    for failure in failures:
        print("FAIL " + failure)
    print("crash: %d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
