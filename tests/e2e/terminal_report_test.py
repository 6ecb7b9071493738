#!/usr/bin/env python3
"""End-to-end tests of what the terminal program `plumora` reports and of the
runs that write less: the line under the summary (the files left alone by
reason, failures, folders not listed, files not in the output, bytes saved),
--quiet, the line per file of --dry-run and --verbose, a dry run that writes
nothing at all, a second run that writes nothing, --keep-times, --copy-others,
and a run that goes on past a file that cannot be written.

Usage: terminal_report_test.py PATH-TO-PLUMORA [unittest options]
"""

import fcntl
import os
import pwd
import shutil
import socket
import stat
import subprocess
import sys
import unittest

from testkit import terminal_support as support  # noqa: E402
from testkit.terminal_support import (DRY_RUN_NOTE, SONG, SONG_SLIMMED, USAGE_HINT, PlumoraTestCase, failure_line,  # noqa: E402
                              detail_line, identical_line, identities, left_alone_line, lock_path, rewritten_line,
                              snapshot, summary_line, write_tree)
from testkit.mp3bytes import LATIN1, audio_frames, frame23, id3v1, id3v2_tag, text23  # noqa: E402

SETPRIV = shutil.which("setpriv")

CLEAN = audio_frames(6, 23) + id3v1(title=b"Clean")
V24 = id3v2_tag(4, [text23(b"TIT2", LATIN1, "Four")]) + audio_frames(6, 29) + id3v1(title=b"Four")
OTHER_VERSION = id3v2_tag(5, [text23(b"TIT2", LATIN1, "Five")]) + audio_frames(6, 31)
UNTAGGED = audio_frames(6, 37)
NOT_MPEG = b"RIFF\x24\x00\x00\x00WAVEfmt " + bytes(200) + id3v1(title=b"Wave")
TWO_BLOCKS = audio_frames(6, 41) + id3v1(title=b"One") + id3v1(title=b"Two")
TWO_BLOCKS_SLIMMED = audio_frames(6, 41) + id3v1(title=b"Two")
PICTURES = (id3v2_tag(3, [text23(b"TIT2", LATIN1, "Cover"), frame23(b"APIC", b"\x00image/png\x00\x04\x00" + b"b" * 300),
                          frame23(b"APIC", b"\x00image/png\x00\x03\x00" + b"f" * 300)], padding=50) +
            audio_frames(6, 43))
PICTURES_SLIMMED = (id3v2_tag(3, [text23(b"TIT2", LATIN1, "Cover"),
                                  frame23(b"APIC", b"\x00image/png\x00\x04\x00" + b"b" * 300)]) +
                    audio_frames(6, 43) + id3v1(title=b"Cover"))

# name -> (bytes, result in place or None, why it is left alone in place or None)
LIBRARY = {
    "CD1/a.mp3": (SONG, SONG_SLIMMED, None),
    "CD1/b.mp3": (TWO_BLOCKS, TWO_BLOCKS_SLIMMED, None),
    "CD1/pictures.mp3": (PICTURES, PICTURES_SLIMMED, None),
    "clean.mp3": (CLEAN, None, "slim"),
    "v24.mp3": (V24, None, "v24"),
    "five.mp3": (OTHER_VERSION, None, "other"),
    "plain.mp3": (UNTAGGED, None, "untagged"),
    "wave.mp3": (NOT_MPEG, None, "not mpeg"),
    "cover.jpg": (b"\xff\xd8\xff\xe0" + b"\x10" * 300, None, None),
    "list.m3u": (b"CD1/a.mp3\n", None, None),
}


def library_files():
    return {name: data for name, (data, _, _) in LIBRARY.items()}


def library_counts(keys=None):
    """(rewritten, mp3 files, files, left alone by reason, bytes saved) of a run in place."""
    left = {}
    for _, result, reason in LIBRARY.values():
        if reason:
            left[reason] = left.get(reason, 0) + 1
    rewritten = [(data, result) for data, result, _ in LIBRARY.values() if result is not None]
    mp3 = sum(1 for name in LIBRARY if name.endswith(".mp3"))
    saved = sum(len(data) - len(result) for data, result in rewritten)
    return len(rewritten), mp3, len(LIBRARY), left, saved


class DetailLineTest(PlumoraTestCase):
    def setUp(self):
        super().setUp()
        self.album = self.path("Music", "Album")
        write_tree(self.album, library_files())

    def test_each_reason_in_place(self):
        rewritten, mp3, files, left, saved = library_counts()
        rc, out, err = self.run_plumora("--in-place", self.album)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, summary_line(rewritten, mp3, files) + detail_line(left=left, saved=saved))
        self.assertEqual(snapshot(self.album),
                         {name: result or data for name, (data, result, _) in LIBRARY.items()})

    def test_files_that_cannot_be_written_to(self):
        # Read-only and locked files are left alone and counted by reason.
        read_only = os.path.join(self.album, "read-only.mp3")
        locked = os.path.join(self.album, "locked.mp3")
        write_tree(self.album, {"read-only.mp3": SONG, "locked.mp3": SONG})
        os.chmod(read_only, 0o444)
        rewritten, mp3, files, left, saved = library_counts()
        left.update({"read-only": 1, "unreadable": 1})
        with open(locked, "rb") as holder:
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            rc, out, err = self.run_plumora("--in-place", self.album)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, summary_line(rewritten, mp3 + 2, files + 2) + detail_line(left=left, saved=saved))
        self.assertEqual(snapshot(self.album)["read-only.mp3"], SONG)
        self.assertEqual(snapshot(self.album)["locked.mp3"], SONG)

    def test_v24_hint_only_without_the_option(self):
        for name, options in (("without --v24", []), ("with --v24", ["--v24"])):
            with self.subTest(name):
                write_tree(self.album, library_files())
                rc, out, err = self.run_plumora("--in-place", *options, self.album)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual("（--v24 で処理できます）" in out, not options, out)

    @unittest.skipIf(os.geteuid() == 0 and not SETPRIV, "as root without setpriv every folder is writable")
    def test_folders_that_refuse_new_files_or_cannot_be_listed(self):
        user_command = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            user_command = [SETPRIV, "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid, "--clear-groups"]
            for folder, dirs, names in os.walk(self.root):
                for name in dirs + names:
                    os.chown(os.path.join(folder, name), nobody.pw_uid, nobody.pw_gid)
            os.chown(self.root, nobody.pw_uid, nobody.pw_gid)
        write_tree(self.album, {"Closed/x.mp3": SONG, "Fixed/y.mp3": SONG})
        if user_command:
            for relative in ("Closed", "Closed/x.mp3", "Fixed", "Fixed/y.mp3"):
                os.chown(os.path.join(self.album, relative), nobody.pw_uid, nobody.pw_gid)
        os.chmod(os.path.join(self.album, "Closed"), 0)
        os.chmod(os.path.join(self.album, "Fixed"), 0o555)  # listed, but no new file goes in
        rewritten, mp3, files, left, saved = library_counts()
        left["folder"] = 1
        process = subprocess.run(user_command + [support.PLUMORA, "--in-place", self.album], capture_output=True,
                                 env=self.env, cwd="/", timeout=60)
        os.chmod(os.path.join(self.album, "Closed"), 0o755)
        os.chmod(os.path.join(self.album, "Fixed"), 0o755)
        self.assertEqual((process.returncode, process.stderr.decode()), (0, ""))
        self.assertEqual(process.stdout.decode(), summary_line(rewritten, mp3 + 1, files + 1) +
                         detail_line(left=left, unlisted=1, saved=saved))
        self.assertEqual(snapshot(self.album)["Fixed/y.mp3"], SONG)

    def test_output_folder_counts_what_it_leaves_out(self):
        out_folder = self.path("Out")
        rc, out, err = self.run_plumora("--output", out_folder, self.album)
        self.assertEqual((rc, err), (0, ""))
        # Into an output folder a slim file is written too: only what the
        # rewrite refuses and what is no MP3 file stays out.
        written = {name: result or data for name, (data, result, reason) in LIBRARY.items()
                   if name.endswith(".mp3") and reason in (None, "slim")}
        left = {reason: 1 for _, _, reason in LIBRARY.values() if reason not in (None, "slim")}
        saved = sum(len(LIBRARY[name][0]) - len(result) for name, result in written.items())
        mp3 = sum(1 for name in LIBRARY if name.endswith(".mp3"))
        self.assertEqual(out, summary_line(len(written), mp3, len(LIBRARY)) +
                         detail_line(left=left, not_in_output=len(LIBRARY) - len(written), saved=saved))
        self.assertEqual(snapshot(os.path.join(out_folder, "Album")), written)

    def test_quiet_prints_only_the_summary_line(self):
        rewritten, mp3, files, _, _ = library_counts()
        # Into an output folder a slim file is written too.
        into_output = rewritten + sum(1 for _, _, reason in LIBRARY.values() if reason == "slim")
        cases = [
            # name, arguments, files rewritten
            ("in place", ["-q", "--in-place"], rewritten),
            ("dry run", ["--quiet", "-n", "--in-place"], rewritten),
            ("grouped with the dry run", ["-qn", "--in-place"], rewritten),
            ("output", ["-q", "--output", self.path("Out")], into_output),
        ]
        for name, arguments, expected in cases:
            with self.subTest(name):
                write_tree(self.album, library_files())
                shutil.rmtree(self.path("Out"), ignore_errors=True)
                rc, out, err = self.run_plumora(*arguments, self.album)
                self.assertEqual((rc, out, err), (0, summary_line(expected, mp3, files), ""))

    def test_quiet_still_shows_errors(self):
        missing = self.path("Nope")
        rc, out, err = self.run_plumora("-q", "--in-place", missing)
        self.assertEqual((rc, out, err), (1, "", f"Plumora: フォルダ {missing} が見つかりません\u3000\n"))


class DryRunTest(PlumoraTestCase):
    def setUp(self):
        super().setUp()
        self.album = self.path("Music", "Album")
        write_tree(self.album, library_files())

    def expected_lines(self, in_place=True):
        lines = set()
        for name, (data, result, reason) in LIBRARY.items():
            path = os.path.join(self.album, name)
            if not name.endswith(".mp3"):
                continue
            if reason == "slim" and not in_place:
                lines.add(rewritten_line(path, len(data), len(data)))
            elif reason:
                lines.add(left_alone_line(path, reason))
            else:
                lines.add(rewritten_line(path, len(data), len(result)))
        return lines

    def assertLinesMatch(self, lines, expected):
        """Each line of a file begins as expected, once; a rewritten file's
        line may go on with the kinds of frames dropped."""
        self.assertEqual(len(lines), len(expected), lines)
        unmatched = {want.rstrip("\n") for want in expected}
        for line in (line.rstrip("\n") for line in lines):
            match = [want for want in unmatched if line == want or (line.startswith(want) and "書き換え" in want and
                                                                    line[len(want):].startswith("（削除: "))]
            self.assertEqual(len(match), 1, line)
            unmatched.discard(match[0])

    def test_dry_run_writes_nothing_and_prints_what_the_real_run_would(self):
        for name, options, out_folder in (("in place", ["--in-place"], None),
                                          ("into an output folder", ["--output", self.path("Out", "New")],
                                           self.path("Out", "New"))):
            with self.subTest(name):
                write_tree(self.album, library_files())
                before = identities(self.root)
                rc, out, err = self.run_plumora("--dry-run", *options, self.album)
                self.assertEqual((rc, err), (0, DRY_RUN_NOTE))
                self.assertEqual(identities(self.root), before, "a dry run changed a file")
                self.assertFalse(os.path.exists(self.path("Out")), "a dry run made a folder")
                self.assertFalse(os.path.exists(lock_path(self.album)), "a dry run left a lock file")
                lines = out.splitlines(keepends=True)
                mp3 = sum(1 for entry in LIBRARY if entry.endswith(".mp3"))
                self.assertLinesMatch(lines[:mp3], self.expected_lines(out_folder is None))
                # The real run prints the same summary and line under it.
                rc, real, err = self.run_plumora(*options, self.album)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual("".join(lines[mp3:]), real)
                shutil.rmtree(self.path("Out"), ignore_errors=True)

    def test_verbose_prints_the_same_lines_during_a_real_run(self):
        rc, dry, err = self.run_plumora("-n", "--in-place", self.album)
        self.assertEqual(rc, 0)
        rc, real, err = self.run_plumora("-v", "--in-place", self.album)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(sorted(real.splitlines()), sorted(dry.splitlines()))
        self.assertEqual(snapshot(self.album), {name: result or data for name, (data, result, _) in LIBRARY.items()})
        # And the second run, in which every rewritten file is already slim.
        rc, again, err = self.run_plumora("-v", "--in-place", self.album)
        self.assertEqual((rc, err), (0, ""))
        for name, (data, result, _) in LIBRARY.items():
            path = os.path.join(self.album, name)
            if result is not None and data.startswith(b"ID3"):
                self.assertIn(identical_line(path), again)
            elif result is not None:
                self.assertIn(left_alone_line(path, "slim"), again)

    def test_lines_on_standard_output_messages_on_standard_error(self):
        out_folder = self.path("Out")
        os.makedirs(os.path.join(out_folder, "Album"))
        with open(os.path.join(out_folder, "Album", "CD1"), "wb") as blocker:  # a file where a folder must go
            blocker.write(b"in the way")
        rc, out, err = self.run_plumora("-v", "--output", out_folder, self.album)
        self.assertEqual(rc, 3)
        failed = [name for name in LIBRARY if name.startswith("CD1/")]
        for name in failed:
            path = os.path.join(self.album, name)
            message = failure_line(os.path.join(out_folder, "Album", name), os.strerror(20), source=path)
            self.assertIn(message, err)
            self.assertIn(f"{path}: 失敗（書き込み", out)
            self.assertNotIn(path, err.replace(message, ""))
        self.assertNotIn("失敗（", err)


class SecondRunTest(PlumoraTestCase):
    def test_second_run_in_place_writes_nothing(self):
        album = self.path("Music", "Album")
        write_tree(album, library_files())
        rc, out, err = self.run_plumora("--in-place", album)
        self.assertEqual((rc, err), (0, ""))
        before = identities(album)
        _, mp3, files, left, _ = library_counts()
        # A result with an ID3v2 tag is counted as the first run counted it;
        # one without is slim now, with nothing to change. None is written.
        tagged = sum(1 for data, result, _ in LIBRARY.values() if result is not None and data.startswith(b"ID3"))
        untagged = sum(1 for data, result, _ in LIBRARY.values() if result is not None and not data.startswith(b"ID3"))
        left["slim"] += untagged
        rc, out, err = self.run_plumora("--in-place", album)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, summary_line(tagged, mp3, files) + detail_line(left=left, identical=tagged))
        self.assertEqual(identities(album), before)

    def test_keep_times(self):
        old = (978307200, 978393600)  # access and modification times of 2001
        for name, options, in_place in (("in place", ["--in-place"], True),
                                        ("output", ["--output", self.path("Out"), "--copy-others"], False)):
            for keep in (True, False):
                with self.subTest(name, keep_times=keep):
                    album = self.path("Music", "Album")
                    shutil.rmtree(self.path("Out"), ignore_errors=True)
                    write_tree(album, {"a.mp3": SONG, "cover.jpg": b"\xff\xd8picture"})
                    for file_name in ("a.mp3", "cover.jpg"):
                        os.utime(os.path.join(album, file_name), old)
                    rc, out, err = self.run_plumora(*(["--keep-times"] if keep else []), *options, album)
                    self.assertEqual((rc, err), (0, ""))
                    written = os.path.join(album if in_place else self.path("Out", "Album"), "a.mp3")
                    times = os.stat(written)  # before the read below, which may change the access time
                    self.assertEqual((int(times.st_atime), int(times.st_mtime)) == old, keep, (times, old))
                    if not in_place:
                        # A copy is the file as it is, its times too, as cp -p makes it.
                        copied = os.stat(self.path("Out", "Album", "cover.jpg"))
                        self.assertEqual((int(copied.st_atime), int(copied.st_mtime)), old)
                    with open(written, "rb") as f:
                        self.assertEqual(f.read(), SONG_SLIMMED)


class CopyOthersTest(PlumoraTestCase):
    def test_output_folder_becomes_a_whole_copy(self):
        album = self.path("Music", "Album")
        write_tree(album, library_files())
        os.makedirs(os.path.join(album, "Empty"))
        out_folder = self.path("Out")
        rc, out, err = self.run_plumora("--copy-others", "--output", out_folder, album)
        self.assertEqual((rc, err), (0, ""))
        written = {name for name, (_, _, reason) in LIBRARY.items() if name.endswith(".mp3") and reason in (None, "slim")}
        left = {reason: 1 for _, _, reason in LIBRARY.values() if reason not in (None, "slim")}
        saved = sum(len(data) - len(result) for data, result, _ in LIBRARY.values() if result is not None)
        mp3 = sum(1 for name in LIBRARY if name.endswith(".mp3"))
        self.assertEqual(out, summary_line(len(written), mp3, len(LIBRARY)) +
                         detail_line(left=left, copied=len(LIBRARY) - len(written), saved=saved))
        expected = {name: result or data for name, (data, result, _) in LIBRARY.items()}
        self.assertEqual(snapshot(os.path.join(out_folder, "Album")), expected)
        self.assertEqual(snapshot(album), library_files())

    def test_in_place_nothing_is_copied(self):
        album = self.path("Music", "Album")
        write_tree(album, library_files())
        rewritten, mp3, files, left, saved = library_counts()
        # Copies go into an output folder: in place, the option is wrong usage,
        # and nothing is read or written.
        before = snapshot(album)
        rc, out, err = self.run_plumora("--copy-others", "--in-place", album)
        self.assertEqual((rc, out), (2, ""))
        self.assertEqual(err, "plumora: --copy-others needs --output: it cannot be given with --in-place\n" + USAGE_HINT)
        self.assertEqual(snapshot(album), before)


class KeepGoingTest(PlumoraTestCase):
    def test_a_file_that_cannot_be_written_is_counted_and_the_run_goes_on(self):
        album = self.path("Music", "Album")
        write_tree(album, {"CD1/a.mp3": SONG, "CD2/b.mp3": SONG, "CD3/c.mp3": SONG})
        out_folder = self.path("Out")
        os.makedirs(os.path.join(out_folder, "Album"))
        with open(os.path.join(out_folder, "Album", "CD2"), "wb") as blocker:  # a file where a folder must go
            blocker.write(b"in the way")
        rc, out, err = self.run_plumora("--output", out_folder, album)
        failed = os.path.join(album, "CD2", "b.mp3")
        self.assertEqual(rc, 3)
        # The message names the file and the system's reason.
        self.assertEqual(err, failure_line(os.path.join(out_folder, "Album", "CD2", "b.mp3"), os.strerror(20), failed))
        self.assertEqual(out, summary_line(2, 3, 3) + detail_line(failed=1, saved=2 * (len(SONG) - len(SONG_SLIMMED))))
        self.assertEqual(snapshot(os.path.join(out_folder, "Album")),
                         {"CD1/a.mp3": SONG_SLIMMED, "CD2": b"in the way", "CD3/c.mp3": SONG_SLIMMED})
        self.assertEqual(snapshot(album), {"CD1/a.mp3": SONG, "CD2/b.mp3": SONG, "CD3/c.mp3": SONG})


class SpecialFilesTest(PlumoraTestCase):
    """Devices, pipes, sockets and links that lead nowhere under .mp3 names:
    never opened for writing (none of them can hold the run), each left alone
    once as no regular file, and none copied."""

    SPECIAL = ["fifo.mp3", "null.mp3", "to fifo.mp3", "nowhere.mp3", "socket.mp3"]

    def make_album(self):
        album = self.path("Music", "Album")
        write_tree(album, {"a.mp3": SONG})
        os.mkfifo(os.path.join(album, "fifo.mp3"))
        os.symlink("/dev/null", os.path.join(album, "null.mp3"))
        os.symlink("fifo.mp3", os.path.join(album, "to fifo.mp3"))
        os.symlink("gone", os.path.join(album, "nowhere.mp3"))
        bound = socket.socket(socket.AF_UNIX)
        bound.bind(os.path.join(album, "socket.mp3"))
        self.addCleanup(bound.close)
        return album

    def test_each_is_left_alone_once(self):
        saved = len(SONG) - len(SONG_SLIMMED)
        # Not even counted as left out of the output: --copy-others would not
        # copy them either.
        for name, options in (("in place", ["--in-place"]), ("output", ["--output"]),
                              ("whole copy", ["--copy-others", "--output"])):
            with self.subTest(name):
                shutil.rmtree(self.path("Music"), ignore_errors=True)
                shutil.rmtree(self.path("Out"), ignore_errors=True)
                album = self.make_album()
                arguments = options + ([self.path("Out")] if options[-1] == "--output" else [])
                rc, out, err = self.run_plumora("-v", *arguments, album, timeout=20)
                self.assertEqual((rc, err), (0, ""))
                lines = out.splitlines(keepends=True)
                for special in self.SPECIAL:
                    self.assertEqual(lines.count(left_alone_line(os.path.join(album, special), "not a file")), 1,
                                     special)
                self.assertEqual(lines[-2:], [summary_line(1, 6, 6),
                                              detail_line(left={"not a file": len(self.SPECIAL)}, saved=saved)])
                self.assertEqual(len(lines), len(self.SPECIAL) + 3)
                result = album if options == ["--in-place"] else self.path("Out", "Album")
                with open(os.path.join(result, "a.mp3"), "rb") as f:
                    self.assertEqual(f.read(), SONG_SLIMMED)
                if result != album:
                    self.assertEqual(os.listdir(result), ["a.mp3"])
                self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(album, "fifo.mp3")).st_mode))
                self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))


class MetAgainTest(PlumoraTestCase):
    """A file met again under another name in the same run: the second name
    of a hard-linked pair, and a folder met again through a link."""

    def test_second_name_is_done_as_the_slim_file_it_is(self):
        album = self.path("Music", "Album")
        write_tree(album, {"real/a.mp3": SONG, "real/c.mp3": SONG})
        os.link(os.path.join(album, "real", "a.mp3"), os.path.join(album, "real", "b.mp3"))
        os.symlink("real", os.path.join(album, "again"))
        names = ["real/a.mp3", "real/b.mp3", "real/c.mp3", "again/a.mp3", "again/b.mp3", "again/c.mp3"]
        saved = len(SONG) - len(SONG_SLIMMED)
        rc, out, err = self.run_plumora("-v", "--in-place", album)
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines(keepends=True)
        # Two files, each rewritten once under the name met first; every
        # other name finds it slim: processed, nothing to write.
        rewritten = [line for line in lines if "書き換え" in line]
        self.assertEqual(len(rewritten), 2, out)
        for name in names:
            path = os.path.join(album, name)
            self.assertEqual(sum(1 for line in lines if line.startswith(path + ": ")), 1, name)
            if not any(line.startswith(rewritten_line(path, len(SONG), len(SONG_SLIMMED))) for line in rewritten):
                self.assertIn(identical_line(path), lines)
        self.assertEqual(lines[-2:], [summary_line(6, 6, 6), detail_line(identical=4, saved=2 * saved)])
        self.assertEqual(snapshot(os.path.join(album, "real")),
                         {"a.mp3": SONG_SLIMMED, "b.mp3": SONG_SLIMMED, "c.mp3": SONG_SLIMMED})
        self.assertEqual(os.stat(os.path.join(album, "real", "a.mp3")).st_nlink, 2)
        # Into an output folder each name gets its result.
        write_tree(album, {"real/c.mp3": SONG})
        os.unlink(os.path.join(album, "real", "b.mp3"))
        write_tree(album, {"real/a.mp3": SONG})
        os.link(os.path.join(album, "real", "a.mp3"), os.path.join(album, "real", "b.mp3"))
        rc, out, err = self.run_plumora("--output", self.path("Out"), album)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, summary_line(6, 6, 6) + detail_line(saved=6 * saved))
        self.assertEqual(snapshot(self.path("Out", "Album")), {name: SONG_SLIMMED for name in names})


if __name__ == "__main__":
    support.take_program("usage: terminal_report_test.py PATH-TO-PLUMORA [unittest options]")
    unittest.main()
