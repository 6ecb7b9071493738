#!/usr/bin/env python3
"""Into an output folder, nothing is more open than its source: a 0600 file
in 0700 folders comes out 0600 in 0700 folders, a 0640 file in a 0750 folder
0640 in 0750, and no file gets an execute or set-id bit, each masked by the
umask of the run (022 here, and 077). A folder reached only through one that
others cannot search is no more open in the output: an open folder inside a
0700 one comes out 0700, inside a 0750 one (of its group) 0750.

Usage: output_modes_test.py PATH-TO-PLUMORA
"""

import os
import shutil
import stat
import sys

from testkit import safety_support as safety  # noqa: E402

# Relative path -> mode, folders ending in "/".
MODES = {
    "Private/": 0o700, "Private/Deeper/": 0o700, "Private/Deeper/a.mp3": 0o600,
    "Shared/": 0o750, "Shared/b.mp3": 0o640,
    "Open/": 0o777, "Open/c.mp3": 0o4755,
    "Private/Opened/": 0o755, "Private/Opened/d.mp3": 0o644,
    "Shared/Opened/": 0o777, "Shared/Opened/e.mp3": 0o644,
}


def shut_above(relative):
    """The bits of 0o077 that the folders above relative in the tree leave open."""
    kept, parts = 0o077, relative.rstrip("/").split("/")
    for depth in range(1, len(parts)):
        mode = MODES[("/".join(parts[:depth])) + "/"]
        if mode & 0o011 != 0o011:
            kept &= 0o070 if mode & 0o010 else 0
    return kept


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    plumora = os.path.abspath(sys.argv[1])
    work = safety.work_folder("plumora-modes-")
    os.chmod(work, 0o755)  # the folders above the tree let everyone through
    problems = []
    try:
        for umask in (0o022, 0o077):
            tree, output = os.path.join(work, "Music"), os.path.join(work, "Out")
            shutil.rmtree(tree, ignore_errors=True)
            shutil.rmtree(output, ignore_errors=True)
            os.mkdir(output)
            for number, relative in enumerate(sorted(MODES)):
                path = os.path.join(tree, relative)
                if relative.endswith("/"):
                    os.makedirs(path, exist_ok=True)
                else:
                    with open(path, "wb") as out:
                        out.write(safety.song("tagged", number, 3000))
            for relative in sorted(MODES, reverse=True):
                os.chmod(os.path.join(tree, relative), MODES[relative])
            code, out, err = safety.run(plumora, ["--output", output, tree], preexec=lambda: os.umask(umask))
            if err or safety.summary_counts(out) is None:
                problems.append("umask %03o: exit %d, %r, %r" % (umask, code, out, err))
            for relative, mode in MODES.items():
                path = os.path.join(output, "Music", relative)
                if not os.path.exists(path):
                    problems.append("umask %03o: %s is missing" % (umask, relative))
                    continue
                want = mode & (0o777 if relative.endswith("/") else 0o666) & ~umask
                if relative.endswith("/"):
                    want &= 0o700 | shut_above(relative)
                got = stat.S_IMODE(os.stat(path).st_mode)
                if got != want:
                    problems.append("umask %03o: %s is %04o, its source %04o: not %04o" % (umask, relative, got, mode, want))
            print("umask %03o: %s" % (umask, ", ".join("%s %04o" % (relative, stat.S_IMODE(os.stat(os.path.join(
                output, "Music", relative)).st_mode)) for relative in sorted(MODES)
                if os.path.exists(os.path.join(output, "Music", relative)))))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return safety.verdict(problems, "no output file or folder is more open than its source")


if __name__ == "__main__":
    sys.exit(main())
