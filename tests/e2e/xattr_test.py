#!/usr/bin/env python3
"""In place, a rewritten file keeps every extended attribute of the old one:
a POSIX ACL that lets one named user read a 0640 file and keeps its group
out (set with setfacl, compared with getfacl), and user attributes. An
attribute that the new file cannot be given (a security attribute, for an
ordinary user) keeps the file itself: it is rewritten through itself, its
inode and every attribute stay. A default ACL of the folder gives no ACL to
a file that had none.

Needs root (to set the attributes and to run as nobody) and setfacl and
getfacl (the acl package); without them the test says why and is skipped
(exit 77).

Usage: xattr_test.py PATH-TO-PLUMORA
"""

import os
import pwd
import shutil
import subprocess
import sys

from testkit import safety_support as safety  # noqa: E402

SKIPPED = 77
SETPRIV = shutil.which("setpriv")
SETFACL = shutil.which("setfacl")
GETFACL = shutil.which("getfacl")


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(SKIPPED)


def acl_of(path):
    """The ACL as getfacl shows it, without the comment lines that name the file."""
    done = subprocess.run([GETFACL, "--omit-header", "--numeric", path], capture_output=True, text=True, check=True)
    return done.stdout


def attribute(path, name):
    """The value of attribute name of path, or None when it has none."""
    try:
        return os.getxattr(path, name)
    except OSError:
        return None


def user_attributes(path):
    return {name: os.getxattr(path, name) for name in os.listxattr(path) if name.startswith("user.")}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    plumora = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        skip("setting the attributes of another user's file needs root")
    if not SETFACL or not GETFACL:
        skip("setfacl and getfacl are missing (the acl package)")
    nobody = pwd.getpwnam("nobody")
    work = safety.work_folder("plumora-xattr-")
    problems = []
    try:
        os.chmod(work, 0o755)
        songs = {"private.mp3": safety.song("tagged", 21, 9000), "labelled.mp3": safety.song("messy", 22, 7000),
                 "plain.mp3": safety.song("grows", 23, 5000)}
        expected = safety.expected_results(plumora, songs)

        # As root: the ACL and the user attributes go with the new file.
        tree = os.path.join(work, "Music")
        safety.write_tree(tree, {"private.mp3": songs["private.mp3"], "plain.mp3": songs["plain.mp3"]})
        private, plain = os.path.join(tree, "private.mp3"), os.path.join(tree, "plain.mp3")
        os.chmod(private, 0o640)
        subprocess.run([SETFACL, "-m", "u::rw,u:%d:r,g::-,m::r,o::-" % nobody.pw_uid, private], check=True)
        os.setxattr(private, "user.first", b"one")
        os.setxattr(private, "user.second", bytes(range(256)) * 8)
        subprocess.run([SETFACL, "-d", "-m", "u:%d:rw" % nobody.pw_uid, tree], check=True)
        acl, attributes, inode = acl_of(private), user_attributes(private), os.stat(private).st_ino
        plain_acl = acl_of(plain)
        code, out, err = safety.run(plumora, ["--in-place", tree])
        if safety.summary_counts(out) is None or err:
            problems.append("the run as root: exit %d, %r, %r" % (code, out, err))
        with open(private, "rb") as source:
            if source.read() != expected["private.mp3"]:
                problems.append("private.mp3 is not its result")
        if os.stat(private).st_ino == inode:
            problems.append("private.mp3 was not replaced by a new file: the test shows nothing")
        if acl_of(private) != acl:
            problems.append("the ACL of private.mp3 changed:\n%s\nto\n%s" % (acl, acl_of(private)))
        if user_attributes(private) != attributes:
            problems.append("the user attributes of private.mp3 changed: %r" % user_attributes(private))
        if os.stat(private).st_mode & 0o7777 != 0o640:
            problems.append("private.mp3 is %o, not 640" % (os.stat(private).st_mode & 0o7777))
        if acl_of(plain) != plain_acl:
            problems.append("plain.mp3 took an ACL from its folder:\n%s" % acl_of(plain))
        print("as root: the ACL %s and %d user attributes of a file replaced by a new one compared"
              % (acl.strip().replace("\n", ","), len(attributes)))

        # As nobody: a security attribute cannot be given to a new file, so
        # the file keeps its inode.
        if not SETPRIV:
            skip("setpriv is missing: no run as an ordinary user")
        own = os.path.join(work, "Own")
        safety.write_tree(own, {"labelled.mp3": songs["labelled.mp3"]})
        labelled = os.path.join(own, "labelled.mp3")
        try:
            os.setxattr(labelled, "security.plumora-test", b"label")
        except OSError as error:
            skip("this system keeps no security attributes: %s" % error)
        os.setxattr(labelled, "user.kept", b"too")
        for path in (own, labelled):
            os.chown(path, nobody.pw_uid, nobody.pw_gid)
        inode = os.stat(labelled).st_ino
        code, out, err = safety.run(plumora, ["--in-place", own],
                                    user_command=(SETPRIV, "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                                                  "--clear-groups"))
        if safety.summary_counts(out) is None or err:
            problems.append("the run as nobody: exit %d, %r, %r" % (code, out, err))
        with open(labelled, "rb") as source:
            if source.read() != expected["labelled.mp3"]:
                problems.append("labelled.mp3 is not its result")
        if os.stat(labelled).st_ino != inode:
            problems.append("labelled.mp3 was replaced by a new file")
        if attribute(labelled, "security.plumora-test") != b"label" or attribute(labelled, "user.kept") != b"too":
            problems.append("labelled.mp3 lost an attribute: %r" % os.listxattr(labelled))
        if safety.temporary_files(work):
            problems.append("temporary files left: %s" % safety.temporary_files(work))
        print("as nobody: a file with a security attribute rewritten, its inode and attributes compared")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return safety.verdict(problems, "every extended attribute kept")


if __name__ == "__main__":
    sys.exit(main())
