"""The names of the temporary files `plumora` leaves when a run is stopped,
for tests that make such leftovers themselves. On POSIX the number in a
temporary name ".~plumora-<8 hex digits>.partial" is bound to the file's own
device and inode (platform/TempName.cpp, BoundTemporaryNumber): a file whose
name does not carry its own number was not made by the program, and no run
removes it.
"""

import os

MASK = (1 << 64) - 1
NEW_FILE = 1  # a new file that was to take a destination's place


def _scramble(value):
    value ^= value >> 33
    value = (value * 0xFF51AFD7ED558CCD) & MASK
    value ^= value >> 33
    value = (value * 0xC4CEB9FE1A85EC53) & MASK
    value ^= value >> 33
    return value


def bound_number(device, inode, kind=NEW_FILE, attempt=0):
    mixed = _scramble(_scramble(device ^ 0x706C756D6F7261) ^ inode)
    mixed = _scramble(mixed ^ (kind << 56) ^ (attempt << 48))
    return (mixed ^ (mixed >> 32)) & 0xFFFFFFFF


def temporary_name(number):
    return ".~plumora-%08x.partial" % number


def make_stale_temporary(path):
    """Renames the file at path to the temporary name bound to it, beside it,
    as a run stopped before its rename leaves a new file; answers the new path."""
    status = os.stat(path)
    stale = os.path.join(os.path.dirname(path), temporary_name(bound_number(status.st_dev, status.st_ino)))
    os.rename(path, stale)
    return stale
