#!/usr/bin/env python3
"""Runs `plumora --output --copy-others` into a folder whose file system takes
names that differ only in case for one name, as a USB stick's does: ext4
with casefold on a loop device (a folder marked +F), where the kernel has
it, and exFAT through exfat-fuse on a loop device, where that is installed.

Usage: case_folding_test.py PATH-TO-PLUMORA

The source tree, on a file system that tells the names apart, holds two
pairs of such names: Album/Song.mp3 and Album/song.mp3, and Cover.jpg and
cover.jpg, beside one file of a name of its own. Of each pair the file the
walk meets first is written; the second is a write failure that names the
file and gives the reason, and overwrites nothing. The run goes to its end
with exit status 3 (files failed). A second run into the same output
replaces what the first wrote, and fails the second of each pair again.

Needs root, to make and mount the file systems; without it, or when neither
can be mounted, the test says why and is skipped (exit 77).
"""

import os
import shutil
import subprocess
import sys
import tempfile

from testkit.mp3bytes import summary
from testkit.safety_support import expected_results, song
from testkit.volumes import LoopVolume

REASON = "この実行の別のファイルが同じ名前です"
FILES = {
    os.path.join("Album", "Song.mp3"): song("messy", 21, 7000),
    os.path.join("Album", "song.mp3"): song("tagged", 22, 6000),
    "Cover.jpg": b"\xff\xd8front cover\xff\xd9",
    "cover.jpg": b"\xff\xd8back cover, longer\xff\xd9",
    "other.mp3": song("tagged", 23, 5000),
}
PAIRS = [(os.path.join("Album", "Song.mp3"), os.path.join("Album", "song.mp3")), ("Cover.jpg", "cover.jpg")]


def skip(reason):
    print("case_folding: skipped: " + reason)
    sys.exit(77)


def quiet(command):
    return subprocess.run(command, capture_output=True, text=True)


def make_casefold_ext4(base):
    """An ext4 with casefold, its folder Out marked +F; or the reason there is none."""
    if not os.path.exists("/sys/fs/ext4/features/casefold"):
        return None, "this kernel's ext4 has no casefold"
    if not shutil.which("mkfs.ext4") or not shutil.which("chattr"):
        return None, "no mkfs.ext4 or chattr"
    volume = LoopVolume(base, "ext4", 64 << 20)
    problem = volume.set_up(["mkfs.ext4", "-q", "-F", "-O", "casefold"]) or casefold_folder(volume)
    return finish_volume(volume, problem)


def make_exfat(base):
    """An exFAT mounted through exfat-fuse; or the reason there is none."""
    if not shutil.which("mkfs.exfat") or not shutil.which("mount.exfat-fuse"):
        return None, "no mkfs.exfat or mount.exfat-fuse (packages exfatprogs, exfat-fuse)"
    if not os.path.exists("/dev/fuse"):
        return None, "no /dev/fuse"
    volume = LoopVolume(base, "exfat", 32 << 20)
    volume.out = volume.mount
    return finish_volume(volume, volume.set_up(["mkfs.exfat"], ["mount.exfat-fuse"]))


def run_step(command, what):
    done = quiet(command)
    return None if done.returncode == 0 else "%s failed: %s" % (what, (done.stderr or done.stdout).strip())


def casefold_folder(volume):
    volume.out = os.path.join(volume.mount, "Out")
    os.mkdir(volume.out)
    return run_step(["chattr", "+F", volume.out], "chattr +F")


def finish_volume(volume, problem):
    """Answers (volume, None) when it was set up (problem None) and folds
    names; else (None, the reason), the volume undone."""
    if problem:
        volume.close()
        return None, problem
    # The file system must take the names for one, or the test shows nothing.
    probe = os.path.join(volume.out, "Probe")
    with open(probe, "wb"):
        pass
    folds = os.path.exists(os.path.join(volume.out, "probe"))
    os.remove(probe)
    if not folds:
        volume.close()
        return None, "the file system tells names apart by case"
    return volume, None


def write_tree(root, files):
    for relative, content in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)


def check_volume(plumora, kind, source, out, check):
    """Two runs into out; answers nothing, reports through check."""
    music = os.path.join(source, "Music")
    results = expected_results(plumora, {name: content for name, content in FILES.items()})
    # The walk meets each folder's entries in the order of their names (the
    # collation of C.UTF-8, the order of the code points).
    firsts = []
    for pair in PAIRS:
        order = sorted(os.listdir(os.path.join(music, os.path.dirname(pair[0]))))
        names = [os.path.basename(name) for name in pair]
        firsts.append(pair[0] if order.index(names[0]) < order.index(names[1]) else pair[1])
    env = dict(os.environ, LC_ALL="C.UTF-8")
    for attempt in ("first run", "second run"):
        what = "%s, %s" % (kind, attempt)
        run = subprocess.run([plumora, "-q", "--copy-others", "--output", out, music], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, env=env, timeout=120)
        check("%s: exit status 3, not %d" % (what, run.returncode), run.returncode == 3)
        # Rewritten: the first MP3 of the pair and other.mp3; the cover is copied.
        check("%s: the summary of a run to its end, not %r" % (what, run.stdout), run.stdout == summary(2, 3, 5))
        for pair, first in zip(PAIRS, firsts):
            second = pair[1] if first == pair[0] else pair[0]
            message = "Plumora: %s: 書き込みに失敗しました（元: %s）: %s\n" % (os.path.join(out, "Music", second),
                                                                        os.path.join(music, second), REASON)
            check("%s: no failure with its reason for %s in %r" % (what, second, run.stderr), message in run.stderr)
            want = results[first] if results[first] is not None else FILES[first]
            written = os.path.join(out, "Music", first)
            with open(written, "rb") as f:
                check("%s: %s is not the result of %s" % (what, written, first), f.read() == want)
        check("%s: stray messages in %r" % (what, run.stderr), run.stderr.count("Plumora: ") == 2)
        listed = sorted(os.path.relpath(os.path.join(folder, name), os.path.join(out, "Music"))
                        for folder, _, names in os.walk(os.path.join(out, "Music")) for name in names)
        check("%s: 3 files in the output, not %r" % (what, listed), len(listed) == 3)
    for relative, content in FILES.items():
        with open(os.path.join(music, relative), "rb") as f:
            check("%s: source %s changed" % (kind, relative), f.read() == content)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: case_folding_test.py PATH-TO-PLUMORA")
    plumora = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        skip("making and mounting file systems needs root")
    failures = []

    def check(what, condition):
        if not condition:
            failures.append(what)

    ran = []
    reasons = []
    with tempfile.TemporaryDirectory(prefix="plumora-case-") as base:
        source = os.path.join(base, "source")
        write_tree(os.path.join(source, "Music"), FILES)
        for kind, make in (("ext4 casefold", make_casefold_ext4), ("exFAT", make_exfat)):
            volume, reason = make(base)
            if not volume:
                reasons.append("%s: %s" % (kind, reason))
                print("case_folding: %s not run: %s" % (kind, reason))
                continue
            try:
                check_volume(plumora, kind, source, volume.out, check)
                ran.append(kind)
            finally:
                volume.close()
    if not ran:
        skip("; ".join(reasons))
    for failure in failures:
        print("FAIL " + failure)
    print("case_folding: %s: %d checks failed" % (", ".join(ran), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
