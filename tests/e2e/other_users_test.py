#!/usr/bin/env python3
"""Root runs on a tree that another local user can write, next to a victim's
music in a 0700 home: two users made by the test (removed at its end).

- Links: the attacker's link to a song and one to the music folder of the
  victim are left alone, in place and into an output folder with every other
  file copied, each with its reason; nothing of the victim's is rewritten or
  copied.
- A swapped folder: while root runs in place over a few hundred files, the
  attacker swaps her folder of the tree with a link to the victim's music,
  as fast as she can, thousands of times. The victim's files keep their
  bytes, owners and modes, and no temporary file is left among them.
- Output access: into an output folder, the victim's music (0700 home) comes
  out where the attacker reads none of it, and a song whose ACL keeps her out
  keeps her out in the output too, while she reads the copy of one without.

Needs root, to make the users and to run as them; without it, or when no
user can be made, the test says why and is skipped (exit 77).

Usage: other_users_test.py PATH-TO-PLUMORA
"""

import os
import pwd
import shutil
import stat
import subprocess
import sys
import time

from testkit import safety_support as safety  # noqa: E402

SKIPPED = 77
SETFACL = shutil.which("setfacl")
USERS = []


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(SKIPPED)


def make_user(name):
    # Another test making its users at the same time holds the lock of
    # /etc/passwd for a moment: tried again then.
    for _ in range(20):
        done = subprocess.run(["useradd", "--no-create-home", "--no-user-group", "--shell", "/usr/sbin/nologin",
                               name], capture_output=True, text=True)
        if done.returncode not in (1, 10):  # the password or group file is locked
            break
        time.sleep(0.2)
    if done.returncode != 0:
        return None
    USERS.append(name)
    return pwd.getpwnam(name)


def remove_users():
    for name in USERS:
        subprocess.run(["userdel", name], capture_output=True)


def as_user(user):
    """A preexec function that makes the child the user."""
    def become():
        os.setgroups([])
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
    return become


def give(path, user, mode):
    os.lchown(path, user.pw_uid, user.pw_gid)
    if not os.path.islink(path):
        os.chmod(path, mode)


def write_songs(folder, user, count, seed, kind="tagged", length=2000):
    """count songs in folder, each its own bytes, owned by user, 0644."""
    os.makedirs(folder, exist_ok=True)
    for number in range(count):
        path = os.path.join(folder, "song%03d.mp3" % number)
        with open(path, "wb") as out:
            out.write(safety.song(kind, seed + number, length + 37 * number))
        give(path, user, 0o644)


def state_of(root):
    """Every entry below root: relative path -> (bytes or link text, owner, mode)."""
    state = {}
    for folder, folders, names in os.walk(root):
        for name in folders + names:
            path = os.path.join(folder, name)
            status = os.lstat(path)
            if stat.S_ISLNK(status.st_mode):
                content = os.readlink(path).encode()
            elif stat.S_ISREG(status.st_mode):
                with open(path, "rb") as source:
                    content = source.read()
            else:
                content = b""
            state[os.path.relpath(path, root)] = (content, status.st_uid, stat.S_IMODE(status.st_mode))
    return state


def compare_state(before, root, label, problems):
    after = state_of(root)
    for relative in sorted(set(before) | set(after)):
        if before.get(relative) != after.get(relative):
            was, now = before.get(relative), after.get(relative)
            problems.append("%s: the victim's %s changed: %s -> %s" % (
                label, relative, "gone" if was is None else "%d bytes, uid %d, %04o" % (len(was[0]), was[1], was[2]),
                "gone" if now is None else "%d bytes, uid %d, %04o" % (len(now[0]), now[1], now[2])))
    temporaries = safety.temporary_files(root)
    if temporaries:
        problems.append("%s: temporary files left in the victim's folder: %s" % (label, temporaries))


def last_lines(out, count=2):
    return "\n".join(out.strip().splitlines()[-count:])


def check_links(plumora, work, attacker, music, problems):
    """The attacker's links to the victim's song and folder, in place and into an output folder."""
    tree = os.path.join(work, "shared")
    hers = os.path.join(tree, "alice")
    write_songs(hers, attacker, 2, 100)
    give(hers, attacker, 0o755)
    for name, target in (("stolen.mp3", os.path.join(music, "song000.mp3")), ("stolen", music)):
        os.symlink(target, os.path.join(hers, name))
        os.lchown(os.path.join(hers, name), attacker.pw_uid, attacker.pw_gid)
    before = state_of(music)
    code, out, err = safety.run(plumora, ["--in-place", "--verbose", tree])
    print("links, in place: exit %d\n%s" % (code, out.strip()))
    compare_state(before, music, "links in place", problems)
    for name in ("stolen.mp3", "stolen"):
        if "%s: そのまま（他のユーザーのリンク）" % os.path.join(hers, name) not in out:
            problems.append("links in place: no line for %s left alone as a link of another user" % name)
    if "他のユーザーのリンク 2" not in out:
        problems.append("links in place: the detail line does not count 2 links of another user")
    if code != 0 or err:
        problems.append("links in place: exit %d, %r" % (code, err))

    output = os.path.join(work, "out-links")
    os.mkdir(output)
    code, out, err = safety.run(plumora, ["--output", output, "--copy-others", tree])
    print("links, --output --copy-others: exit %d\n%s" % (code, last_lines(out)))
    compare_state(before, music, "links into an output folder", problems)
    victims = {content for content, _, _ in before.values()}
    for relative, content in safety.snapshot(output).items():
        if content in victims or "stolen" in relative:
            problems.append("links into an output folder: the victim's file came out as " + relative)
    if code != 0 or err:
        problems.append("links into an output folder: exit %d, %r" % (code, err))
    shutil.rmtree(tree)
    shutil.rmtree(output)


SWAPPER = r"""
import os, sys, time
folder, link, aside, stop_file, wait = sys.argv[1:6]
count = 0
# At once, or (wait) once the run is inside the folder, its first new file
# there changing the folder; until the file that says to stop appears: the
# folder and the link change places, each by a rename.
first = os.stat(folder).st_mtime_ns
while wait == "1" and os.stat(folder).st_mtime_ns == first and not os.path.exists(stop_file):
    time.sleep(0.0002)
while not os.path.exists(stop_file):
    try:
        os.rename(folder, aside)
        os.rename(link, folder)
        os.rename(folder, link)
        os.rename(aside, folder)
        count += 1
    except OSError:
        pass
print(count)
"""


def check_swaps(plumora, work, attacker, music, problems):
    """The attacker swaps her folder of the tree for a link to the victim's music during root runs in place."""
    tree = os.path.join(work, "swapped")
    parent = os.path.join(tree, "alice")
    hers = os.path.join(parent, "music")
    os.makedirs(parent)
    give(parent, attacker, 0o755)
    # The link and the folder wait outside the tree while they are not in
    # its place: the walk meets only what the swaps put there.
    outside = os.path.join(work, "alice-aside")
    os.mkdir(outside)
    give(outside, attacker, 0o755)
    link, aside = os.path.join(outside, "music.link"), os.path.join(outside, "music.aside")
    os.symlink(music, link)
    os.lchown(link, attacker.pw_uid, attacker.pw_gid)
    before = state_of(music)
    total_swaps, rounds = 0, 0
    while rounds < 3 or (total_swaps < 3000 and rounds < 10):
        rounds += 1
        if os.path.islink(hers):  # a swap cut short last round
            os.rename(hers, link)
        if os.path.isdir(aside):
            os.rename(aside, hers)
        write_songs(hers, attacker, 300, 1000 * rounds, "messy", 40000)
        give(hers, attacker, 0o755)
        stop = os.path.join(work, "stop-swapping")
        # The first round swaps from the start, so that the walk meets the
        # link in the folder's place too; the others once it is inside.
        swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, hers, link, aside, stop, str(int(rounds > 1))],
                                   preexec_fn=as_user(attacker), stdout=subprocess.PIPE, text=True)
        time.sleep(0.1)
        started = time.monotonic()
        # From the start the walk mostly meets the swap as it lists the
        # folder above: runs of it one after another.
        runs, entered = (1 if rounds > 1 else 40), 0
        for _ in range(runs):
            code, out, err = safety.run(plumora, ["--in-place", tree])
            counts = safety.summary_counts(out)
            entered += 1 if counts and counts[3] > 0 else 0
            if err or code != 0:
                problems.append("swaps, round %d: exit %d, %r" % (rounds, code, err))
        took = time.monotonic() - started
        open(stop, "w").close()
        swaps = int(swapper.communicate(timeout=60)[0].strip() or 0)
        os.unlink(stop)
        total_swaps += swaps
        print("swaps, round %d: %d swaps during %d runs of %.2f s in all, %d of them into a folder; the last:\n%s"
              % (rounds, swaps, runs, took, entered, last_lines(out)))
    compare_state(before, music, "swaps", problems)
    if os.path.islink(hers) or not os.path.isdir(hers):
        problems.append("swaps: the swapper left her folder swapped")
    if total_swaps < 1000:
        problems.append("swaps: only %d swaps were made during the runs" % total_swaps)
    print("swaps: %d in %d rounds; the victim's %d files as they were" % (total_swaps, rounds, len(before)))
    shutil.rmtree(tree)
    shutil.rmtree(outside)


READER = r"""
import sys
readable = []
for path in sys.argv[1:]:
    try:
        open(path, "rb").close()
        readable.append(path)
    except OSError:
        pass
print("\n".join(readable))
"""


def readable_by(user, paths):
    done = subprocess.run([sys.executable, "-c", READER] + paths, preexec_fn=as_user(user), capture_output=True,
                          text=True, check=True)
    return set(line for line in done.stdout.splitlines() if line)


def check_output_access(plumora, work, attacker, music, problems):
    """Into an output folder open to all: no wider than the victim's 0700 home and a song's ACL."""
    output = os.path.join(work, "out-access")
    os.mkdir(output)
    os.chmod(output, 0o755)
    code, out, err = safety.run(plumora, ["--output", output, "--copy-others", music])
    print("output access, victim's music: exit %d\n%s" % (code, last_lines(out)))
    files = [os.path.join(folder, name) for folder, _, names in os.walk(output) for name in names]
    if len(files) < 3:
        problems.append("output access: only %d files came out" % len(files))
    read = readable_by(attacker, files)
    for path in sorted(read):
        problems.append("output access: the attacker reads %s" % os.path.relpath(path, output))
    print("output access: the attacker reads %d of the %d output files" % (len(read), len(files)))
    for folder, _, _ in os.walk(output):
        if folder != output:
            print("  %s %04o" % (os.path.relpath(folder, output), stat.S_IMODE(os.stat(folder).st_mode)))

    if not SETFACL:
        print("output access: setfacl is missing (the acl package): the ACL case is not run")
        return
    shared = os.path.join(work, "open")
    write_songs(shared, pwd.getpwuid(0), 2, 500)
    denied, allowed = os.path.join(shared, "song000.mp3"), os.path.join(shared, "song001.mp3")
    subprocess.run([SETFACL, "-m", "u:%d:-" % attacker.pw_uid, denied], check=True)
    if readable_by(attacker, [denied, allowed]) != {allowed}:
        problems.append("output access: the ACL of the source does not keep the attacker out")
    output = os.path.join(work, "out-acl")
    os.mkdir(output)
    code, out, err = safety.run(plumora, ["--output", output, shared])
    out_denied = os.path.join(output, "open", "song000.mp3")
    out_allowed = os.path.join(output, "open", "song001.mp3")
    read = readable_by(attacker, [out_denied, out_allowed])
    print("output access, ACL: exit %d; the attacker reads %s" % (code, sorted(os.path.basename(p) for p in read)))
    if out_denied in read:
        problems.append("output access: the attacker reads the copy of the song whose ACL keeps her out")
    if out_allowed not in read:
        problems.append("output access: the attacker cannot read the copy of an open song (%s)" % out)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    plumora = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        skip("making users and running as them needs root")
    tag = "%05d" % (os.getpid() % 100000)
    try:
        attacker, victim = make_user("plumatt" + tag), make_user("plumvic" + tag)
        if attacker is None or victim is None:
            skip("no local user can be made (useradd)")
        work = safety.work_folder("plumora-users-")
        problems = []
        try:
            os.chmod(work, 0o755)
            home = os.path.join(work, "victim")
            music = os.path.join(home, "music")
            write_songs(music, victim, 100, 1)
            with open(os.path.join(music, "diary.txt"), "w") as out:
                out.write("private\n")
            os.makedirs(os.path.join(music, "album"))
            write_songs(os.path.join(music, "album"), victim, 5, 200)
            for path in (os.path.join(music, "diary.txt"), os.path.join(music, "album"), music):
                give(path, victim, 0o755 if os.path.isdir(path) else 0o644)
            give(home, victim, 0o700)
            check_swaps(plumora, work, attacker, music, problems)
            check_links(plumora, work, attacker, music, problems)
            check_output_access(plumora, work, attacker, music, problems)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    finally:
        remove_users()
    return safety.verdict(problems, "nothing of the victim's was changed, left behind or opened to the attacker")


if __name__ == "__main__":
    sys.exit(main())
