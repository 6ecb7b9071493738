#!/usr/bin/env python3
"""The lock of a run on a target against other users: two local users made
for the test (removed at its end), one of whom plants lock files, and holds
their locks, wherever the shared lock folders let her.

Usage: lock_owner_test.py PATH-TO-PLUMORA [unittest options]

No other user can hold the lock of a run: root's runs and another user's run
go on whatever she holds, while two runs of one user on one target still
exclude each other.

Needs root, to make the users and to run as them; without it, or when no user
can be made, the test says why and is skipped (exit 77).
"""

import os
import pwd
import shutil
import subprocess
import sys
import unittest

from testkit import terminal_support as support
from testkit.terminal_support import SONG, SONG_SLIMMED, PlumoraTestCase, detail_line, held_by_message, lock_path, \
    snapshot, summary_line, write_tree

SAVED = len(SONG) - len(SONG_SLIMMED)
ONE_SONG_RUN = summary_line(1, 1, 1) + detail_line(saved=SAVED)

# Run as a user: locks each path of its arguments that it can (making the
# folders on the way as its own, open to all), prints those it holds, one a
# line, then holds them until its standard input closes.
HOLDER = r"""
import fcntl, os, sys
held = []
for path in sys.argv[1:]:
    try:
        folder = os.path.dirname(path)
        if not os.path.isdir(folder):
            os.mkdir(folder)
            os.chmod(folder, 0o777)
        lock = open(path, "a+")
        fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        held.append(lock)
        print(path, flush=True)
    except OSError:
        pass
print("", flush=True)
sys.stdin.read()
"""

# Run as a user: prints the lock file of a run of that user on the target.
LOCK_OF = "import sys\nfrom testkit.terminal_support import lock_path\nprint(lock_path(sys.argv[1]))"

USERS = []  # (name, uid, gid) of the users made


def skip(reason):
    print("lock_owner: skipped: " + reason)
    sys.exit(77)


def make_user(name):
    done = subprocess.run(["useradd", "--no-create-home", "--no-user-group", "--shell", "/usr/sbin/nologin", name],
                          capture_output=True, text=True)
    if done.returncode != 0:
        return None
    entry = pwd.getpwnam(name)
    USERS.append((name, entry.pw_uid, entry.pw_gid))
    return USERS[-1]


def remove_users():
    for name, uid, _ in USERS:
        for folder in ("/run/lock", "/tmp"):
            shutil.rmtree(os.path.join(folder, f"plumora-{uid}"), ignore_errors=True)
        subprocess.run(["userdel", name], capture_output=True)


def as_user(user):
    _, uid, gid = user

    def become():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    return become


def user_env(user, env):
    return dict(env, HOME="/", USER=user[0], LOGNAME=user[0], PYTHONPATH=os.path.join(support.SOURCE_ROOT, "tests"))


class LockOwnerTest(PlumoraTestCase):
    def setUp(self):
        super().setUp()
        os.chmod(self.root, 0o755)  # the users reach their trees in it
        self.attacker = USERS[0]
        self.victim = USERS[1]
        self.holders = []
        self.planted_paths = []

    def tearDown(self):
        for holder in self.holders:
            holder.stdin.close()
            holder.wait(timeout=20)
            holder.stdout.close()
        # What the users planted in the shared folders goes with them.
        made = {uid for _, uid, _ in USERS}
        for path in self.planted_paths:
            for each in (path, os.path.dirname(path)):
                if os.path.lexists(each) and os.lstat(each).st_uid in made:
                    shutil.rmtree(each) if os.path.isdir(each) else os.unlink(each)
        super().tearDown()

    def hold(self, user, paths):
        """Starts a holder of the locks of paths, as user (None: root);
        answers (its process, the paths it holds)."""
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, *paths], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, preexec_fn=as_user(user) if user else None,
                                  env=user_env(user, self.env) if user else self.env)
        self.holders.append(holder)
        held = []
        for line in holder.stdout:
            if line == "\n":
                break
            held.append(line.rstrip("\n"))
        return holder, held

    def lock_of(self, user, target):
        done = subprocess.run([sys.executable, "-c", LOCK_OF, target], capture_output=True, text=True,
                              preexec_fn=as_user(user), env=user_env(user, self.env), check=True)
        return done.stdout.rstrip("\n")

    def run_as(self, user, *args):
        process = subprocess.run([support.PLUMORA, *args], stdin=subprocess.DEVNULL, capture_output=True,
                                 preexec_fn=as_user(user), env=user_env(user, self.env), cwd="/", timeout=60)
        return process.returncode, process.stdout.decode("utf-8"), process.stderr.decode("utf-8")

    def planted(self, target, user_folder_uid):
        """The lock files another user can make for a run on target: under the
        name a run once took in each shared lock folder, and in the user's
        folder of a shared lock folder, taken before its user makes it."""
        status = os.stat(target)
        name = f"plumora-{status.st_dev}-{status.st_ino}.lock"
        paths = [os.path.join(folder, name) for folder in ("/run/lock", "/var/lock", "/tmp")]
        paths.append(os.path.join("/run/lock", f"plumora-{user_folder_uid}", name))
        self.planted_paths += paths
        return paths, name

    def test_another_user_cannot_hold_the_lock_of_roots_run(self):
        album = self.path("Album")
        write_tree(album, {"a.mp3": SONG})
        paths, name = self.planted(album, 0)
        paths.append(os.path.join("/run/plumora", name))
        _, held = self.hold(self.attacker, paths)
        # She holds what the shared folders let her have, and nothing in
        # root's own folder.
        self.assertIn(paths[0], held)
        self.assertNotIn(os.path.join("/run/plumora", name), held)
        rc, out, err = self.run_plumora("--in-place", album)
        self.assertEqual((rc, out, err), (0, ONE_SONG_RUN, ""))
        self.assertEqual(snapshot(album), {"a.mp3": SONG_SLIMMED})
        self.assertFalse(os.path.exists(lock_path(album)), "the lock file is left behind")
        # Two runs of root on the target still exclude each other.
        write_tree(album, {"a.mp3": SONG})
        own = lock_path(album)
        self.assertEqual(os.path.dirname(own), "/run/plumora")
        holder, held = self.hold(None, [own])
        self.assertEqual(held, [own])
        rc, out, err = self.run_plumora("--in-place", album)
        self.assertEqual((rc, out, err), (1, "", held_by_message(album, holder.pid)))
        self.assertEqual(snapshot(album), {"a.mp3": SONG})
        # What the lock lives in is root's alone.
        status = os.lstat("/run/plumora")
        self.assertEqual((status.st_uid, status.st_mode & 0o7777), (0, 0o700))

    def test_another_user_cannot_hold_the_lock_of_a_users_run(self):
        album = self.path("Victim")
        write_tree(album, {"a.mp3": SONG})
        for folder, _, files in os.walk(album):
            os.chown(folder, self.victim[1], self.victim[2])
            for name in files:
                os.chown(os.path.join(folder, name), self.victim[1], self.victim[2])
        # The attacker takes the victim's folder's name in /run/lock first.
        paths, _ = self.planted(album, self.victim[1])
        _, held = self.hold(self.attacker, paths)
        self.assertIn(paths[-1], held)
        rc, out, err = self.run_as(self.victim, "--in-place", album)
        self.assertEqual((rc, out, err), (0, ONE_SONG_RUN, ""))
        self.assertEqual(snapshot(album), {"a.mp3": SONG_SLIMMED})
        # Her folder is passed over: the victim's lock is in a folder of the
        # victim's own, and two of the victim's runs still exclude each other.
        write_tree(album, {"a.mp3": SONG})
        os.chown(os.path.join(album, "a.mp3"), self.victim[1], self.victim[2])
        own = self.lock_of(self.victim, album)
        self.assertNotIn(own, paths)
        folder = os.lstat(os.path.dirname(own))
        self.assertEqual((folder.st_uid, folder.st_mode & 0o7777), (self.victim[1], 0o700))
        holder, held = self.hold(self.victim, [own])
        self.assertEqual(held, [own])
        rc, out, err = self.run_as(self.victim, "--in-place", album)
        self.assertEqual((rc, out, err), (1, "", held_by_message(album, holder.pid)))
        self.assertEqual(snapshot(album), {"a.mp3": SONG})
        # Root's lock is not the victim's: root's run on her tree goes on.
        rc, out, err = self.run_plumora("--in-place", album)
        self.assertEqual((rc, out, err), (0, ONE_SONG_RUN, ""))


def main():
    support.take_program("usage: lock_owner_test.py PATH-TO-PLUMORA [unittest options]")
    if os.geteuid() != 0:
        skip("making users and running as them needs root")
    tag = os.getpid() % 100000
    try:
        for role in ("a", "v"):
            if not make_user(f"plmlk{tag}{role}"):
                skip("useradd cannot make a user here")
        result = unittest.main(exit=False).result
    finally:
        remove_users()
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
