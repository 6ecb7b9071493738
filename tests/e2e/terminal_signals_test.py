#!/usr/bin/env python3
"""End-to-end tests of the terminal program `plumora` when the world around it
moves: Ctrl-C, SIGTERM and SIGHUP during a walk, a reader of standard output
that goes away, standard descriptors closed at the start, too little memory
for a thread, names with control characters, and the progress line on
terminals of different widths.

Usage: terminal_signals_test.py PATH-TO-PLUMORA [unittest options]
"""

import os
import re
import resource
import signal
import subprocess
import sys
import unittest

from testkit import terminal_support as support  # noqa: E402
from testkit.terminal_support import (SONG, SONG_SLIMMED, PlumoraTestCase, failure_line, columns_of, detail_line,  # noqa: E402
                              finish, identical_line, lock_path, run_on_terminal, snapshot, summary_line,
                              wait_for_first_write, write_tree)
from testkit.mp3bytes import LATIN1, SUMMARY, audio_frames, frame23, id3v1, id3v2_tag, text23  # noqa: E402

# The summary that a cancelled run prints, and the line under it.
CANCELLED_RUN = re.compile(r"\A中止しました\n\n処理ファイル (\d+) / MP3ファイル (\d+) / 総ファイル (\d+)\u3000\n内訳: [^\n]*\n\Z")

# A large file whose audio is mostly a hole: made at once, but its result takes
# a while to write. Its tag and its last 128 bytes change; the rest stays.
LARGE_AUDIO_LENGTH = 96 << 20
LARGE_TAG = id3v2_tag(3, [text23(b"TIT2", LATIN1, "Large"), frame23(b"PRIV", b"p" * 100)], padding=500)
LARGE_SLIMMED_TAG = id3v2_tag(3, [text23(b"TIT2", LATIN1, "Large")])


def write_large_file(path):
    with open(path, "wb") as f:
        f.write(LARGE_TAG + b"\xff\xfb\x90\x64")
        f.truncate(len(LARGE_TAG) + LARGE_AUDIO_LENGTH)


def is_large_result(path):
    """Answers whether path holds the whole result of write_large_file."""
    with open(path, "rb") as f:
        if f.read(len(LARGE_SLIMMED_TAG) + 4) != LARGE_SLIMMED_TAG + b"\xff\xfb\x90\x64":
            return False
        left = LARGE_AUDIO_LENGTH - 4
        while left > 0:
            chunk = f.read(min(left, 1 << 22))
            if len(chunk) == 0 or chunk.count(0) != len(chunk):
                return False
            left -= len(chunk)
        return f.read() == id3v1(title=b"Large")


def is_sanitizer_build():
    """A program built with AddressSanitizer or ThreadSanitizer reserves
    terabytes of address space: a limit of it cannot be set for such a
    program."""
    with open(support.PLUMORA, "rb") as f:
        program = f.read()
    return b"__asan_init" in program or b"__tsan_init" in program


BIG_AUDIO = audio_frames(900, 41)  # about 375 KB
BIG = (id3v2_tag(3, [text23(b"TIT2", LATIN1, "Long"), frame23(b"PRIV", b"x" * 500)], padding=4000) + BIG_AUDIO +
       id3v1())
BIG_SLIMMED = id3v2_tag(3, [text23(b"TIT2", LATIN1, "Long")]) + BIG_AUDIO + id3v1(title=b"Long")


class CancelTest(PlumoraTestCase):
    FILE_COUNT = 200
    FOLDER_COUNT = 5

    def make_big_tree(self):
        target = self.path("Big")
        folders = [os.path.join(target, f"disc{n}") for n in range(self.FOLDER_COUNT)]
        write_tree(target, {os.path.join(folders[i % self.FOLDER_COUNT], f"track{i:03}.mp3"): BIG
                            for i in range(self.FILE_COUNT)})
        return target, folders

    def assertEveryFileWhole(self, target):
        results = snapshot(target)
        self.assertEqual(len(results), self.FILE_COUNT)
        for name, data in results.items():
            self.assertIn(data, (BIG, BIG_SLIMMED), f"{name}: neither the original nor the whole result")
        self.assertNoTemporaryFiles(target)
        return sum(1 for data in results.values() if data == BIG_SLIMMED)

    def test_each_cancel_signal_finishes_the_current_file_and_ends_by_that_signal(self):
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(signal_number).name):
                target, folders = self.make_big_tree()
                process = self.start_plumora("--in-place", target)
                self.assertTrue(wait_for_first_write(process, folders))
                process.send_signal(signal_number)
                out, err = finish(process)
                # The program exits with 128 + the signal's number.
                self.assertEqual(process.returncode, 128 + signal_number)
                self.assertEqual(err, "")
                match = CANCELLED_RUN.match(out)
                self.assertIsNotNone(match, out)
                self.assertIsNotNone(SUMMARY.match(out.split("内訳: ")[0]))
                rewritten, mp3, total = (int(match.group(n)) for n in (1, 2, 3))
                self.assertLessEqual(rewritten, mp3)
                self.assertLessEqual(mp3, total)
                self.assertLess(total, self.FILE_COUNT)
                # The walk is over before the counts are read: every file done is counted.
                self.assertEqual(self.assertEveryFileWhole(target), rewritten)
                self.assertGreaterEqual(rewritten, 1)
                self.assertFalse(os.path.exists(lock_path(target)), "the lock file is left behind")
                subprocess.run(["rm", "-rf", target], check=True)

    def test_ctrl_c_during_a_long_write_waits_for_it(self):
        target = self.path("Large")
        os.makedirs(os.path.join(target, "big"))
        large = os.path.join(target, "big", "large.mp3")
        write_large_file(large)
        process = self.start_plumora("--in-place", target)
        self.assertTrue(wait_for_first_write(process, [os.path.join(target, "big")]))
        process.send_signal(signal.SIGINT)
        out, err = finish(process)
        self.assertEqual((process.returncode, err), (128 + signal.SIGINT, ""))
        saved = len(LARGE_TAG) + LARGE_AUDIO_LENGTH - (len(LARGE_SLIMMED_TAG) + LARGE_AUDIO_LENGTH + 128)
        self.assertEqual(out, summary_line(1, 1, 1, cancelled=True) + detail_line(saved=saved))
        self.assertTrue(is_large_result(large))
        self.assertEqual(os.listdir(os.path.join(target, "big")), ["large.mp3"])

    def test_ctrl_c_at_the_question_ends_without_a_summary(self):
        write_tree(self.path("Album"), {"a.mp3": SONG})
        process = subprocess.Popen([support.PLUMORA, self.path("Album")], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        shown = b""
        while b"(c)] " not in shown:
            chunk = os.read(process.stderr.fileno(), 4096)
            self.assertTrue(chunk, shown)
            shown += chunk
        process.send_signal(signal.SIGINT)
        out, _ = finish(process)
        self.assertEqual((process.returncode, out), (128 + signal.SIGINT, ""))
        self.assertEqual(snapshot(self.path("Album")), {"a.mp3": SONG})

    def test_closed_output_ends_the_run_quietly(self):
        target, _ = self.make_big_tree()
        reader, writer = os.pipe()
        process = self.start_plumora("-v", "--in-place", target, stdout=writer)
        os.close(writer)
        with os.fdopen(reader, "rb") as lines:
            first = lines.readline()
        # The reader is gone after the first line.
        _, err = finish(process)
        self.assertTrue(first.decode("utf-8").startswith(target), first)
        self.assertEqual((process.returncode, err), (-signal.SIGPIPE, ""))
        self.assertLess(self.assertEveryFileWhole(target), self.FILE_COUNT)


class StandardDescriptorTest(PlumoraTestCase):
    def test_closed_standard_descriptors_are_never_a_file_of_the_run(self):
        album = self.path("Music", "Album")
        out_folder = self.path("Out")
        for descriptor in (0, 1, 2):
            for mode in ("output", "dry run", "verbose"):
                with self.subTest(descriptor=descriptor, mode=mode):
                    subprocess.run(["rm", "-rf", album, out_folder], check=True)
                    write_tree(album, {"CD1/a.mp3": SONG, "CD2/b.mp3": SONG, "notes.txt": b"text"})
                    os.makedirs(os.path.join(out_folder, "Album"))
                    with open(os.path.join(out_folder, "Album", "CD2"), "wb") as blocker:
                        blocker.write(b"in the way")  # the write of b.mp3 fails and is said
                    arguments = {"output": ["--output", out_folder], "dry run": ["-n", "--in-place"],
                                 "verbose": ["-v", "--in-place"]}[mode]
                    process = subprocess.run([support.PLUMORA, *arguments, album], capture_output=True, env=self.env,
                                             pass_fds=(), preexec_fn=lambda: os.close(descriptor), timeout=60)
                    expected_code = 3 if mode == "output" else 0
                    self.assertEqual(process.returncode, expected_code, process.stderr)
                    source = snapshot(album)
                    if mode == "verbose":
                        self.assertEqual(source, {"CD1/a.mp3": SONG_SLIMMED, "CD2/b.mp3": SONG_SLIMMED,
                                                  "notes.txt": b"text"})
                    else:
                        self.assertEqual(source, {"CD1/a.mp3": SONG, "CD2/b.mp3": SONG, "notes.txt": b"text"})
                    if mode == "output":
                        self.assertEqual(snapshot(out_folder), {"Album/CD1/a.mp3": SONG_SLIMMED, "Album/CD2": b"in the way"})
                    # What was not closed still gets what it should.
                    if descriptor != 1:
                        self.assertIn("処理ファイル", process.stdout.decode())
                    if descriptor != 2 and mode == "output":
                        self.assertIn(failure_line(os.path.join(out_folder, "Album", "CD2", "b.mp3"), os.strerror(20),
                                                   os.path.join(album, "CD2", "b.mp3")), process.stderr.decode())


class MemoryLimitTest(PlumoraTestCase):
    @unittest.skipIf(sys.platform != "linux", "the address-space limit is a Linux one")
    def test_too_little_memory_never_aborts(self):
        """Runs under ever smaller limits of the address space, down to one
        under which the program cannot even load its code page converter:
        whatever runs out, a thread's stack or an allocation, the run ends in
        the memory-failure path (message, cancelled summary, exit 3) or goes
        to its end, never by an abort, and every file is whole."""
        if is_sanitizer_build():
            self.skipTest("a sanitizer build cannot run under an address-space limit")
        album = self.path("Music", "Album")
        files = {"a.mp3": SONG, "sub/b.mp3": SONG, "c.txt": b"text"}
        memory_paths = []
        for limit in range(32 << 20, 0, -(256 << 10)):
            def restrict(limit=limit):
                resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, 8 << 20))  # a thread's stack: 8 MiB
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
            # A setup that refuses a missing target has loaded the program and
            # the converter of its code page (which the system cannot tell
            # from a code page it does not know when there is no room for it).
            starts = subprocess.run([support.PLUMORA, "-n", "--in-place", self.path("missing")], capture_output=True,
                                    preexec_fn=restrict)
            if starts.returncode != 1:
                break
            with self.subTest(limit_kib=limit >> 10):
                subprocess.run(["rm", "-rf", album], check=True)
                write_tree(album, files)
                rc, out, err = self.run_plumora("--in-place", album, preexec=restrict)
                self.assertIn(rc, (0, 3), (out, err))
                now = snapshot(album)
                for name, data in files.items():
                    self.assertIn(now[name], (data, SONG_SLIMMED) if name.endswith(".mp3") else (data,))
                self.assertNoTemporaryFiles(album)
                if rc == 3:
                    self.assertRegex(err, "\\APlumora: ([^\\n]*\u3000\n\n)?メモリ不足です\u3000\n\\Z")
                    self.assertTrue(out == "" or CANCELLED_RUN.match(out), out)
                    memory_paths.append(out)
        # Among them, the limit under which the walk's thread has no room.
        self.assertIn(summary_line(0, 0, 0, cancelled=True) + detail_line(), memory_paths)


class EscapedNamesTest(PlumoraTestCase):
    # Names that would retitle the window, ring the bell, move the cursor or
    # clear the screen if they reached the terminal as they are.
    NAMES = {
        "title\x1b]0;owned\x07.mp3": "title\\x1b]0;owned\\x07.mp3",
        "clear\x1b[2J\x1b[H.mp3": "clear\\x1b[2J\\x1b[H.mp3",
        "two\nlines.mp3": "two\\nlines.mp3",
        "back\rline\t.mp3": "back\\rline\\t.mp3",
        "c1\u009b31m.mp3": "c1\\u009b31m.mp3",
        "not utf-8 \udc93\udcfa.mp3": "not utf-8 \\x93\\xfa.mp3",
        # Names drawn as other names: reordered, or with what is there hidden.
        "song\u202e3pm.txt.mp3": "song\\u202e3pm.txt.mp3",
        "isolate\u2067ab\u2069.mp3": "isolate\\u2067ab\\u2069.mp3",
        "zero\u200bwidth\ufeff.mp3": "zero\\u200bwidth\\ufeff.mp3",
    }

    # What no line may hold as it is: control characters, and the format
    # characters that reorder or hide text.
    UNSHOWN = "[\x00-\x08\x0b-\x1f\x7f\u0080-\u009f\u200b-\u200f\u202a-\u202e\u2066-\u2069\ufeff]"

    def make_album(self):
        album = self.path("Album")
        os.makedirs(album)
        for name in self.NAMES:
            with open(os.fsencode(os.path.join(album, name)), "wb") as f:
                f.write(SONG)
        return album

    def test_lines_and_messages_show_names_escaped(self):
        album = self.make_album()
        rc, out, err = self.run_plumora("-v", "--in-place", album)
        self.assertEqual((rc, err), (0, ""))
        for escaped in self.NAMES.values():
            self.assertIn(f"{album}/{escaped}: 書き換え", out)
        self.assertNotRegex(out, self.UNSHOWN)
        self.assertEqual(out.count("\n"), len(self.NAMES) + 2)
        # The names on disk stay byte for byte, and their results are under them.
        self.assertEqual({os.fsdecode(name) for name in os.listdir(os.fsencode(album))}, set(self.NAMES))
        for name in self.NAMES:
            with open(os.fsencode(os.path.join(album, name)), "rb") as f:
                self.assertEqual(f.read(), SONG_SLIMMED)
        # A second run: the lines of files already slim.
        rc, out, err = self.run_plumora("-v", "--in-place", album)
        for escaped in self.NAMES.values():
            self.assertIn(identical_line(f"{album}/{escaped}"), out)

    def test_failure_messages_show_names_escaped(self):
        album = self.make_album()
        out_folder = self.path("Out")
        os.makedirs(out_folder)
        # Every result would go into a folder that is a file: each write fails.
        with open(os.path.join(out_folder, "Album"), "wb") as blocker:
            blocker.write(b"in the way")
        rc, out, err = self.run_plumora("--output", out_folder, album)
        self.assertEqual(rc, 3)
        for escaped in self.NAMES.values():
            self.assertIn(failure_line(f"{out_folder}/Album/{escaped}", os.strerror(20), f"{album}/{escaped}"), err)
        # Only the line feed that ends each message stands as it is.
        self.assertNotRegex(err, self.UNSHOWN)
        self.assertEqual(err.count("\n"), len(self.NAMES))

    def test_progress_line_shows_names_escaped(self):
        album = self.make_album()
        rc, out, shown = run_on_terminal(["--in-place", album], self.env, self.root, columns=200)
        self.assertEqual(rc, 0)
        for escaped in self.NAMES.values():
            self.assertIn(escaped, shown)
        # Besides the erasing of the line, nothing on the terminal is a control sequence.
        self.assertNotRegex(shown.replace("\r\x1b[K", ""), "[\x00-\x1f\x7f\u0080-\u009f]")
        self.assertNotRegex(shown.replace("\r\x1b[K", ""), self.UNSHOWN)


class ProgressTest(PlumoraTestCase):
    def setUp(self):
        super().setUp()
        self.album = self.path("Music", "Album")
        write_tree(self.album, {"first.mp3": SONG, "second.mp3": SONG, "other.txt": b"text"})

    def test_no_progress_line_when_stderr_is_not_a_terminal(self):
        rc, out, err = self.run_plumora("--in-place", self.album)
        self.assertEqual((rc, err), (0, ""))
        rc, out, err = self.run_plumora(self.album, stdin="y\n")
        self.assertEqual(rc, 0)
        self.assertNotIn("\r", err)
        self.assertNotIn("\x1b", err)

    def test_progress_line_on_a_terminal(self):
        rc, out, shown = run_on_terminal(["--in-place", self.album], self.env, self.root)
        self.assertEqual(rc, 0)
        self.assertEqual(out, summary_line(2, 2, 3) + detail_line(saved=2 * (len(SONG) - len(SONG_SLIMMED))))
        # Each file replaces the line: carriage return, erase to the end of
        # the line, the count of files so far and the path; the line is
        # cleared before the program ends.
        for count, name in enumerate(sorted(os.listdir(self.album), key=self.walk_order), 1):
            self.assertRegex(shown, r"\r\x1b\[K\[" + str(count) + r"\] [^\r]*" + re.escape(name))
        self.assertTrue(shown.endswith("\r\x1b[K"), repr(shown))

    def walk_order(self, name):
        return name.encode()  # the order of C.UTF-8, the order of the code points

    def test_progress_line_fits_the_terminal(self):
        # A deep path of wide characters, far longer than any terminal.
        deep = os.path.join(self.path("Music"), "アルバム" * 4, "ディスク" * 4, "曲の名前がとても長い" * 3)
        write_tree(deep, {"最後の曲のファイル名.mp3": SONG, "b.mp3": SONG})
        quiet_run = None
        for columns in (20, 41, 80):
            with self.subTest(columns=columns):
                rc, out, shown = run_on_terminal(["--in-place", self.path("Music")], self.env, self.root,
                                                 columns=columns)
                self.assertEqual(rc, 0)
                lines = [line for line in shown.split("\r\x1b[K") if line]
                self.assertGreaterEqual(len(lines), 3)
                for line in lines:
                    self.assertLess(columns_of(line), columns, line)  # never the last column: no wrap
                    self.assertRegex(line, r"\A\[\d+\] ")
                # The end of the path, the name, is what stays.
                self.assertTrue(any(line.endswith("名.mp3") for line in lines), lines)
                quiet_run = run_on_terminal(["-q", "--in-place", self.path("Music")], self.env, self.root,
                                            columns=columns)
        self.assertEqual(quiet_run[2], "", "--quiet shows no progress line")


if __name__ == "__main__":
    support.take_program("usage: terminal_signals_test.py PATH-TO-PLUMORA [unittest options]")
    unittest.main()
