#!/usr/bin/env python3
"""Files and folders that `plumora` must refuse safely, as a whole run meets
them among ordinary files, in place and into an output folder:

- a sparse file named .mp3 of 4 GiB and more, without tags, is read in
  parts and left alone for its lack of tags; the walk goes on past it;
- a read-only file and a file another process holds locked (flock or a
  POSIX record lock) are left alone,
  counted, without a message, and the walk goes on; into an output folder a
  read-only file is only read, so it is slimmed into the copy, and stays as
  it was;
- a folder that cannot be listed is skipped and its siblings are walked (run
  as an unprivileged user when the test runs as root, for whom no folder is
  unlistable).

Usage: refusal_test.py PATH-TO-PLUMORA [unittest options]
"""

import fcntl
import os
import pwd
import shutil
import stat
import sys
import unittest

from testkit import safety_support as safety  # noqa: E402

PLUMORA = None  # set from the command line
SETPRIV = shutil.which("setpriv")

# The ordinary files around the refused one.
SIBLINGS = {
    "a tagged.mp3": safety.song("tagged", 11, 9000),
    "b messy.mp3": safety.song("messy", 12, 7000),
    "c grows.mp3": safety.song("grows", 13, 5000),
    "d clean.mp3": safety.song("clean", 14, 4000),
    "e notes.txt": b"notes\n",
}
_expected = {}


def expected():
    if not _expected:
        _expected.update(safety.expected_results(PLUMORA, SIBLINGS))
    return _expected


class RefusalTest(unittest.TestCase):
    def setUp(self):
        self.work = safety.work_folder("plumora-refusal-")
        self.tree = os.path.join(self.work, "Music")
        self.output = os.path.join(self.work, "Out")
        os.mkdir(self.output)

    def tearDown(self):
        for folder, dirs, _ in os.walk(self.work):
            for name in dirs:
                os.chmod(os.path.join(folder, name), 0o755)
        shutil.rmtree(self.work, ignore_errors=True)

    def arguments(self, in_place):
        return (["--in-place"] if in_place else ["--output", self.output]) + [self.tree]

    def output_tree(self, in_place):
        return None if in_place else os.path.join(self.output, "Music")

    def empty_tree_and_output(self):
        shutil.rmtree(self.tree, ignore_errors=True)
        shutil.rmtree(self.output)
        os.mkdir(self.output)

    def siblings_rewritten(self, in_place):
        """How many siblings a run counts as rewritten: in place, a file already
        slim is not."""
        results = expected()
        return sum(1 for name in SIBLINGS if results[name] is not None and
                   (not in_place or results[name] != SIBLINGS[name]))

    def assert_siblings_done(self, in_place, relative_folder=""):
        """Every sibling written below relative_folder is its complete result."""
        results = expected()
        now = safety.snapshot(os.path.join(self.output_tree(in_place) or self.tree, relative_folder))
        for name, original in SIBLINGS.items():
            want = results[name] if results[name] is not None or in_place else None
            if in_place and want is None:
                want = original
            self.assertEqual(want, now.get(name), name)

    def test_files_of_4_gib_and_more_are_read_in_parts(self):
        """No file is too large for its buffer any more: a huge one without tags
        is read in parts, left alone for its lack of tags, and the walk goes on."""
        for size_name, size in (("4 GiB", 4 << 30), ("4 GiB less 64 bytes", (4 << 30) - 64),
                                ("4.5 GB", 4500000000)):
            for in_place in (True, False):
                with self.subTest(size=size_name, in_place=in_place):
                    self.empty_tree_and_output()
                    safety.write_tree(self.tree, SIBLINGS)
                    huge = os.path.join(self.tree, "huge.mp3")
                    with open(huge, "wb") as out:
                        out.truncate(size)  # sparse: no block is used
                    before = os.stat(huge)
                    code, out, err = safety.run(PLUMORA, self.arguments(in_place))
                    self.assertEqual(0, code, err)
                    self.assertEqual("", err)
                    self.assertNotIn("大きすぎる", out)
                    self.assertIn("タグなし 1", out.splitlines()[1])
                    counts = safety.summary_counts(out)
                    self.assertIsNotNone(counts, out)
                    self.assertFalse(counts[0], "the cancelled summary: " + out)
                    # Every entry was met, the ones after the huge file too.
                    self.assertEqual(len(os.listdir(self.tree)), counts[3])
                    self.assertEqual(self.siblings_rewritten(in_place), counts[1])
                    after = os.stat(huge)
                    self.assertEqual((before.st_size, before.st_mtime_ns, before.st_blocks),
                                     (after.st_size, after.st_mtime_ns, after.st_blocks))
                    self.assert_siblings_done(in_place)
                    self.assertFalse(os.path.exists(os.path.join(self.output, "Music", "huge.mp3")))

    def test_read_only_and_locked_files_are_left_alone(self):
        for kind in ("read-only", "locked", "record-locked"):
            for in_place in (True, False):
                with self.subTest(kind=kind, in_place=in_place):
                    self.empty_tree_and_output()
                    safety.write_tree(self.tree, SIBLINGS)
                    refused = os.path.join(self.tree, "refused.mp3")
                    content = safety.song("tagged", 99, 6000)
                    with open(refused, "wb") as out:
                        out.write(content)
                    holder = None
                    if kind == "read-only":
                        os.chmod(refused, 0o444)
                    elif kind == "locked":
                        holder = open(refused, "rb")
                        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    else:  # the POSIX record lock, which programs that do not use flock take
                        holder = open(refused, "r+b")
                        fcntl.lockf(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    try:
                        code, out, err = safety.run(PLUMORA, self.arguments(in_place))
                    finally:
                        if holder:
                            holder.close()
                    self.assertEqual(0, code)
                    self.assertEqual("", err)
                    counts = safety.summary_counts(out)
                    self.assertIsNotNone(counts, out)
                    rewritten = self.siblings_rewritten(in_place)
                    # Counted as an MP3 file; rewritten only when it is a
                    # read-only source of a copy. The siblings all are.
                    read_only_copy = kind == "read-only" and not in_place
                    self.assertEqual((False, rewritten + read_only_copy, 5, 6), counts)
                    with open(refused, "rb") as source:
                        self.assertEqual(content, source.read())
                    result = os.path.join(self.output, "Music", "refused.mp3")
                    if read_only_copy:
                        want = safety.expected_results(PLUMORA, {"refused.mp3": content})["refused.mp3"]
                        self.assertIsNotNone(want)
                        with open(result, "rb") as written:
                            self.assertEqual(want, written.read())
                    else:
                        self.assertFalse(os.path.exists(result))
                    self.assertEqual([], safety.temporary_files(self.work))
                    self.assert_siblings_done(in_place)

    def test_folder_that_cannot_be_listed_is_skipped(self):
        user_command = ()
        if os.geteuid() == 0:
            # For root every folder can be listed: run as nobody instead.
            if not SETPRIV:
                self.skipTest("running as root without setpriv: no folder is unlistable")
            nobody = pwd.getpwnam("nobody")
            user_command = (SETPRIV, "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid, "--clear-groups")
        for in_place in (True, False):
            with self.subTest(in_place=in_place):
                self.empty_tree_and_output()
                for folder in ("Closed", "Open"):
                    safety.write_tree(os.path.join(self.tree, folder), SIBLINGS)
                if user_command:
                    os.chmod(self.work, 0o755)
                    for folder, dirs, names in os.walk(self.work):
                        for name in dirs + names:
                            os.chown(os.path.join(folder, name), nobody.pw_uid, nobody.pw_gid)
                    os.chown(self.work, nobody.pw_uid, nobody.pw_gid)
                closed = os.path.join(self.tree, "Closed")
                os.chmod(closed, 0)
                code, out, err = safety.run(PLUMORA, self.arguments(in_place), user_command=user_command)
                os.chmod(closed, stat.S_IRWXU)
                self.assertEqual(0, code)
                self.assertEqual("", err)
                counts = safety.summary_counts(out)
                self.assertIsNotNone(counts, out)
                rewritten = self.siblings_rewritten(in_place)
                # Only the open folder's files were met, and all of them done.
                self.assertEqual((False, rewritten, 4, 5), counts)
                self.assertEqual(SIBLINGS, safety.snapshot(closed))
                self.assertFalse(os.path.exists(os.path.join(self.output, "Music", "Closed")))
                self.assert_siblings_done(in_place, "Open")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PLUMORA = os.path.abspath(sys.argv.pop(1))
    unittest.main()
