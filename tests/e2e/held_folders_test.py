#!/usr/bin/env python3
"""End-to-end tests of `plumora` on what holding folders open promises: trees
of any depth are walked and mirrored with a few dozen descriptors and memory
that grows with the depth, and once a file is read, every step of its write
is made relative to a folder held open, never by looking a path up again.

Usage: held_folders_test.py PATH-TO-PLUMORA [unittest options]
"""

import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

from testkit.mp3bytes import audio_frames, id3v1  # noqa: E402

PLUMORA = None  # set from the command line
STRACE = shutil.which("strace")

MESSY = b"\x33" * 40 + audio_frames(5) + id3v1(b"old") + id3v1(b"deep")
SLIM = audio_frames(5) + id3v1(b"deep")
DESCRIPTORS = 64  # the descriptor limit the deep runs get
# The calls that take a path, as strace names them.
PATH_CALLS = {"open", "openat", "openat2", "stat", "lstat", "newfstatat", "statx", "access", "faccessat",
              "faccessat2", "readlink", "readlinkat", "mkdir", "mkdirat", "unlink", "unlinkat", "rmdir", "rename",
              "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat", "chmod", "fchmodat", "chown",
              "fchownat", "utimensat", "truncate", "setxattr", "lsetxattr", "getxattr", "lgetxattr", "listxattr",
              "llistxattr", "removexattr", "lremovexattr", "creat", "mknodat"}


def make_chain(root, levels, data):
    """A chain of `levels` folders named "d" below root, and a file at its
    bottom; made relative to the folder above, as no path reaches so far."""
    os.makedirs(root)
    fd = os.open(root, os.O_RDONLY)
    for _ in range(levels):
        os.mkdir("d", dir_fd=fd)
        below = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = below
    with open(os.open("deep.mp3", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
        f.write(data)
    os.close(fd)


def bottom_of_chain(root, levels, name):
    """The bytes of the file `name` at the bottom of a chain; None when it is
    not there."""
    fd = os.open(root, os.O_RDONLY)
    try:
        for _ in range(levels):
            below = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = below
        with open(os.open(name, os.O_RDONLY, dir_fd=fd), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None
    finally:
        os.close(fd)


def limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTORS, DESCRIPTORS))


class HeldFoldersTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="plumora-held-")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.root], check=True)  # deeper than shutil.rmtree recurses

    def run_plumora(self, *arguments, **options):
        # A sanitized build keeps what is freed for a while: not here, where
        # the memory a run keeps is measured.
        env = dict(os.environ, LC_ALL="C.UTF-8",
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0:detect_leaks=0")
        return subprocess.run([PLUMORA, *arguments], stdin=subprocess.DEVNULL, capture_output=True, timeout=300,
                              cwd=self.root, env=env, **options)

    def test_trees_of_any_depth_in_place_and_into_an_output_folder(self):
        peak = {}
        for levels in (100, 20000, 50000):
            for mode in ("in place", "output"):
                with self.subTest(levels=levels, mode=mode):
                    tree = os.path.join(self.root, f"{mode[:2]}{levels}")
                    make_chain(tree, levels, MESSY)
                    out = tree + "-out"
                    arguments = ["--in-place", tree] if mode == "in place" else ["--output", out, tree]
                    if mode == "output":
                        os.mkdir(out)
                    done = self.run_plumora("-q", *arguments, preexec_fn=limit_descriptors)
                    self.assertEqual(done.returncode, 0, done.stderr.decode())
                    self.assertEqual(done.stdout.decode(), "処理ファイル 1 / MP3ファイル 1 / 総ファイル 1\u3000\n")
                    result_root = tree if mode == "in place" else os.path.join(out, os.path.basename(tree))
                    self.assertEqual(bottom_of_chain(result_root, levels, "deep.mp3"), SLIM)
                    if mode == "output":
                        self.assertEqual(bottom_of_chain(tree, levels, "deep.mp3"), MESSY)
            peak[levels] = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss  # the largest run so far, KiB
        # Memory that grows with the depth, a path and a record a level (a few
        # MiB for 50,000 levels), not with its square (gigabytes): measured
        # against the shallow tree, so that a sanitizer's own share cancels.
        self.assertLess(peak[50000] - peak[100], 64 * 1024, peak)

    @unittest.skipIf(STRACE is None, "strace is not installed")
    def test_no_path_is_looked_up_between_the_read_and_the_write(self):
        album = os.path.join(self.root, "Music", "Album")
        os.makedirs(os.path.join(album, "CD1"))
        os.mkdir(os.path.join(self.root, "Out"))
        for mode, arguments in (("in place", ["--in-place", album]), ("output", ["--output", "Out", album])):
            with self.subTest(mode):
                for name in ("01 one.mp3", os.path.join("CD1", "02 two.mp3")):
                    with open(os.path.join(album, name), "wb") as f:
                        f.write(MESSY)
                trace = os.path.join(self.root, f"trace-{mode[:2]}.txt")
                # LeakSanitizer cannot run under ptrace; a sanitized build leaves it out here.
                env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
                done = subprocess.run([STRACE, "-f", "-e", "trace=%file,%desc", "-o", trace, PLUMORA, "-q",
                                       *arguments], stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                                      cwd=self.root, env=env)
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                with open(trace, encoding="utf-8", errors="replace") as f:
                    lines = f.read().splitlines()
                # From each file's read to the call that gives the result its
                # name (a rename over the source, a link of a new file), no
                # call takes a path with a separator; the process's own files
                # of the system (its mounts, read to climb out of a bind
                # mount, its umask) name none of the user's folders.
                windows = 0
                reading = False
                for line in lines:
                    if re.search(r'pread64(\(\d+, |.*resumed>)"33333333', line):  # strace splits calls of threads
                        reading = True
                        windows += 1
                    elif reading and (re.search(r"\brenameat2?\(", line) or
                                      (re.search(r"\blinkat\(", line) and ".~plumora-" not in line)):
                        reading = False
                    call = re.match(r"\d+\s+(\w+)\(", line)
                    if reading and call and call.group(1) in PATH_CALLS and '"/proc/self/' not in line:
                        self.assertIsNone(re.search(r'"[^"]*/[^"]*"', line), line)
                self.assertEqual(windows, 2, "a read of each file")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: held_folders_test.py PATH-TO-PLUMORA [unittest options]")
    PLUMORA = os.path.abspath(sys.argv.pop(1))
    unittest.main()
