#!/usr/bin/env python3
"""Runs under the limits a user or a service manager sets: few descriptors
(ulimit -n), little address space (ulimit -v), and files too large to be
read whole.

Usage: limits_test.py PATH-TO-PLUMORA [unittest options]

- From 16 descriptors up a run completes, in place and into an output folder,
  over a tree deeper than the folders it holds and with files of two names.
- A run that meets the memory failure leaves no temporary file behind, and
  every file is its original bytes or its complete result.
- A file of 4.5 GB (sparse, without tags) is read in parts and left alone
  for its lack of tags; one whose ID3v2 tag is larger than the address space
  the run may take is left alone as too large; the walk goes on past both.
"""

import os
import resource
import shutil
import subprocess
import sys
import unittest

from testkit import safety_support as safety  # noqa: E402
from testkit.mp3bytes import id3v2_header  # noqa: E402

PLUMORA = None  # set from the command line


def sanitized():
    """A sanitizer build reserves far more address space than any limit
    here leaves it."""
    return safety.sanitized(PLUMORA)


def start_floor(empty):
    """The least address space, in KiB, in steps of 250, under which a run
    over the empty folder empty goes to its end: a build with a sanitizer's
    runtime needs more than a plain one."""
    for limit in range(4000, 200000, 250):
        run = subprocess.run([PLUMORA, "-q", "--in-place", empty], capture_output=True, stdin=subprocess.DEVNULL,
                             preexec_fn=limited(resource.RLIMIT_AS, limit << 10))
        if run.returncode == 0:
            return limit
    raise AssertionError("no run goes to its end under 200,000 KiB of address space")


def limited(resource_kind, value):
    def apply():
        hard = resource.getrlimit(resource_kind)[1]
        resource.setrlimit(resource_kind, (value, hard))
    return apply


def tree_files(count, large=0):
    """count small files in folders up to six deep, and large ones of 3 MB."""
    files = {}
    for number in range(count):
        depth = number % 7
        folder = os.path.join(*(["d%d" % (number % 4)] + ["deeper"] * depth))
        files[os.path.join(folder, "%03d.mp3" % number)] = safety.song(safety.KINDS[number % 3], number,
                                                                        3000 + number * 10)
    for number in range(large):
        files[os.path.join("large", "%d.mp3" % number)] = safety.song("tagged", 100 + number, 3 << 20)
    return files


class LimitsTest(unittest.TestCase):
    def setUp(self):
        self.work = safety.work_folder("plumora-limits-")
        self.tree = os.path.join(self.work, "Music")
        self.output = os.path.join(self.work, "Out")
        self.others = os.path.join(self.work, "others")  # where second names of files live

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def fresh(self, files, linked=()):
        for path in (self.tree, self.output, self.others):
            shutil.rmtree(path, ignore_errors=True)
        safety.write_tree(self.tree, files)
        os.makedirs(self.output)
        os.makedirs(self.others)
        for relative in linked:
            os.link(os.path.join(self.tree, relative), os.path.join(self.others, relative.replace(os.sep, "-")))

    def arguments(self, in_place):
        return (["--in-place"] if in_place else ["--output", self.output]) + [self.tree]

    def test_few_descriptors(self):
        files = tree_files(100)
        linked = sorted(files)[::10]  # written through themselves
        expected = safety.expected_results(PLUMORA, files)
        for limit in (16, 20, 32):
            for in_place in (True, False):
                with self.subTest(limit=limit, in_place=in_place):
                    self.fresh(files, linked)
                    code, out, err = safety.run(PLUMORA, self.arguments(in_place),
                                                preexec=limited(resource.RLIMIT_NOFILE, limit))
                    self.assertEqual((0, ""), (code, err), out)
                    counts = safety.summary_counts(out)
                    self.assertIsNotNone(counts, out)
                    self.assertFalse(counts[0], out)
                    self.assertEqual(len(files), counts[3])
                    output_root = None if in_place else os.path.join(self.output, "Music")
                    self.assertEqual([], safety.losses(files, expected, self.tree, output_root))
                    done = safety.snapshot(output_root or self.tree)
                    for relative, result in expected.items():
                        if result is not None:
                            self.assertEqual(result, done.get(relative), relative)

    def test_memory_failure_leaves_no_temporary_file(self):
        if sanitized():
            self.skipTest("a sanitizer build cannot run under a limit of its address space")
        files = tree_files(40, large=2)
        linked = sorted(files)[::8]
        expected = safety.expected_results(PLUMORA, files)
        stopped = completed = 0
        empty = os.path.join(self.output, "empty")
        os.makedirs(empty, exist_ok=True)
        floor = start_floor(empty)
        for limit in range(floor, floor + 20000, 100):  # KiB of address space
            with self.subTest(limit=limit):
                self.fresh(files, linked)
                code, out, err = safety.run(PLUMORA, ["--in-place", self.tree],
                                            preexec=limited(resource.RLIMIT_AS, limit << 10))
                self.assertIn(code, (0, 3), err)
                if code == 3:
                    self.assertIn("メモリ不足です", err)
                    stopped += 1
                else:
                    completed += 1
                self.assertEqual([], safety.temporary_files(self.tree))
                self.assertEqual([], safety.losses(files, expected, self.tree))
        self.assertTrue(stopped and completed, "the limits scanned show nothing: %d stopped, %d completed"
                        % (stopped, completed))

    def test_huge_files_and_tags_too_large_to_hold(self):
        files = tree_files(12)
        expected = safety.expected_results(PLUMORA, files)
        # (the large file's size, the size its ID3v2 tag claims or None, the
        # address space the run may take in KiB or None, the reason shown)
        cases = (("4.5 GB without tags", 4500000000, None, None, "タグなし"),
                 ("a tag larger than the address space", 100 << 20, (100 << 20) - 20, 60000, "大きすぎる"))
        for label, size, tag_size, space, reason in cases:
            if space and sanitized():
                continue  # see test_memory_failure_leaves_no_temporary_file
            for in_place in (True, False):
                with self.subTest(label, in_place=in_place):
                    self.fresh(files)
                    huge = os.path.join(self.tree, "d0", "huge.mp3")
                    with open(huge, "wb") as out:
                        if tag_size:
                            out.write(id3v2_header(3, tag_size))
                        out.truncate(size)  # sparse: no block is used past the header
                    blocks = os.stat(huge).st_blocks
                    preexec = limited(resource.RLIMIT_AS, space << 10) if space else None
                    code, out, err = safety.run(PLUMORA, ["-v"] + self.arguments(in_place), preexec=preexec)
                    self.assertEqual((0, ""), (code, err), out)
                    self.assertIn(huge + ": そのまま（%s）\n" % reason, out)
                    self.assertIn("%s 1" % reason, out)
                    self.assertEqual((size, blocks), (os.stat(huge).st_size, os.stat(huge).st_blocks))
                    output_root = None if in_place else os.path.join(self.output, "Music")
                    self.assertEqual([], safety.losses(files, expected, self.tree, output_root,
                                                       skip=(os.path.join("d0", "huge.mp3"),)))
                    done = safety.snapshot(output_root or self.tree, skip=(os.path.join("d0", "huge.mp3"),))
                    for relative, result in expected.items():
                        if result is not None:
                            self.assertEqual(result, done.get(relative), relative)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    PLUMORA = os.path.abspath(sys.argv.pop(1))
    unittest.main()
