#!/usr/bin/env python3
"""What another user can write beside or on a file of a run's tree: the copy
of a result written through a file, the mark that names such a copy, and the
temporary files of a stopped run. Three local users made for the test
(removed at its end): the victim, whose files are slimmed by root and by
herself; the attacker, who can write a folder shared with her; and a third,
whose file the victim may write.

Usage: foreign_copies_test.py PATH-TO-PLUMORA [unittest options]

No copy, mark or temporary file of another user makes a run read, write,
open or delete what that user could not: a copy completes its file only when
it is root's, the running user's or the file's owner's; a file that a stopped
run left half written is never read as a source, and a run that may not
complete it leaves it alone, naming the copy that does; a root run removes
the temporary files of root runs whatever owner they were given, and no run
removes another user's.

Runs are stopped inside a write by strace (SIGKILL as a chosen call begins).
Needs root, to make the users and to run as them, strace, and extended
attributes on the file system of the temporary folder; without them the test
says why and is skipped (exit 77).
"""

import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

from testkit import safety_support as safety  # noqa: E402
from testkit import temporary_names  # noqa: E402

PLUMORA = None  # set from the command line
SONG = safety.song("tagged", 7, 300000)  # many blocks; its result is shorter
TEMPORARY = re.compile(r"\.~plumora-[0-9a-f]{8}\.partial$")
COPY_KIND = 2
TORN_LENGTH = 2 * 4096  # the blocks of the result a stopped write put in place
FOREIGN = "そのまま（書きかけ（別のユーザーのコピー））（完成させるコピー: %s）"
USERS = {}  # role -> (name, uid, gid)


def skip(reason):
    print("foreign_copies: skipped: " + reason)
    sys.exit(77)


def make_users():
    for role in ("victim", "attacker", "third"):
        name = "plum%s%d" % (role[0], os.getpid() % 100000)
        done = subprocess.run(["useradd", "--no-create-home", "--no-user-group", "--shell", "/usr/sbin/nologin", name],
                              capture_output=True, text=True)
        if done.returncode != 0:
            return "useradd failed: " + done.stderr.strip()
        entry = subprocess.run(["id", "-u", name], capture_output=True, text=True, check=True)
        group = subprocess.run(["id", "-g", name], capture_output=True, text=True, check=True)
        USERS[role] = (name, int(entry.stdout), int(group.stdout))
    return None


def remove_users():
    for name, uid, _ in USERS.values():
        for folder in ("/run/lock", "/var/lock", "/tmp"):
            shutil.rmtree(os.path.join(folder, "plumora-%d" % uid), ignore_errors=True)
        subprocess.run(["userdel", name], capture_output=True)


def as_user(role):
    _, uid, gid = USERS[role]

    def become():
        os.setgroups([gid])
        os.setgid(gid)
        os.setuid(uid)
    return become


def run(role, arguments, kill_at=None, trace=None):
    """Runs plumora as role (None: root) to its end, or stopped by SIGKILL at
    the first call of kill_at, or traced into the file trace; answers (exit
    code, standard output, standard error)."""
    command = [PLUMORA] + arguments
    user = []
    if kill_at or trace:
        user = ["-u", USERS[role][0]] if role else []
        options = ["-e", "inject=%s:signal=SIGKILL:when=1" % kill_at] if kill_at else \
            ["-e", "trace=open,openat,openat2", "-o", trace]
        command = ["strace", "-f", "-qq"] + (["-o", "/dev/null"] if kill_at else []) + user + options + command
    # LeakSanitizer cannot run under a tracer.
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                          env=dict(safety.environment(), HOME="/", ASAN_OPTIONS="detect_leaks=0"),
                          preexec_fn=as_user(role) if role and not user else None, cwd="/")
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def temporaries(folder):
    return sorted(os.path.join(folder, name) for name in os.listdir(folder) if TEMPORARY.match(name))


def copy_name_of(path):
    status = os.stat(path)
    return os.path.join(os.path.dirname(path), temporary_names.temporary_name(
        temporary_names.bound_number(status.st_dev, status.st_ino, COPY_KIND)))


def result_in_copy(copy):
    """The result a copy holds (its header: the target's name length at 20,
    its old size at 40, the result's length at 64; the name, the old blocks'
    hashes and the header's hash follow the 96 fixed bytes)."""
    with open(copy, "rb") as source:
        data = source.read()
    name_length, = struct.unpack_from("<I", data, 20)
    old_size, = struct.unpack_from("<Q", data, 40)
    result_length, = struct.unpack_from("<Q", data, 64)
    start = 96 + name_length + 8 * ((old_size + 4095) // 4096) + 8
    return data[start:start + result_length]


def place(path, content, role, mode):
    with open(path, "wb") as out:
        out.write(content)
    os.chown(path, USERS[role][1], USERS[role][2])
    os.chmod(path, mode)


def folder(path, role, mode):
    """A folder of role (None: root, in the group the users share)."""
    os.makedirs(path)
    os.chown(path, USERS[role][1] if role else 0, USERS[role or "victim"][2])
    os.chmod(path, mode)


def status_of(path):
    status = os.stat(path)
    return status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode), status.st_nlink


class OtherUsersTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="plumora-users-")
        os.chmod(self.work, 0o755)
        # The victim's own folder, and one the attacker, the third user and
        # the victim share (their common group, users).
        self.home = os.path.join(self.work, "home")
        folder(self.home, "victim", 0o700)
        self.private = os.path.join(self.home, "Music")
        folder(self.private, "victim", 0o755)
        self.shared = os.path.join(self.work, "shared")
        folder(self.shared, None, 0o2770)
        self.elsewhere = os.path.join(self.work, "elsewhere")
        folder(self.elsewhere, None, 0o755)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def half_written(self, directory, name, owner, mode, maker):
        """A file of owner with a second name outside the tree, which a run of
        maker (None: root) stops inside its write through the file, the
        result's first blocks in place: answers (its path, the copy, what it
        holds now, its result)."""
        path = os.path.join(directory, name)
        place(path, SONG, owner, mode)
        os.link(path, os.path.join(self.elsewhere, name))
        code, _, _ = run(maker, ["--in-place", directory], kill_at="pwrite64")
        self.assertEqual(-9, code)
        copies = temporaries(directory)
        self.assertEqual(1, len(copies), copies)
        result = result_in_copy(copies[0])
        self.assertEqual(result, safety.expected_results(PLUMORA, {name: SONG})[name])
        with open(path, "r+b") as out:
            out.write(result[:TORN_LENGTH])
        with open(path, "rb") as source:
            torn = source.read()
        return path, copies[0], torn, result

    def assert_left_half_written(self, role, target, path, copy, torn):
        code, out, err = run(role, ["-v", "--in-place", target])
        self.assertEqual((0, ""), (code, err), out)
        self.assertIn("%s: %s\n" % (path, FOREIGN % copy), out)
        self.assertIn("書きかけ 1", out)
        with open(path, "rb") as source:
            self.assertEqual(torn, source.read(), "the half-written file was read as a source")
        self.assertTrue(os.path.exists(copy))

    def assert_completed(self, role, target, path, result, owner, mode):
        code, out, err = run(role, ["--in-place", target])
        self.assertEqual((0, ""), (code, err), out)
        with open(path, "rb") as source:
            self.assertEqual(result, source.read())
        self.assertEqual((USERS[owner][1], USERS[owner][2], mode, 2), status_of(path))

    def test_copies_complete_their_files_only_for_whom_they_may(self):
        """(maker of the copy, owner of the file, folder, the runs after it
        in turn: (runner, whether it completes the file))"""
        cases = (
            ("root's copy, the owner's run", None, "victim", "private",
             (("victim", False), (None, True))),
            ("the owner's copy, root's run", "victim", "victim", "private",
             ((None, True), ("victim", True))),
            ("a writer's copy of another's file", "victim", "third", "shared",
             ((None, False), ("third", False), ("victim", True))),
        )
        for label, maker, owner, where, runs in cases:
            with self.subTest(label):
                directory = self.private if where == "private" else self.shared
                mode = 0o640 if where == "private" else 0o664
                path, copy, torn, result = self.half_written(directory, "song.mp3", owner, mode, maker)
                copy_owner = os.stat(copy).st_uid
                for runner, completes in runs:
                    if completes:
                        self.assert_completed(runner, directory, path, result, owner, mode)
                        # Only the running user's own copy goes.
                        runner_uid = USERS[runner][1] if runner else 0
                        self.assertEqual(copy_owner != runner_uid, os.path.exists(copy))
                    else:
                        self.assert_left_half_written(runner, directory, path, copy, torn)
                self.assertEqual([], temporaries(directory))
                os.unlink(path)
                os.unlink(os.path.join(self.elsewhere, "song.mp3"))

    def test_a_copy_planted_by_another_user_leaves_the_file_alone(self):
        path = os.path.join(self.shared, "song.mp3")
        place(path, SONG, "victim", 0o644)
        planted = copy_name_of(path)
        place(planted, b"\x00Plumora copy\r\n\x1a" + b"the attacker's result", "attacker", 0o644)
        # Her own stale-looking temporary file, its name bound to itself.
        fake = os.path.join(self.shared, "fake.tmp")
        place(fake, b"her notes", "attacker", 0o644)
        fake = temporary_names.make_stale_temporary(fake)
        before = status_of(path)
        for runner in (None, "victim"):
            with self.subTest(runner=runner):
                self.assert_left_half_written(runner, self.shared, path, planted, SONG)
                self.assertEqual(before, status_of(path))
                for their, content in ((planted, b"\x00Plumora copy\r\n\x1a" + b"the attacker's result"),
                                       (fake, b"her notes")):
                    with open(their, "rb") as source:
                        self.assertEqual(content, source.read())

    def test_marks_name_nothing_that_is_opened_or_removed(self):
        # The victim's file half written by a root run, its copy in her
        # private folder.
        path, copy, torn, result = self.half_written(self.private, "song.mp3", "victim", 0o640, None)
        # The attacker's files, each of two names and marked by her: a device,
        # a pipe at a name of a copy of the file, and the copy of the
        # victim's file.
        tree = os.path.join(self.shared, "Music")
        folder(tree, "attacker", 0o755)
        hers = os.path.join(self.work, "hers")
        folder(hers, "attacker", 0o755)
        marks = {}
        for name, mark in (("device.mp3", "/dev/zero"), ("pipe.mp3", None), ("victim.mp3", copy)):
            mine = os.path.join(tree, name)
            place(mine, SONG, "attacker", 0o644)
            os.link(mine, os.path.join(hers, name))
            if mark is None:
                mark = os.path.join(hers, os.path.basename(copy_name_of(mine)))
                os.mkfifo(mark)
                os.chown(mark, USERS["attacker"][1], USERS["attacker"][2])
            subprocess.run(["setfattr", "-n", "user.plumora.copy", "-v", mark, mine], check=True,
                           preexec_fn=as_user("attacker"))
            marks[mine] = mark
        trace = os.path.join(self.work, "trace")
        code, out, err = run(None, ["--in-place", tree], trace=trace)
        self.assertEqual((0, ""), (code, err), out)
        self.assertEqual(3, safety.summary_counts(out)[1], out)
        # (The run's own copy beside a file is made under the name of the
        # attacker's pipe, O_CREAT | O_EXCL, where no file can be made
        # without a name.)
        with open(trace) as lines:
            opens = [line for line in lines if "O_CREAT|O_EXCL" not in line and
                     any('"%s"' % os.path.basename(mark) in line or '"%s"' % mark in line for mark in marks.values())]
        self.assertEqual([], [line for line in opens if "O_PATH" not in line], "opened what a mark names")
        self.assertEqual([], [line for line in opens if os.path.basename(copy) in line],
                         "looked at the victim's copy")
        expected = safety.expected_results(PLUMORA, {"a.mp3": SONG})["a.mp3"]
        for mine in marks:
            with open(mine, "rb") as source:
                self.assertEqual(expected, source.read())
            self.assertEqual([], os.listxattr(mine))
        # The victim's copy is there still, and completes her file.
        self.assertTrue(os.path.exists(copy))
        with open(path, "rb") as source:
            self.assertEqual(torn, source.read())
        self.assert_completed(None, self.private, path, result, "victim", 0o640)
        self.assertFalse(os.path.exists(copy))

    def test_temporary_files_of_stopped_runs(self):
        """A run stopped right before its rename leaves the new file and a
        second name of the old one; stopped right after it, the old file
        under its second name only. (where the run is stopped, who ran it)"""
        expected = safety.expected_results(PLUMORA, {"song.mp3": SONG})["song.mp3"]
        for kill_at in ("renameat", "unlinkat"):
            for maker in (None, "victim"):
                with self.subTest(kill_at=kill_at, maker=maker):
                    path = os.path.join(self.shared, "song.mp3")
                    place(path, SONG, "victim", 0o640)
                    code, _, _ = run(maker, ["--in-place", self.shared], kill_at=kill_at)
                    self.assertEqual(-9, code)
                    left = temporaries(self.shared)
                    self.assertTrue(left)
                    # Before its rename the new file has the victim's owner,
                    # whoever ran. (After it, the old file left is hers too;
                    # but where the system makes no file without a name, the
                    # first removal is that of a new file's first name.)
                    for each in left if kill_at == "renameat" else []:
                        self.assertEqual(USERS["victim"][1], os.stat(each).st_uid, each)
                    # Root's next run removes what a root run left; another
                    # user's stays for her own run.
                    for runner in (None, "victim"):
                        code, out, err = run(runner, ["--in-place", self.shared])
                        self.assertEqual((0, ""), (code, err), out)
                        with open(path, "rb") as source:
                            self.assertEqual(expected, source.read())
                        self.assertEqual((USERS["victim"][1], USERS["victim"][2], 0o640, 1), status_of(path))
                        still = temporaries(self.shared)
                        if runner is None and maker is not None:
                            self.assertTrue(still, "root removed the victim's temporary files")
                            for each in still:
                                self.assertEqual(USERS["victim"][1], os.stat(each).st_uid, each)
                        else:
                            # Where the system makes no file without a name, a
                            # new file stopped before its permission bits has
                            # none, and no user but root can open it to see
                            # whether a run still writes it: it stays.
                            self.assertEqual([], [each for each in still if runner is None or
                                                  stat.S_IMODE(os.stat(each).st_mode) != 0])
                    os.unlink(path)


def main():
    global PLUMORA
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    PLUMORA = os.path.abspath(sys.argv.pop(1))
    if os.geteuid() != 0:
        skip("needs root, to make users and to run as them")
    if not shutil.which("strace") or not shutil.which("setfattr"):
        skip("needs strace and setfattr")
    probe = tempfile.mkstemp()
    try:
        os.setxattr(probe[1], "user.probe", b"1")
    except OSError:
        skip("the temporary folder keeps no extended attributes")
    finally:
        os.close(probe[0])
        os.unlink(probe[1])
    try:
        reason = make_users()
        if reason:
            skip(reason)
        unittest.main()
    finally:
        remove_users()


if __name__ == "__main__":
    main()
