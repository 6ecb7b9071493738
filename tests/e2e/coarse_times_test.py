#!/usr/bin/env python3
"""Another program edits a file in place, same size, right after `plumora`
opened it, on a file system whose times cannot show the change: exFAT
through exfat-fuse, which keeps times in whole seconds and refuses leases.
The edit must never be lost: every file ends with the edited title, either
as the rewritten result of the edited file or as the edited file left as it
now is.

The editor watches the folder with inotify and overwrites 7 bytes of a
file's title as soon as the run opens it, which is mostly after the run has
read it and before its result takes its place.

Usage: coarse_times_test.py PATH-TO-PLUMORA

Needs root, to make a loop device and mount it; without it, or without
exfat-fuse, the test says why and is skipped (exit 77).
"""

import ctypes
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

from testkit.mp3bytes import audio_frames, id3v1, id3v2_tag, text23
from testkit.volumes import LoopVolume

FILE_COUNT = 40
ORIGINAL = b"Original title"
EDITED = b"OEDITED! title"  # the same length: an edit in place
IN_OPEN = 0x20


def skip(reason):
    print("coarse_times: skipped: " + reason)
    sys.exit(77)


def song(number):
    frames = [text23(b"TIT2", 0, ORIGINAL.decode()), text23(b"TXXX", 0, "junk\0%d" % number)]
    return id3v2_tag(3, frames) + audio_frames(20, seed=number) + id3v1(b"old") + id3v1(b"new")


class Editor(threading.Thread):
    """Edits each file of the folder once, as soon as another program opens it."""

    def __init__(self, folder, names):
        super().__init__(daemon=True)
        self.folder = folder
        self.waiting = set(names)
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init()
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, folder.encode(), IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.edited = 0

    def run(self):
        while self.waiting:
            data = os.read(self.fd, 65536)
            at = 0
            while at + 16 <= len(data):
                _, _, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
                at += 16 + length
                if name in self.waiting:
                    self.waiting.discard(name)
                    self.edit(os.path.join(self.folder, name))

    def edit(self, path):
        with open(path, "r+b") as f:
            data = f.read()
            at = data.find(ORIGINAL)
            if at >= 0:
                f.seek(at)
                f.write(EDITED)
                self.edited += 1


def mount_exfat(base):
    """An exFAT on a loop device, mounted through FUSE at base/stick; skips the
    test when there can be none."""
    volume = LoopVolume(base, "stick", 64 << 20)
    problem = volume.set_up(["mkfs.exfat"], ["mount.exfat-fuse"])
    if problem:
        skip(problem)
    return volume


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: coarse_times_test.py PATH-TO-PLUMORA")
    plumora = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        skip("a loop device and a mount need root")
    if not shutil.which("mount.exfat-fuse") or not shutil.which("mkfs.exfat"):
        skip("exfat-fuse or exfatprogs is not installed")
    with tempfile.TemporaryDirectory(prefix="plumora-coarse-") as base:
        volume = mount_exfat(base)
        try:
            return run_case(plumora, volume.mount)
        finally:
            volume.close()


def run_case(plumora, mount):
    album = os.path.join(mount, "Album")
    os.mkdir(album)
    names = ["%02d song.mp3" % number for number in range(FILE_COUNT)]
    for number, name in enumerate(names):
        with open(os.path.join(album, name), "wb") as f:
            f.write(song(number))
    editor = Editor(album, names)
    editor.start()
    run = subprocess.run([plumora, "--in-place", "-v", album], stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, env=dict(os.environ, LC_ALL="C.UTF-8"), timeout=120)
    editor.join(timeout=10)
    failures = []
    if run.returncode != 0:
        failures.append("exit status %d: %s" % (run.returncode, run.stderr))
    lost = []
    for name in names:
        with open(os.path.join(album, name), "rb") as f:
            data = f.read()
        if EDITED not in data:
            lost.append(name)
    if lost:
        failures.append("the edit was lost in %d of %d files: %s" % (len(lost), len(names), ", ".join(lost)))
    left = run.stdout.count("実行中に他のプログラムが変更した")
    print("coarse_times: %d of %d files edited during the run, %d left as they now are, %d edits lost" %
          (editor.edited, len(names), left, len(lost)))
    for failure in failures:
        print("FAIL " + failure)
    print("coarse_times: %d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
