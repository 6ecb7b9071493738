"""The names of the temporary files `plumora` leaves when a run is stopped,
for tests that make such leftovers themselves. On POSIX the number in a
temporary name ".~plumora-<8 hex digits>.partial" is bound to the file's own
device and inode (BoundTemporaryNumber, asked of the program's own code): a file whose
name does not carry its own number was not made by the program, and no run
removes it.
"""

import os
import subprocess

NEW_FILE = 1  # a new file that was to take a destination's place


def bound_number(device, inode, kind=NEW_FILE, attempt=0):
    """The number of the temporary name bound to the identity, as the
    program makes it (tests/TemporaryNameTool.cpp, named by the environment
    variable PLUMORA_TEMPORARY_NAME)."""
    tool = os.environ["PLUMORA_TEMPORARY_NAME"]
    done = subprocess.run([tool, str(device), str(inode), str(kind), str(attempt)], check=True, capture_output=True,
                          text=True)
    return int(done.stdout, 16)


def temporary_name(number):
    return ".~plumora-%08x.partial" % number


def make_stale_temporary(path):
    """Renames the file at path to the temporary name bound to it, beside it,
    as a run stopped before its rename leaves a new file; answers the new path."""
    status = os.stat(path)
    stale = os.path.join(os.path.dirname(path), temporary_name(bound_number(status.st_dev, status.st_ino)))
    os.rename(path, stale)
    return stale
