#!/usr/bin/env python3
"""End-to-end tests of the terminal program `plumora` on temporary trees.

Usage: terminal_test.py PATH-TO-PLUMORA [unittest options]

The files are small synthetic MP3 files built byte by byte with mp3bytes:
MPEG-1 Layer III frame headers (FF FB) followed by filler bytes that hold no FF
and no marker text, with ID3v2.3 tags, ID3v1 blocks and APEv2 tags around
them. Every run gets its own XDG_RUNTIME_DIR, so that the per-user lock of one
test never meets another test's run.
"""

import fcntl
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from mp3bytes import (LATIN1, SUMMARY, TEMPORARY_NAME, UTF16, ape_items, ape_tag, audio_frames, frame23,  # noqa: E402
                      id3v1, id3v2_tag, summary, text23)
from safety_support import write_tree  # noqa: E402

PLUMORA = None  # set from the command line

TITLE_TARGET = "処理するファイル・フォルダを選択してください"
TITLE_OUTPUT = "処理ファイルを保存するフォルダを選択してください"
QUESTION = "変換結果を元のファイルに上書き保存しますか？　\n\n「いいえ」で他のフォルダに保存します　"
ROOT_COMMAND_LINE = "ルートディレクトリを処理対象にすることはできません　"
ROOT_PICKED = "ルートディレクトリは選択できません　"
SAME_FOLDER = "同じフォルダには保存できません"
INSIDE_TARGET = "対象フォルダの内部には保存できません"
ANOTHER_JOB = "Plumora: 別の Plumora が処理中です\n"


# --- Bytes of synthetic MP3 files ------------------------------------------------


# The tagged file of most tests and what it becomes: the ID3v2.3 tag keeps its
# title and artist frames, in slot order, without padding; the APE tag goes;
# the ID3v1 block is built from the kept text.
SONG_AUDIO = audio_frames(6, 3)
SONG = (id3v2_tag(3, [text23(b"TXXX", LATIN1, "\x00replaygain"), text23(b"TPE1", LATIN1, "Band"),
                      text23(b"TIT2", LATIN1, "Song A"), frame23(b"PRIV", b"owner\x00data")], padding=200) +
        SONG_AUDIO + ape_tag(ape_items([(b"Title", b"Song A")]), 1))
SONG_SLIMMED = (id3v2_tag(3, [text23(b"TIT2", LATIN1, "Song A"), text23(b"TPE1", LATIN1, "Band")]) + SONG_AUDIO +
                id3v1(title=b"Song A", artist=b"Band"))


# --- Helpers ---------------------------------------------------------------------


def snapshot(root):
    """Every file below root (links not followed) as relative path -> bytes."""
    files = {}
    for folder, dirs, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                continue
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


def wait_for_first_write(process, folders, timeout=20):
    """Waits until one of the folders changes, as it does when a result file is
    created in it: the job is then inside a file. Answers whether it did."""
    before = [os.stat(folder).st_mtime_ns for folder in folders]
    deadline = time.monotonic() + timeout
    while process.poll() is None and time.monotonic() < deadline:
        if [os.stat(folder).st_mtime_ns for folder in folders] != before:
            return True
        time.sleep(0.001)
    return False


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


class PlumoraTestCase(unittest.TestCase):
    """A temporary folder per test, with its own runtime folder for the lock."""

    def setUp(self):
        self._temporary = tempfile.TemporaryDirectory(prefix="plumora-e2e-")
        self.root = os.path.realpath(self._temporary.name)
        self.runtime = os.path.join(self.root, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, LC_ALL="C.UTF-8")

    def tearDown(self):
        self._temporary.cleanup()

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def run_plumora(self, *args, stdin="", timeout=30):
        process = subprocess.run([PLUMORA, *args], input=stdin.encode("utf-8"), capture_output=True,
                                 env=self.env, cwd=self.root, timeout=timeout)
        return process.returncode, process.stdout.decode("utf-8"), process.stderr.decode("utf-8")

    def assertNoTemporaryFiles(self, root):
        for folder, dirs, names in os.walk(root):
            for name in names:
                self.assertIsNone(TEMPORARY_NAME.match(name), os.path.join(folder, name))


# --- Command line ----------------------------------------------------------------


class CommandLineTest(PlumoraTestCase):
    def test_options_that_end_before_the_job(self):
        write_tree(self.path("Music"), {"a.mp3": SONG})
        target = self.path("Music")
        cases = [
            # name, arguments, exit code, usage on stdout, usage on stderr
            ("help", ["--help"], 0, True, False),
            ("help after a path", [target, "--help"], 0, True, False),
            ("unknown option", ["--frobnicate", target], 2, False, True),
            ("output without a folder", [target, "--output"], 2, False, True),
            ("in place and output", ["--in-place", "--output", self.path("Out"), target], 2, False, True),
            ("two paths", ["--in-place", target, target], 2, False, True),
        ]
        for name, arguments, code, usage_out, usage_err in cases:
            with self.subTest(name):
                rc, out, err = self.run_plumora(*arguments)
                self.assertEqual(rc, code)
                self.assertEqual(out.startswith("usage: plumora"), usage_out, out)
                self.assertEqual(err.startswith("usage: plumora"), usage_err, err)
                self.assertNotIn("処理ファイル", out)
                self.assertEqual(snapshot(self.path("Music")), {"a.mp3": SONG})
                self.assertFalse(os.path.exists(self.path("Out")))

    def test_unknown_code_page_ends_before_anything_is_touched(self):
        write_tree(self.path("Music"), {"a.mp3": SONG})
        rc, out, err = self.run_plumora("--codepage", "NO-SUCH-CODEPAGE", "--in-place", self.path("Music"))
        self.assertEqual(rc, 2)
        self.assertEqual(out, "")
        self.assertIn("NO-SUCH-CODEPAGE", err)
        self.assertEqual(snapshot(self.path("Music")), {"a.mp3": SONG})

    def test_code_page_of_the_id3v1_text(self):
        # The title is UTF-16 in the ID3v2 tag and converted for the ID3v1 block.
        song_audio = audio_frames(6, 5)
        original = id3v2_tag(3, [text23(b"TIT2", UTF16, "日本の歌")]) + song_audio
        for code_page, python_codec in (("CP932", "cp932"), ("EUC-JP", "euc_jp"), (None, "cp932")):
            with self.subTest(code_page or "default"):
                folder = self.path(f"Music-{code_page}")
                write_tree(folder, {"a.mp3": original})
                options = ["--codepage", code_page] if code_page else []
                rc, out, err = self.run_plumora(*options, "--in-place", folder)
                self.assertEqual((rc, out, err), (0, summary(1, 1, 1), ""))
                expected = original + id3v1(title="日本の歌".encode(python_codec))
                self.assertEqual(snapshot(folder), {"a.mp3": expected})


# --- The tree: in place and into an output folder --------------------------------


class TreeTest(PlumoraTestCase):
    # Source file -> (bytes, result in place or None when left as it is,
    # result in the output folder or None when nothing is written there).
    @staticmethod
    def layout():
        two_blocks_audio = audio_frames(6, 11)
        junk_audio = audio_frames(6, 17)
        clean = audio_frames(6, 23) + id3v1(title=b"Clean")
        v24 = id3v2_tag(4, [text23(b"TIT2", LATIN1, "Four")]) + audio_frames(6, 29) + id3v1(title=b"Four")
        plain = audio_frames(6, 31)
        japanese_audio = audio_frames(6, 37)
        # An APE tag without a header, whose footer says so.
        stacked = (id3v1(title=b"Older") +
                   ape_tag(ape_items([(b"Artist", b"Someone")]), 1, header_flags=None, footer_flags=0))
        files = {
            os.path.join("CD1", "a.mp3"): (SONG, SONG_SLIMMED, SONG_SLIMMED),
            os.path.join("CD1", "b.mp3"): (two_blocks_audio + id3v1(title=b"One") + id3v1(title=b"Two"),
                                           two_blocks_audio + id3v1(title=b"Two"),
                                           two_blocks_audio + id3v1(title=b"Two")),
            os.path.join("CD2", "junk before audio.mp3"): (b"\x00\x01JUNK\x02" * 20 + junk_audio + id3v1(title=b"J"),
                                                           junk_audio + id3v1(title=b"J"),
                                                           junk_audio + id3v1(title=b"J")),
            "clean.mp3": (clean, None, clean),
            "v24.mp3": (v24, None, None),
            "plain.mp3": (plain, None, None),
            "曲.MP3": (japanese_audio + stacked + id3v1(title=b"Last"),
                      japanese_audio + id3v1(title=b"Last"),
                      japanese_audio + id3v1(title=b"Last")),
            "notes.txt": (b"TAG" + b"x" * 200, None, None),
            os.path.join("CD1", "cover.jpg"): (b"\xff\xd8\xff\xe0" + b"\x10" * 300, None, None),
        }
        return files

    def make_album(self):
        album = self.path("Music", "Album")
        write_tree(album, {name: data for name, (data, _, _) in self.layout().items()})
        os.makedirs(os.path.join(album, "Empty"))
        return album

    def test_in_place(self):
        album = self.make_album()
        rc, out, err = self.run_plumora("--in-place", album)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, summary(4, 7, 9))
        expected = {name: in_place or data for name, (data, in_place, _) in self.layout().items()}
        self.assertEqual(snapshot(album), expected)
        self.assertNoTemporaryFiles(album)

    def test_output_folder_mirrors_the_target_folder(self):
        album = self.make_album()
        out_folder = self.path("Out")
        os.mkdir(out_folder)
        rc, out, err = self.run_plumora("--output", out_folder, album)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, summary(5, 7, 9))
        self.assertEqual(snapshot(album), {name: data for name, (data, _, _) in self.layout().items()})
        # Out/Album/CD1/a.mp3 for Music/Album/CD1/a.mp3; only written files appear.
        expected = {os.path.join("Album", name): written
                    for name, (_, _, written) in self.layout().items() if written is not None}
        self.assertEqual(snapshot(out_folder), expected)
        self.assertNoTemporaryFiles(out_folder)

    def test_output_folders_that_do_not_exist_yet_are_created(self):
        album = self.make_album()
        out_folder = self.path("New", "Deeper")
        rc, out, err = self.run_plumora("--output", out_folder, album)
        self.assertEqual((rc, out, err), (0, summary(5, 7, 9), ""))
        self.assertEqual(snapshot(self.path("New", "Deeper", "Album", "CD1"))["a.mp3"], SONG_SLIMMED)

    def test_file_target(self):
        album = self.make_album()
        source = os.path.join(album, "CD1", "a.mp3")
        cases = [
            # name, arguments, where the result lands
            ("into an output folder", ["--output", self.path("Out")], self.path("Out", "a.mp3")),
            ("below its own folder", ["--output", os.path.join(album, "CD1", "Sub")],
             os.path.join(album, "CD1", "Sub", "a.mp3")),
        ]
        for name, arguments, result in cases:
            with self.subTest(name):
                rc, out, err = self.run_plumora(*arguments, source)
                self.assertEqual((rc, out, err), (0, summary(1, 1, 1), ""))
                with open(result, "rb") as f:
                    self.assertEqual(f.read(), SONG_SLIMMED)
                with open(source, "rb") as f:
                    self.assertEqual(f.read(), SONG)
        self.assertEqual(sorted(os.listdir(self.path("Out"))), ["a.mp3"])
        rc, out, err = self.run_plumora("--in-place", source)
        self.assertEqual((rc, out, err), (0, summary(1, 1, 1), ""))
        with open(source, "rb") as f:
            self.assertEqual(f.read(), SONG_SLIMMED)

    def test_folders_without_mp3_files(self):
        os.makedirs(self.path("Empty"))
        write_tree(self.path("Other"), {"a.txt": b"text", os.path.join("sub", "b.wav"): b"RIFF"})
        for name, counts in (("Empty", (0, 0, 0)), ("Other", (0, 0, 2))):
            with self.subTest(name):
                before = snapshot(self.path(name))
                rc, out, err = self.run_plumora("--in-place", self.path(name))
                self.assertEqual((rc, out, err), (0, summary(*counts), ""))
                self.assertEqual(snapshot(self.path(name)), before)

    def test_stale_temporary_file_is_removed_and_not_counted(self):
        album = self.path("Music", "Album")
        write_tree(album, {"a.mp3": SONG, ".~plumora-0123abcd.partial": SONG[:100]})
        rc, out, err = self.run_plumora("--in-place", album)
        self.assertEqual((rc, out, err), (0, summary(1, 1, 1), ""))
        self.assertEqual(snapshot(album), {"a.mp3": SONG_SLIMMED})


# --- Refusals of the setup -------------------------------------------------------


class SetupRefusalTest(PlumoraTestCase):
    def setUp(self):
        super().setUp()
        self.album = self.path("Music", "Album")
        write_tree(self.album, {os.path.join("CD1", "a.mp3"): SONG})
        os.makedirs(self.path("Music", "Album2"))
        os.makedirs(self.path("Links"))
        os.symlink(self.album, self.path("Links", "ToAlbum"))
        os.symlink(os.path.join(self.album, "CD1"), self.path("Links", "ToCD1"))

    def test_targets_that_are_refused(self):
        missing = self.path("Music", "Nope")
        cases = [
            ("root", "/", ROOT_COMMAND_LINE),
            ("three characters", "/zz", ROOT_COMMAND_LINE),
            ("missing folder", missing, f"フォルダ {missing} が見つかりません\u3000"),
            ("missing, relative", os.path.join("Music", "Nope"), f"フォルダ {missing} が見つかりません\u3000"),
        ]
        for name, target, message in cases:
            with self.subTest(name):
                rc, out, err = self.run_plumora("--in-place", target)
                self.assertEqual((rc, out, err), (0, "", f"Plumora: {message}\n"))
        self.assertEqual(snapshot(self.album), {os.path.join("CD1", "a.mp3"): SONG})

    def test_output_folders_for_a_folder_target(self):
        cases = [
            # name, output folder, refusal or None when accepted
            ("parent", self.path("Music"), SAME_FOLDER),
            ("the target itself", self.album, INSIDE_TARGET),
            ("below the target", os.path.join(self.album, "CD1"), INSIDE_TARGET),
            ("below the target, not yet there", os.path.join(self.album, "New"), INSIDE_TARGET),
            ("the target through a link", self.path("Links", "ToAlbum"), INSIDE_TARGET),
            ("below the target through a link", self.path("Links", "ToCD1"), INSIDE_TARGET),
            ("parent, written with ..", os.path.join(self.album, "CD1", "..", ".."), SAME_FOLDER),
            ("sibling whose name begins with the target's", self.path("Music", "Album2"), None),
        ]
        for name, output, refusal in cases:
            with self.subTest(name):
                rc, out, err = self.run_plumora("--output", output, self.album)
                self.assertEqual(rc, 0)
                if refusal:
                    self.assertEqual((out, err), ("", f"Plumora: {refusal}\n"))
                else:
                    self.assertEqual((out, err), (summary(1, 1, 1), ""))
                    with open(os.path.join(output, "Album", "CD1", "a.mp3"), "rb") as f:
                        self.assertEqual(f.read(), SONG_SLIMMED)
                self.assertEqual(snapshot(self.album), {os.path.join("CD1", "a.mp3"): SONG})

    def test_own_folder_of_a_file_target(self):
        source = os.path.join(self.album, "CD1", "a.mp3")
        rc, out, err = self.run_plumora("--output", os.path.join(self.album, "CD1"), source)
        self.assertEqual((rc, out, err), (0, "", f"Plumora: {SAME_FOLDER}\n"))
        self.assertEqual(snapshot(self.album), {os.path.join("CD1", "a.mp3"): SONG})


# --- Answers typed on standard input ---------------------------------------------


class AnswersTest(PlumoraTestCase):
    def setUp(self):
        super().setUp()
        self.album = self.path("Music", "Album")
        write_tree(self.album, {"a.mp3": SONG, "b.txt": b"text"})
        self.out_folder = self.path("Out")

    def prompt(self, title):
        return f"Plumora: {title}\n> "

    def question(self):
        return f"Plumora: {QUESTION}\n[はい(y) / いいえ(n)] "

    def test_overwrite_question(self):
        ask = self.question()
        out_title = self.prompt(TITLE_OUTPUT)
        inside = os.path.join(self.album, "Sub")
        cases = [
            # name, standard input, expected stderr, outcome: "in place", "output" or None
            ("y", "y\n", ask, "in place"),
            ("yes in capitals", "YES\n", ask, "in place"),
            ("はい", "はい\n", ask, "in place"),
            ("y with blanks", "  y \n", ask, "in place"),
            ("n and a folder", f"n\n{self.out_folder}\n", ask + out_title, "output"),
            ("いいえ and a folder", f"いいえ\n{self.out_folder}\n", ask + out_title, "output"),
            ("no, a refused folder, then a good one", f"no\n{self.album}\n{inside}\n{self.out_folder}\n",
             ask + out_title + f"Plumora: {INSIDE_TARGET}\n" + out_title + f"Plumora: {INSIDE_TARGET}\n" + out_title,
             "output"),
            ("garbage cancels", "maybe\n", ask, None),
            ("empty answer cancels", "\n", ask, None),
            ("end of input cancels", "", ask, None),
            ("n, then an empty folder line", "n\n\n", ask + out_title, None),
            ("n, then the end of input", "n\n", ask + out_title, None),
        ]
        for name, stdin, expected_err, outcome in cases:
            with self.subTest(name):
                write_tree(self.album, {"a.mp3": SONG})
                shutil.rmtree(self.out_folder, ignore_errors=True)
                rc, out, err = self.run_plumora(self.album, stdin=stdin)
                self.assertEqual(rc, 0)
                self.assertEqual(err, expected_err)
                in_place = snapshot(self.album)["a.mp3"]
                if outcome is None:
                    self.assertEqual(out, "")
                    self.assertEqual(in_place, SONG)
                    self.assertFalse(os.path.exists(self.out_folder))
                else:
                    self.assertEqual(out, summary(1, 1, 2))
                    self.assertEqual(in_place, SONG_SLIMMED if outcome == "in place" else SONG)
                    if outcome == "output":
                        self.assertEqual(snapshot(self.out_folder), {os.path.join("Album", "a.mp3"): SONG_SLIMMED})

    def test_target_typed_on_standard_input(self):
        target_title = self.prompt(TITLE_TARGET)
        ask = self.question()
        cases = [
            # name, standard input, expected stderr, processed
            ("folder and yes", f"{self.album}\ny\n", target_title + ask, True),
            ("relative folder", "Music/Album\ny\n", target_title + ask, True),
            ("root, then a folder", f"/\n{self.album}\ny\n",
             target_title + f"Plumora: {ROOT_PICKED}\n" + target_title + ask, True),
            ("empty line ends", "\n", target_title, False),
            ("end of input ends", "", target_title, False),
            ("missing folder", f"{self.path('Nope')}\n",
             target_title + f"Plumora: フォルダ {self.path('Nope')} が見つかりません\u3000\n", False),
        ]
        for name, stdin, expected_err, processed in cases:
            with self.subTest(name):
                write_tree(self.album, {"a.mp3": SONG})
                rc, out, err = self.run_plumora(stdin=stdin)
                self.assertEqual(rc, 0)
                self.assertEqual(err, expected_err)
                self.assertEqual(out, summary(1, 1, 2) if processed else "")
                self.assertEqual(snapshot(self.album)["a.mp3"], SONG_SLIMMED if processed else SONG)

    def test_in_place_flag_answers_the_question(self):
        rc, out, err = self.run_plumora("--in-place", stdin="")
        self.assertEqual((rc, out, err), (0, "", self.prompt(TITLE_TARGET)))
        rc, out, err = self.run_plumora("--in-place", stdin=f"{self.album}\n")
        self.assertEqual((rc, out, err), (0, summary(1, 1, 2), self.prompt(TITLE_TARGET)))
        self.assertEqual(snapshot(self.album)["a.mp3"], SONG_SLIMMED)


# --- One job at a time -----------------------------------------------------------


class SingleInstanceTest(PlumoraTestCase):
    def test_second_start_while_a_job_runs(self):
        album = self.path("Music", "Album")
        write_tree(album, {"a.mp3": SONG})
        with open(os.path.join(self.runtime, "plumora.lock"), "a+") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            for name, arguments, stdin in (("with flags", ["--in-place", album], ""),
                                           ("asking", [album], "y\n"),
                                           ("target from stdin", [], f"{album}\ny\n")):
                with self.subTest(name):
                    rc, out, err = self.run_plumora(*arguments, stdin=stdin)
                    self.assertEqual((rc, out, err), (0, "", ANOTHER_JOB))
                    self.assertEqual(snapshot(album), {"a.mp3": SONG})
        rc, out, err = self.run_plumora("--in-place", album)
        self.assertEqual((rc, out, err), (0, summary(1, 1, 1), ""))

    def test_second_start_while_another_run_is_in_its_job(self):
        first = self.path("First")
        second = self.path("Second")
        write_tree(first, {f"{n}.mp3": SONG for n in range(5)})
        write_tree(second, {"a.mp3": SONG})
        running = subprocess.Popen([PLUMORA, "--in-place", first], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        try:
            # Held still in the middle of its job, the first run keeps its lock.
            self.assertTrue(wait_for_first_write(running, [first]))
            running.send_signal(signal.SIGSTOP)
            try:
                rc, out, err = self.run_plumora("--in-place", second)
            finally:
                running.send_signal(signal.SIGCONT)
            self.assertEqual((rc, out, err), (0, "", ANOTHER_JOB))
            self.assertEqual(snapshot(second), {"a.mp3": SONG})
            out, err = running.communicate(timeout=20)
        finally:
            if running.poll() is None:
                running.kill()
                running.wait()
        self.assertEqual((running.returncode, out.decode("utf-8"), err.decode("utf-8")), (0, summary(5, 5, 5), ""))
        rc, out, err = self.run_plumora("--in-place", second)
        self.assertEqual((rc, out, err), (0, summary(1, 1, 1), ""))

    def test_run_still_in_its_setup_does_not_hold_the_lock(self):
        first = self.path("First")
        second = self.path("Second")
        write_tree(first, {"a.mp3": SONG})
        write_tree(second, {"a.mp3": SONG})
        waiting = subprocess.Popen([PLUMORA, first], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=self.env)
        try:
            # The first run shows its question and waits for the answer.
            shown = b""
            deadline = time.monotonic() + 10
            while b"[" not in shown and time.monotonic() < deadline:
                ready, _, _ = select.select([waiting.stderr], [], [], 0.1)
                if ready:
                    shown += os.read(waiting.stderr.fileno(), 4096)
            self.assertIn(QUESTION.encode("utf-8"), shown)
            rc, out, err = self.run_plumora("--in-place", second)
            self.assertEqual((rc, out, err), (0, summary(1, 1, 1), ""))
            out, err = waiting.communicate(b"y\n", timeout=20)
        finally:
            if waiting.poll() is None:
                waiting.kill()
                waiting.wait()
        self.assertEqual((waiting.returncode, out.decode("utf-8")), (0, summary(1, 1, 1)))
        self.assertEqual(snapshot(first), {"a.mp3": SONG_SLIMMED})
        self.assertEqual(snapshot(second), {"a.mp3": SONG_SLIMMED})


# --- Ctrl-C ----------------------------------------------------------------------


class CancelTest(PlumoraTestCase):
    FILE_COUNT = 200
    FOLDER_COUNT = 5

    def test_ctrl_c_finishes_the_current_file_and_prints_the_cancelled_summary(self):
        big_audio = audio_frames(900, 41)  # about 375 KB
        original = (id3v2_tag(3, [text23(b"TIT2", LATIN1, "Long"), frame23(b"PRIV", b"x" * 500)], padding=4000) +
                    big_audio + id3v1())
        slimmed = id3v2_tag(3, [text23(b"TIT2", LATIN1, "Long")]) + big_audio + id3v1(title=b"Long")
        target = self.path("Big")
        folders = [os.path.join(target, f"disc{n}") for n in range(self.FOLDER_COUNT)]
        write_tree(target, {os.path.join(folders[i % self.FOLDER_COUNT], f"track{i:03}.mp3"): original
                            for i in range(self.FILE_COUNT)})
        process = subprocess.Popen([PLUMORA, "--in-place", target], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        try:
            self.assertTrue(wait_for_first_write(process, folders))
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=30)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()

        self.assertEqual(process.returncode, 0)
        self.assertEqual(err.decode("utf-8"), "")
        match = SUMMARY.match(out.decode("utf-8"))
        self.assertIsNotNone(match, out)
        self.assertIsNotNone(match.group(1), "the summary is not the cancelled one: " + out.decode("utf-8"))
        rewritten, mp3, total = (int(match.group(n)) for n in (2, 3, 4))
        self.assertLessEqual(rewritten, mp3)
        self.assertLessEqual(mp3, total)
        self.assertLess(total, self.FILE_COUNT)

        results = snapshot(target)
        self.assertEqual(len(results), self.FILE_COUNT)
        for name, data in results.items():
            self.assertIn(data, (original, slimmed), f"{name}: neither the original nor the whole result")
        done = sum(1 for data in results.values() if data == slimmed)
        # The signal came while a result was being written: that file is
        # finished. The counts are read a moment after the cancel, so a file
        # that took longer than that is done but not counted.
        self.assertGreaterEqual(done, 1)
        self.assertIn(done, (rewritten, rewritten + 1))
        self.assertNoTemporaryFiles(target)

    def test_ctrl_c_during_a_long_write_waits_for_it(self):
        target = self.path("Large")
        os.makedirs(os.path.join(target, "big"))
        large = os.path.join(target, "big", "large.mp3")
        write_large_file(large)
        process = subprocess.Popen([PLUMORA, "--in-place", target], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        try:
            self.assertTrue(wait_for_first_write(process, [os.path.join(target, "big")]))
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual((process.returncode, err.decode("utf-8")), (0, ""))
        # The counts are read a moment after the cancel, while the file may
        # still be written; the program waits for it before it ends.
        self.assertIn(out.decode("utf-8"), [summary(done, done, 1, cancelled=True) for done in (0, 1)])
        self.assertTrue(is_large_result(large))
        self.assertEqual(os.listdir(os.path.join(target, "big")), ["large.mp3"])


# --- The progress line -----------------------------------------------------------


class ProgressTest(PlumoraTestCase):
    def setUp(self):
        super().setUp()
        self.album = self.path("Music", "Album")
        write_tree(self.album, {"first.mp3": SONG, "second.mp3": SONG, "other.txt": b"text"})

    def test_no_progress_line_when_stderr_is_not_a_terminal(self):
        rc, out, err = self.run_plumora("--in-place", self.album)
        self.assertEqual((rc, out, err), (0, summary(2, 2, 3), ""))
        rc, out, err = self.run_plumora(self.album, stdin="y\n")
        self.assertEqual(rc, 0)
        self.assertEqual(err, f"Plumora: {QUESTION}\n[はい(y) / いいえ(n)] ")
        self.assertNotIn("\r", err)

    def test_progress_line_on_a_terminal(self):
        master, slave = pty.openpty()
        try:
            process = subprocess.Popen([PLUMORA, "--in-place", self.album], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=slave, env=self.env)
            os.close(slave)
            slave = None
            shown = b""
            while True:
                ready, _, _ = select.select([master], [], [], 20)
                if not ready:
                    break
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal's other end is closed
                    break
                if not chunk:
                    break
                shown += chunk
            out, _ = process.communicate(timeout=20)
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)
            elif process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual(process.returncode, 0)
        self.assertEqual(out.decode("utf-8"), summary(2, 2, 3))
        text = shown.decode("utf-8")
        # Each file replaces the line: carriage return, erase to the end of line,
        # the shortened path; the line is cleared before the program ends.
        for name in ("first.mp3", "second.mp3", "other.txt"):
            self.assertRegex(text, r"\r\x1b\[K[^\r]*" + re.escape(name))
        self.assertTrue(text.endswith("\r\x1b[K"), repr(text))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: terminal_test.py PATH-TO-PLUMORA [unittest options]")
    PLUMORA = os.path.abspath(sys.argv.pop(1))
    unittest.main()
