#!/usr/bin/env python3
"""Files that look like the temporary files of `plumora` but were not made by
it are never removed: a run in place removes only a stale temporary file
that it recognises as one of its own (a regular file of the running user
whose name is bound to its own identity), never a file that merely has such
a name, above all not a read-only file of another user; into an output
folder, the source tree is not touched at all.

Runs as root, as the tests do; the other user is nobody.

Usage: temporary_test.py PATH-TO-PLUMORA [unittest options]
"""

import os
import pwd
import shutil
import sys
import unittest

from testkit import safety_support as safety  # noqa: E402
from testkit import temporary_names  # noqa: E402

PLUMORA = None  # set from the command line
SONG = safety.song("tagged", 3, 5000)


class TemporaryNamesTest(unittest.TestCase):
    def setUp(self):
        self.work = safety.work_folder("plumora-temporary-")
        self.tree = os.path.join(self.work, "Music")
        os.mkdir(self.tree)
        with open(os.path.join(self.tree, "a.mp3"), "wb") as out:
            out.write(SONG)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def look_alike(self, number, content, owner=None, mode=0o644):
        path = os.path.join(self.tree, temporary_names.temporary_name(number))
        with open(path, "wb") as out:
            out.write(content)
        if owner is not None:
            os.chown(path, owner.pw_uid, owner.pw_gid)
        os.chmod(path, mode)
        return path

    def test_only_its_own_stale_temporary_files_are_removed(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to give a file to another user")
        nobody = pwd.getpwnam("nobody")
        for in_place in (True, False):
            with self.subTest(in_place=in_place):
                kept = {}
                # Another user's read-only file, even one whose name is bound to it.
                other = self.look_alike(0x0badf00d, b"another user's notes", nobody, 0o444)
                status = os.stat(other)
                bound_other = os.path.join(self.tree, temporary_names.temporary_name(
                    temporary_names.bound_number(status.st_dev, status.st_ino)))
                os.rename(other, bound_other)
                kept[bound_other] = b"another user's notes"
                # A file of the running user of a name that is not bound to it.
                kept[self.look_alike(0x0123abcd, b"looks like one")] = b"looks like one"
                # What a stopped run leaves: a new file under the name bound to it.
                with open(os.path.join(self.tree, "left.tmp"), "wb") as out:
                    out.write(SONG[:1000])
                stale = temporary_names.make_stale_temporary(os.path.join(self.tree, "left.tmp"))
                output = os.path.join(self.work, "Out")
                os.makedirs(output, exist_ok=True)
                arguments = ["--in-place"] if in_place else ["--output", output]
                code, out, err = safety.run(PLUMORA, arguments + [self.tree])
                self.assertEqual("", err)
                self.assertIsNotNone(safety.summary_counts(out), out)
                for path, content in kept.items():
                    with open(path, "rb") as source:
                        self.assertEqual(content, source.read(), path)
                # In place the stale one goes; the source tree of an output run is only read.
                self.assertEqual(not in_place, os.path.exists(stale))
                for path in list(kept) + [stale]:
                    if os.path.exists(path):
                        os.unlink(path)
                shutil.rmtree(output)
                with open(os.path.join(self.tree, "a.mp3"), "wb") as out:
                    out.write(SONG)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PLUMORA = os.path.abspath(sys.argv.pop(1))
    unittest.main()
