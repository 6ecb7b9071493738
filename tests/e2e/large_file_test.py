#!/usr/bin/env python3
"""End-to-end test of `plumora` on a file of 1 GB: its audio is copied in
pieces, never held whole.

Usage: large_file_test.py PATH-TO-PLUMORA [unittest options]

The file is sparse (truncate), with real tags and frames at its head and its
tail. It is slimmed in place and into an output folder; the result must be
the result of the same head and tail around a short middle, longer by what
the file is, and the run's peak memory (the child's maximum resident set, as
GNU time reports it) at most 16 MiB and twice the tag.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from testkit import safety_support as safety  # noqa: E402
from testkit.mp3bytes import ape_items, ape_tag, audio, frame23, id3v1, id3v2_tag, text23  # noqa: E402

PLUMORA = None  # set from the command line
TIME = "/usr/bin/time"  # GNU time (the package time)
SIZE = 1000 * 1000 * 1000
MIB = 1 << 20


def picture_frame(length):
    """An APIC frame of a JPEG picture of about length bytes."""
    return frame23(b"APIC", b"\x00image/jpeg\x00\x03\x00" + b"\xff\xd8" + bytes(range(1, 251)) * (length // 250))


def make_file(path, size, head, tail):
    """Writes head, a hole, and tail: a file of size bytes."""
    with open(path, "wb") as out:
        out.write(head)
        out.truncate(size - len(tail))
        out.seek(size - len(tail))
        out.write(tail)


def timed_run(arguments):
    """Runs plumora under GNU time, whose own small image is all that its
    child's peak counts besides plumora's (a child of this interpreter would
    count the interpreter's); answers (exit code, stdout, stderr, peak RSS
    in KiB, seconds)."""
    report = os.path.join(tempfile.gettempdir(), f"plumora-large-peak-{os.getpid()}")
    start = time.monotonic()
    done = subprocess.run([TIME, "-f", "%M", "-o", report, PLUMORA] + arguments, stdin=subprocess.DEVNULL,
                          capture_output=True, env=safety.environment())
    seconds = time.monotonic() - start
    with open(report) as handle:
        peak = int(handle.read().split()[-1])
    os.unlink(report)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace"), peak, seconds


def expect_zeros(test, handle, start, end):
    handle.seek(start)
    at = start
    while at < end:
        chunk = handle.read(min(8 * MIB, end - at))
        test.assertEqual(len(chunk), chunk.count(0), f"not the hole's zeros near {at}")
        at += len(chunk)


class LargeFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="plumora-large-")
        cls.tag = id3v2_tag(3, [text23(b"TIT2", 0, "Long mix"), text23(b"TPE1", 0, "Someone"),
                                picture_frame(MIB), text23(b"TXXX", 0, "dropped")], padding=4096)
        cls.head = cls.tag + audio(2 * MIB)
        cls.tail = audio(300000, seed=5) + ape_tag(ape_items([(b"Title", b"x" * 2000)]), 1) + id3v1(title=b"Old")
        # The same head and tail around a short middle, rewritten: what the
        # large file's result must be, the middle aside.
        small = os.path.join(cls.root, "small", "a.mp3")
        os.makedirs(os.path.dirname(small))
        cls.short_middle = 4 * MIB
        make_file(small, len(cls.head) + cls.short_middle + len(cls.tail), cls.head, cls.tail)
        code, _, err = safety.run(PLUMORA, ["--in-place", os.path.dirname(small)])
        assert code == 0, err
        with open(small, "rb") as handle:
            cls.small_result = handle.read()
        cls.limit_kib = (16 * MIB + 2 * len(cls.tag)) // 1024

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def check_result(self, path):
        """The result at path is the short one, its middle longer by the difference."""
        longer = SIZE - (len(self.head) + self.short_middle + len(self.tail))
        self.assertEqual(len(self.small_result) + longer, os.path.getsize(path))
        # Both ends reach well into the hole's zeros, which the rest of the middle is.
        front = self.small_result[:self.short_middle // 2 + len(self.tag)]
        back = self.small_result[-(self.short_middle // 2 + len(self.tail)):]
        with open(path, "rb") as handle:
            self.assertEqual(front, handle.read(len(front)))
            handle.seek(-len(back), os.SEEK_END)
            self.assertEqual(back, handle.read())
            expect_zeros(self, handle, len(front), os.path.getsize(path) - len(back))

    def test_in_place_and_into_an_output_folder(self):
        for in_place in (True, False):
            with self.subTest(in_place=in_place):
                tree = os.path.join(self.root, "Music")
                output = os.path.join(self.root, "out")
                shutil.rmtree(tree, ignore_errors=True)
                shutil.rmtree(output, ignore_errors=True)
                os.makedirs(tree)
                os.makedirs(output)
                source = os.path.join(tree, "mix.mp3")
                make_file(source, SIZE, self.head, self.tail)
                arguments = (["--in-place"] if in_place else ["--output", output]) + [tree]
                code, out, err, peak, seconds = timed_run(arguments)
                self.assertEqual(0, code, err)
                counts = safety.summary_counts(out)
                self.assertIsNotNone(counts, out)
                self.assertEqual(1, counts[1], out)
                self.check_result(source if in_place else os.path.join(output, "Music", "mix.mp3"))
                copied = os.path.join(self.root, "copy")
                shutil.rmtree(copied, ignore_errors=True)
                start = time.monotonic()
                subprocess.run(["cp", "-r", tree, copied], check=True)
                cp_seconds = time.monotonic() - start
                mode = "in place" if in_place else "into an output folder"
                print(f"\n1 GB file {mode}: peak RSS {peak} KiB (limit {self.limit_kib} KiB), "
                      f"{seconds:.2f} s; cp -r {cp_seconds:.2f} s", file=sys.stderr)
                if safety.sanitized(PLUMORA):
                    # The sanitizer's runtime takes memory of its own: what
                    # shows is that the file is never held.
                    self.assertLess(peak, SIZE // 1024 // 16)
                else:
                    self.assertLessEqual(peak, self.limit_kib)
                shutil.rmtree(copied)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: large_file_test.py PATH-TO-PLUMORA [unittest options]")
    PLUMORA = os.path.abspath(sys.argv.pop(1))
    if not os.access(TIME, os.X_OK):
        print("skipped: no GNU time at " + TIME + " to measure the peak memory (the package time)")
        sys.exit(77)
    unittest.main()
