#!/usr/bin/env python3
"""Runs `plumora` on the file systems of USB sticks: exFAT through exfat-fuse
and FAT32 through fusefat, each made here on a loop device of 48 MB.

Usage: fat_volumes_test.py PATH-TO-PLUMORA

Neither keeps an owner, permission bits or extended attributes per file,
nor hard links or files without a name; fusefat refuses every permission
change (ENOSYS). On each, a small album of real MP3 files (lame, tagged by
mutagen) is slimmed in place, and into an output folder from a source on the
stick and from one on the computer: every file is rewritten to the result a
run on the computer's own file system makes, its audio unchanged as ffmpeg
reads it, no temporary file is left, and a second run in place (over the
output for an output run) writes nothing.

A run killed right after it made its temporary file (strace delivers the
SIGKILL as the run's first linkat begins, the step that names the file for
its identity) leaves that file behind, without any mark of a file being
made: these file systems keep no permission bits. The next run, in place or
into the same output folder, removes it. There a temporary file is known by
its name alone: files of names that only look like temporary names stay, as
does a temporary file that a running program holds (flock).

Needs root, for the loop devices and the mounts; without it, or when a tool
is missing or a mount fails, the test says why and is skipped (exit 77).
"""

import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from testkit import safety_support as safety
from testkit.mp3bytes import TEMPORARY_NAME
from testkit.volumes import SETUP_TIMEOUT, LoopVolume

from mutagen.id3 import APIC, COMM, ID3, PRIV, TALB, TIT2, TPE1, TRCK, TXXX

SIZE_MB = 48
# The album: relative path -> title. Names differ by more than case, as on
# any FAT volume.
ALBUM = {
    "01 Opening.mp3": "Opening",
    "02 日本語の曲.mp3": "日本語の曲",
    "03 Third.mp3": "Third",
    "Disc 2/04 Encore.mp3": "Encore",
}
# What each file system is made and mounted with (mount takes the loop
# device and the folder), and whether it takes names beyond ASCII: fusefat
# refuses to make one (EPERM).
FILE_SYSTEMS = {
    "exFAT": {"make": ["mkfs.exfat"], "mount": ["mount.exfat-fuse"], "check": ["fsck.exfat", "-n"],
              "any names": True},
    "FAT32": {"make": ["mkfs.vfat", "-F", "32"], "mount": ["fusefat", "-o", "rw+"], "check": ["fsck.vfat", "-n"],
              "any names": False},
}
STRACE = shutil.which("strace")
FFMPEG = shutil.which("ffmpeg")
LAME = shutil.which("lame")
NOTHING_WRITTEN = "書き込み不要（既にスリム） %d"


class Skip(Exception):
    pass


def make_album(work):
    """The album's files, encoded by lame from a tone and tagged by mutagen
    with what a slim tag drops and what it keeps: answers relative path ->
    bytes, and relative path -> the MD5 of its audio (packets_md5)."""
    wav = os.path.join(work, "tone.wav")
    subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=1", "-ac", "1", "-ar", "44100", wav], check=True)
    files, audio = {}, {}
    for number, (relative, title) in enumerate(ALBUM.items()):
        path = os.path.join(work, "song%d.mp3" % number)
        subprocess.run([LAME, "--quiet", "-b", "64", wav, path], check=True, capture_output=True)
        tags = ID3()
        tags.add(TIT2(encoding=1, text=title))
        tags.add(TPE1(encoding=1, text="アーティスト"))
        tags.add(TALB(encoding=1, text="Stick"))
        tags.add(TRCK(encoding=0, text="%d/4" % (number + 1)))
        tags.add(APIC(encoding=0, mime="image/jpeg", type=3, desc="", data=b"\xff\xd8\xff\xe0" + bytes(200) * 20))
        tags.add(COMM(encoding=1, lang="jpn", desc="", text="コメント"))
        tags.add(TXXX(encoding=1, desc="replaygain_track_gain", text="-6.5 dB"))
        tags.add(PRIV(owner="WM/MediaClassPrimaryID", data=bytes(16)))
        tags.save(path, v2_version=3, v1=2)
        with open(path, "rb") as source:
            files[relative] = source.read()
        audio[relative] = packets_md5(path)
    return files, audio


def packets_md5(path):
    """The MD5 of the audio packets as ffmpeg reads them, without decoding."""
    return subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-nostdin", "-i", path, "-map", "0:a",
                           "-c", "copy", "-f", "md5", "-"], check=True, capture_output=True,
                          timeout=60).stdout.decode().strip()


class Volume(LoopVolume):
    """A file system of FILE_SYSTEMS made on a loop device and mounted, until
    finish()."""

    def __init__(self, name, base):
        super().__init__(base, name, SIZE_MB << 20)

    def make(self):
        kind = FILE_SYSTEMS[self.name]
        for tool in (kind["make"][0], kind["mount"][0]):
            if not shutil.which(tool):
                raise Skip("%s is not installed (make and mount %s)" % (tool, self.name))
        problem = self.set_up(kind["make"], kind["mount"])
        if problem:
            raise Skip(problem)

    def finish(self, checks=None):
        """Unmounts the file system and, given checks, checks it is sound; then
        detaches its loop device."""
        if self.mounted:
            unmounted = self.unmount()
            if checks and checks.check("%s: cannot be unmounted" % self.name, unmounted):
                done = subprocess.run(FILE_SYSTEMS[self.name]["check"] + [self.loop], capture_output=True, text=True,
                                      timeout=SETUP_TIMEOUT)
                checks.check("%s: not sound after the runs: %s" % (self.name, done.stdout + done.stderr),
                             done.returncode == 0)
        self.close()


class Checks:
    def __init__(self):
        self.failures = []

    def check(self, what, condition):
        if not condition:
            self.failures.append(what)
        return condition


def run(plumora, arguments):
    return safety.run(plumora, arguments, timeout=120)


def kill_after_temporary(plumora, arguments):
    """Runs plumora under strace, which kills it (SIGKILL) as its first
    linkat begins; answers whether it was killed so."""
    done = subprocess.run([STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=linkat", "-e",
                           "inject=linkat:signal=SIGKILL:when=1", plumora] + arguments, stdin=subprocess.DEVNULL,
                          capture_output=True, env=safety.environment(), timeout=120)
    return done.returncode == -signal.SIGKILL


def check_results(checks, label, root, files, expected, audio):
    """Every file below root is its expected result, its audio unchanged,
    and no temporary file is there."""
    written = safety.snapshot(root)
    checks.check("%s: the files %s, not %s" % (label, sorted(files), sorted(written)),
                 sorted(written) == sorted(files))
    for relative in files:
        path = os.path.join(root, relative)
        if not checks.check("%s: %s is not its result" % (label, relative),
                            written.get(relative) == expected[relative]):
            continue
        checks.check("%s: %s: the audio changed" % (label, relative), packets_md5(path) == audio[relative])


def check_nothing_written(checks, plumora, label, root, files):
    """A run in place over root writes nothing: every file is slim."""
    before = safety.snapshot(root)
    code, out, err = run(plumora, ["--in-place", "-v", root])
    checks.check("%s, second run: exit %d, %r" % (label, code, err), code == 0 and not err)
    checks.check("%s, second run: not every file slim already: %r" % (label, out),
                 (NOTHING_WRITTEN % len(files)) in out)
    checks.check("%s, second run: a file changed" % label, safety.snapshot(root) == before)


def whole_run(checks, label, code, out, err, files):
    """The run went to its end and wrote every file."""
    count = len(files)
    checks.check("%s: exit %d, %r, %r" % (label, code, out, err),
                 code == 0 and not err and safety.summary_counts(out) == (False, count, count, count))


def whole_runs(checks, plumora, volume, base, files, expected, audio):
    name = volume.name
    tree = os.path.join(volume.mount, "InPlace", "Album")
    safety.write_tree(tree, files)
    code, out, err = run(plumora, ["--in-place", tree])
    whole_run(checks, name + " in place", code, out, err, files)
    check_results(checks, name + " in place", tree, files, expected, audio)
    check_nothing_written(checks, plumora, name + " in place", tree, files)

    # From a source on the stick, and from one on the computer, as slimmed
    # copies are made for a stick.
    for where, source_base in (("stick", volume.mount), ("computer", base)):
        label = "%s to an output folder from the %s" % (name, where)
        source = os.path.join(source_base, "Source " + name, "Album")
        output = os.path.join(volume.mount, "Out from the " + where)
        safety.write_tree(source, files)
        os.mkdir(output)
        code, out, err = run(plumora, ["--output", output, source])
        whole_run(checks, label, code, out, err, files)
        checks.check("%s: a source changed" % label, safety.snapshot(source) == files)
        check_results(checks, label, os.path.join(output, "Album"), files, expected, audio)
        check_nothing_written(checks, plumora, label, os.path.join(output, "Album"), files)


def kills(checks, plumora, volume, files, expected):
    """A run killed right after it made its temporary file, in place and
    into an output folder, leaves the file; the next run removes it."""
    name = volume.name
    for mode in ("in place", "to an output folder"):
        label = "%s, killed %s" % (name, mode)
        source = os.path.join(volume.mount, "Kill " + mode, "Album")
        output = os.path.join(volume.mount, "Kill " + mode + " out") if mode != "in place" else None
        safety.write_tree(source, files)
        arguments = ["--output", output, source] if output else ["--in-place", source]
        if output:
            os.mkdir(output)
        written = os.path.join(output, "Album") if output else source
        if not checks.check("%s: the run was not killed at its first linkat" % label,
                            kill_after_temporary(plumora, arguments)):
            continue
        left = safety.temporary_files(written)
        checks.check("%s: one temporary file left, not %s" % (label, left), len(left) == 1)
        if not output:
            checks.check("%s: a file changed" % label, {
                relative: content for relative, content in safety.snapshot(source).items()
                if not TEMPORARY_NAME.match(os.path.basename(relative))} == files)
        code, out, err = run(plumora, arguments)
        checks.check("%s, the next run: exit %d, %r, %r" % (label, code, out, err), code == 0 and not err)
        checks.check("%s, the next run: temporary files left: %s" % (label, safety.temporary_files(written)),
                     safety.temporary_files(written) == [])
        checks.check("%s, the next run: not every result" % label, safety.snapshot(written) == expected)


# Files of names that only look like those of temporary files, and what
# they hold: no run removes them.
LOOK_ALIKES = {
    ".~plumora-0123abc.partial": b"seven digits",
    ".~plumora-0123abcd.part": b"another ending",
    "~plumora-0123abcd.partial": b"no dot before",
    ".~plumora-0123ABCD.partial": b"capital digits",
    ".~plumora-0123abcd.partial.mp3": b"an MP3 name",
}


def look_alikes(checks, plumora, volume, files, expected):
    """Where the name alone tells, only a name that is a temporary name is
    removed, and only while no run holds its file."""
    label = "%s, temporary names alone" % volume.name
    tree = os.path.join(volume.mount, "Look-alikes", "Album")
    safety.write_tree(tree, files)
    safety.write_tree(tree, LOOK_ALIKES)
    held, stale = (os.path.join(tree, name) for name in (".~plumora-89abcdef.partial", ".~plumora-76543210.partial"))
    for path in (held, stale):
        with open(path, "wb") as out:
            out.write(b"a result cut short")
    holder = os.open(held, os.O_RDONLY)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        code, out, err = run(plumora, ["--in-place", tree])
    finally:
        os.close(holder)
    checks.check("%s: exit %d, %r, %r" % (label, code, out, err), code == 0 and not err)
    checks.check("%s: the one no run holds is there still" % label, not os.path.exists(stale))
    checks.check("%s: the one a run holds is gone" % label, os.path.exists(held))
    left = safety.snapshot(tree)
    for name, content in LOOK_ALIKES.items():
        checks.check("%s: %s is not as it was" % (label, name), left.get(name) == content)
    checks.check("%s: not every result" % label, all(left.get(relative) == expected[relative] for relative in files))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: fat_volumes_test.py PATH-TO-PLUMORA")
    plumora = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        return skip("loop devices and mounts need root")
    for tool, package in ((LAME, "lame"), (FFMPEG, "ffmpeg"), (STRACE, "strace")):
        if tool is None:
            return skip("%s is not installed" % package)
    base = tempfile.mkdtemp(prefix="plumora-fat-")
    volumes = [Volume(name, base) for name in FILE_SYSTEMS]
    checks = Checks()
    try:
        files, audio = make_album(base)
        expected = safety.expected_results(plumora, files)
        for volume in volumes:
            volume.make()
        for volume in volumes:
            names = [relative for relative in files if FILE_SYSTEMS[volume.name]["any names"] or relative.isascii()]
            taken = {relative: files[relative] for relative in names}
            expected_here = {relative: expected[relative] for relative in names}
            whole_runs(checks, plumora, volume, base, taken, expected_here, audio)
            kills(checks, plumora, volume, taken, expected_here)
            look_alikes(checks, plumora, volume, taken, expected_here)
            volume.finish(checks)
    except Skip as reason:
        return skip(str(reason))
    finally:
        for volume in volumes:
            volume.finish()
        shutil.rmtree(base, ignore_errors=True)
    for failure in checks.failures:
        print("FAIL " + failure)
    print("fat_volumes: %s: %d failed checks" % (", ".join(FILE_SYSTEMS), len(checks.failures)))
    return 1 if checks.failures else 0


def skip(reason):
    print("fat_volumes: skipped: " + reason)
    return 77


if __name__ == "__main__":
    sys.exit(main())
