#!/usr/bin/env python3
"""End-to-end tests of the terminal program `plumora` on temporary trees: the
command line, the tree in place and into an output folder, the refusals of the
setup and their exit status, the answers typed on standard input, the lock of
a target and the language of --help.

Usage: terminal_test.py PATH-TO-PLUMORA [unittest options]

The files are small synthetic MP3 files built byte by byte with mp3bytes:
MPEG-1 Layer III frame headers (FF FB) followed by filler bytes that hold no FF
and no marker text, with ID3v2.3 tags, ID3v1 blocks and APEv2 tags around
them.
"""

import fcntl
import os
import pwd
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest

from testkit import terminal_support as support  # noqa: E402
from testkit.terminal_support import (ANSWER_PROMPT, ASK_AGAIN, CANCELLED, SONG, SONG_SLIMMED, USAGE_HINT,  # noqa: E402
                              PlumoraTestCase, detail_line, finish, held_by_message, lock_path, project_version,
                              snapshot, summary_line, write_tree)
from testkit.mp3bytes import LATIN1, UTF16, ape_items, ape_tag, audio_frames, id3v1, id3v2_tag, text23  # noqa: E402

TITLE_TARGET = "処理するファイル・フォルダを選択してください"
TITLE_OUTPUT = "処理ファイルを保存するフォルダを選択してください"
QUESTION = "変換結果を元のファイルに上書き保存しますか？　\n\n「いいえ」で他のフォルダに保存します　"
ROOT_COMMAND_LINE = "ルートディレクトリを処理対象にすることはできません　"
ROOT_PICKED = "ルートディレクトリは選択できません　"
SAME_FOLDER = "同じフォルダには保存できません"
INSIDE_TARGET = "対象フォルダの内部には保存できません"

SONG_SAVED = len(SONG) - len(SONG_SLIMMED)


def song_run(in_place=True, mp3=1, files=2):
    """What a run over a tree of one SONG and files - 1 other files prints."""
    return summary_line(1, mp3, files) + detail_line(not_in_output=0 if in_place else files - 1, saved=SONG_SAVED)


# --- Command line ----------------------------------------------------------------


class CommandLineTest(PlumoraTestCase):
    def test_help_and_version(self):
        write_tree(self.path("Music"), {"a.mp3": SONG})
        target = self.path("Music")
        version = f"plumora {project_version()}\n"
        cases = [
            # name, arguments, standard output
            ("--help", ["--help"], None),
            ("-h", ["-h"], None),
            ("help after a path", [target, "--help"], None),
            ("--version", ["--version"], version),
            ("-V", ["-V"], version),
            ("version among other options", ["-n", "-V", target], version),
        ]
        for name, arguments, expected in cases:
            with self.subTest(name):
                rc, out, err = self.run_plumora(*arguments)
                self.assertEqual((rc, err), (0, ""))
                if expected is None:
                    self.assertTrue(out.startswith("usage: plumora [OPTION]... [PATH]...\n"), out)
                else:
                    self.assertEqual(out, expected)
                self.assertEqual(snapshot(target), {"a.mp3": SONG})

    def test_usage_errors_name_what_is_wrong(self):
        write_tree(self.path("Music"), {"a.mp3": SONG})
        target = self.path("Music")
        cases = [
            # name, arguments, what the message says
            ("unknown long option", ["--bogus", target], "unknown option '--bogus'"),
            ("unknown long option with a value", ["--bogus=1", target], "unknown option '--bogus'"),
            ("unknown short option", ["-x", target], "unknown option '-x'"),
            ("unknown letter in a group", ["-nx", target], "unknown option '-x'"),
            ("output without a folder", [target, "--output"], "option '--output' needs a folder"),
            ("output with an empty folder", ["--output=", target], "option '--output' needs a folder"),
            ("in place and output", ["--in-place", "--output", self.path("Out"), target],
             "--in-place and --output cannot be given together"),
            ("output and in place", ["--output=" + self.path("Out"), "--in-place", target],
             "--in-place and --output cannot be given together"),
            ("output twice", ["--output=" + self.path("Out"), "--output=" + self.path("Out2"), target],
             "option '--output' is given twice"),
            ("a value for a flag", ["--in-place=yes", target], "option '--in-place' takes no value"),
            ("codepage without a name", [target, "--codepage"], "option '--codepage' needs the name of a code page"),
            ("quiet and verbose", ["-q", "-v", "--in-place", target], "--quiet and --verbose cannot be given together"),
        ]
        for name, arguments, message in cases:
            with self.subTest(name):
                rc, out, err = self.run_plumora(*arguments)
                self.assertEqual((rc, out, err), (2, "", f"plumora: {message}\n{USAGE_HINT}"))
                self.assertEqual(snapshot(target), {"a.mp3": SONG})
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
        for code_page, python_codec, form in (("CP932", "cp932", "separate"), ("EUC-JP", "euc_jp", "joined"),
                                              (None, "cp932", None)):
            with self.subTest(code_page or "default"):
                folder = self.path(f"Music-{code_page}")
                write_tree(folder, {"a.mp3": original})
                options = {"separate": ["--codepage", code_page], "joined": ["--codepage=" + str(code_page)],
                           None: []}[form]
                rc, out, err = self.run_plumora(*options, "--in-place", folder)
                self.assertEqual((rc, out, err), (0, summary_line(1, 1, 1) + detail_line(saved=-128), ""))
                expected = original + id3v1(title="日本の歌".encode(python_codec))
                self.assertEqual(snapshot(folder), {"a.mp3": expected})

    def test_output_folder_in_either_form(self):
        album = self.path("Music", "Album")
        write_tree(album, {"a.mp3": SONG})
        for name, arguments in (("--output=DIR", ["--output=" + self.path("Out1")]),
                                ("--output DIR", ["--output", self.path("Out2")])):
            with self.subTest(name):
                rc, out, err = self.run_plumora(*arguments, album)
                self.assertEqual((rc, out, err), (0, summary_line(1, 1, 1) + detail_line(saved=SONG_SAVED), ""))
        self.assertEqual(snapshot(self.path("Out1")), {os.path.join("Album", "a.mp3"): SONG_SLIMMED})
        self.assertEqual(snapshot(self.path("Out2")), {os.path.join("Album", "a.mp3"): SONG_SLIMMED})

    def test_double_dash_ends_the_options(self):
        # A folder whose name looks like an option.
        write_tree(self.path("-q"), {"a.mp3": SONG})
        rc, out, err = self.run_plumora("--in-place", "--", "-q")
        self.assertEqual((rc, out, err), (0, summary_line(1, 1, 1) + detail_line(saved=SONG_SAVED), ""))
        self.assertEqual(snapshot(self.path("-q")), {"a.mp3": SONG_SLIMMED})

    def test_several_paths_go_into_one_summary(self):
        other = audio_frames(6, 7) + id3v1(title=b"One") + id3v1(title=b"Two")
        other_slimmed = audio_frames(6, 7) + id3v1(title=b"Two")
        write_tree(self.path("A"), {"a.mp3": SONG, "notes.txt": b"text"})
        write_tree(self.path("B"), {"b.mp3": other, "sub/c.mp3": SONG, "plain.mp3": audio_frames(6, 9)})
        write_tree(self.path("C"), {"d.mp3": SONG, "e.mp3": SONG})
        saved = 2 * SONG_SAVED + len(other) - len(other_slimmed)
        # The walk of each path adds to the counts; a file among the paths is a target of its own.
        rc, out, err = self.run_plumora("--in-place", self.path("A"), self.path("B"), self.path("C", "d.mp3"))
        self.assertEqual(err, "")
        self.assertEqual(rc, 0)
        self.assertEqual(out, summary_line(4, 5, 6) + detail_line(left={"untagged": 1}, saved=saved + SONG_SAVED))
        self.assertEqual(snapshot(self.path("A")), {"a.mp3": SONG_SLIMMED, "notes.txt": b"text"})
        self.assertEqual(snapshot(self.path("B")),
                         {"b.mp3": other_slimmed, "sub/c.mp3": SONG_SLIMMED, "plain.mp3": audio_frames(6, 9)})
        self.assertEqual(snapshot(self.path("C")), {"d.mp3": SONG_SLIMMED, "e.mp3": SONG})

    def test_each_path_is_asked_about_in_turn(self):
        write_tree(self.path("A"), {"a.mp3": SONG})
        write_tree(self.path("B"), {"b.mp3": SONG})
        question = f"Plumora: {QUESTION}\n{ANSWER_PROMPT}"
        out_title = f"Plumora: {TITLE_OUTPUT}\n> "
        rc, out, err = self.run_plumora(self.path("A"), self.path("B"), stdin=f"y\nn\n{self.path('Out')}\n")
        self.assertEqual((rc, err), (0, question + question + out_title))
        self.assertEqual(out, summary_line(2, 2, 2) + detail_line(saved=2 * SONG_SAVED))
        self.assertEqual(snapshot(self.path("A")), {"a.mp3": SONG_SLIMMED})
        self.assertEqual(snapshot(self.path("B")), {"b.mp3": SONG})
        self.assertEqual(snapshot(self.path("Out")), {os.path.join("B", "b.mp3"): SONG_SLIMMED})

    def test_a_refused_path_among_several_is_skipped(self):
        write_tree(self.path("A"), {"a.mp3": SONG})
        write_tree(self.path("B"), {"b.mp3": SONG})
        missing = self.path("Nope")
        rc, out, err = self.run_plumora("--in-place", self.path("A"), missing, self.path("B"))
        self.assertEqual(err, f"Plumora: フォルダ {missing} が見つかりません\u3000\n")
        self.assertEqual(out, summary_line(2, 2, 2) + detail_line(saved=2 * SONG_SAVED))
        self.assertEqual(rc, 4)  # some of what was named was done, not all
        self.assertEqual(snapshot(self.path("B")), {"b.mp3": SONG_SLIMMED})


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

    def saved(self, column):
        return sum(len(entry[0]) - len(entry[column]) for entry in self.layout().values() if entry[column] is not None)

    def test_in_place(self):
        album = self.make_album()
        rc, out, err = self.run_plumora("--in-place", album)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, summary_line(4, 7, 9) +
                         detail_line(left={"v24": 1, "untagged": 1, "slim": 1}, saved=self.saved(1)))
        expected = {name: in_place or data for name, (data, in_place, _) in self.layout().items()}
        self.assertEqual(snapshot(album), expected)
        self.assertNoTemporaryFiles(album)

    def test_output_folder_mirrors_the_target_folder(self):
        album = self.make_album()
        out_folder = self.path("Out")
        os.mkdir(out_folder)
        rc, out, err = self.run_plumora("--output", out_folder, album)
        self.assertEqual((rc, err), (0, ""))
        left_out = sum(1 for _, _, written in self.layout().values() if written is None)
        self.assertEqual(out, summary_line(5, 7, 9) +
                         detail_line(left={"v24": 1, "untagged": 1}, not_in_output=left_out, saved=self.saved(2)))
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
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith(summary_line(5, 7, 9)), out)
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
                self.assertEqual((rc, out, err), (0, summary_line(1, 1, 1) + detail_line(saved=SONG_SAVED), ""))
                with open(result, "rb") as f:
                    self.assertEqual(f.read(), SONG_SLIMMED)
                with open(source, "rb") as f:
                    self.assertEqual(f.read(), SONG)
        self.assertEqual(sorted(os.listdir(self.path("Out"))), ["a.mp3"])
        rc, out, err = self.run_plumora("--in-place", source)
        self.assertEqual((rc, out, err), (0, summary_line(1, 1, 1) + detail_line(saved=SONG_SAVED), ""))
        with open(source, "rb") as f:
            self.assertEqual(f.read(), SONG_SLIMMED)

    def test_folders_without_mp3_files(self):
        os.makedirs(self.path("Empty"))
        write_tree(self.path("Other"), {"a.txt": b"text", os.path.join("sub", "b.wav"): b"RIFF"})
        for name, counts in (("Empty", (0, 0, 0)), ("Other", (0, 0, 2))):
            with self.subTest(name):
                before = snapshot(self.path(name))
                rc, out, err = self.run_plumora("--in-place", self.path(name))
                self.assertEqual((rc, out, err), (0, summary_line(*counts) + detail_line(), ""))
                self.assertEqual(snapshot(self.path(name)), before)

    def test_stale_temporary_file_is_removed_and_not_counted(self):
        album = self.path("Music", "Album")
        # What a killed run leaves: a file without permission bits, as it is
        # until it is complete. One that merely has such a name stays.
        write_tree(album, {"a.mp3": SONG, ".~plumora-0123abcd.partial": SONG[:100],
                           ".~plumora-89abcdef.partial": SONG[:50]})
        os.chmod(os.path.join(album, ".~plumora-0123abcd.partial"), 0)
        rc, out, err = self.run_plumora("--in-place", album)
        self.assertEqual((rc, out, err), (0, summary_line(1, 1, 1) + detail_line(saved=SONG_SAVED), ""))
        self.assertEqual(snapshot(album), {"a.mp3": SONG_SLIMMED, ".~plumora-89abcdef.partial": SONG[:50]})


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
            ("root with a trailing separator", "//", ROOT_COMMAND_LINE),
            # Only "/" itself is the root: a short path is a path like any other.
            ("three characters", "/zz", "フォルダ /zz が見つかりません\u3000"),
            ("missing folder", missing, f"フォルダ {missing} が見つかりません\u3000"),
            ("missing, relative", os.path.join("Music", "Nope"), f"フォルダ {missing} が見つかりません\u3000"),
            ("missing, with control characters", missing + "\x1b[2J\n",
             f"フォルダ {missing}\\x1b[2J\\n が見つかりません\u3000"),
        ]
        for name, target, message in cases:
            with self.subTest(name):
                rc, out, err = self.run_plumora("--in-place", target)
                self.assertEqual((rc, out, err), (1, "", f"Plumora: {message}\n"))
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
                if refusal:
                    self.assertEqual((rc, out, err), (1, "", f"Plumora: {refusal}\n"))
                else:
                    self.assertEqual((rc, out, err), (0, summary_line(1, 1, 1) + detail_line(saved=SONG_SAVED), ""))
                    with open(os.path.join(output, "Album", "CD1", "a.mp3"), "rb") as f:
                        self.assertEqual(f.read(), SONG_SLIMMED)
                self.assertEqual(snapshot(self.album), {os.path.join("CD1", "a.mp3"): SONG})

    def test_own_folder_of_a_file_target(self):
        source = os.path.join(self.album, "CD1", "a.mp3")
        rc, out, err = self.run_plumora("--output", os.path.join(self.album, "CD1"), source)
        self.assertEqual((rc, out, err), (1, "", f"Plumora: {SAME_FOLDER}\n"))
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
        return f"Plumora: {QUESTION}\n{ANSWER_PROMPT}"

    def test_overwrite_question(self):
        ask = self.question()
        again = ASK_AGAIN + ANSWER_PROMPT
        out_title = self.prompt(TITLE_OUTPUT)
        inside = os.path.join(self.album, "Sub")
        cases = [
            # name, standard input, expected stderr, outcome: "in place", "output" or None
            ("y", "y\n", ask, "in place"),
            ("yes in capitals", "YES\n", ask, "in place"),
            ("はい", "はい\n", ask, "in place"),
            ("full-width y", "ｙ\n", ask, "in place"),
            ("full-width Yes", "Ｙｅｓ\n", ask, "in place"),
            ("y with blanks", "  y \n", ask, "in place"),
            ("y with a carriage return", "y\r\n", ask, "in place"),
            ("y without a line feed", "y", ask, "in place"),
            ("n and a folder", f"n\n{self.out_folder}\n", ask + out_title, "output"),
            ("いいえ and a folder", f"いいえ\n{self.out_folder}\n", ask + out_title, "output"),
            ("full-width n and a folder", f"ｎ\n{self.out_folder}\n", ask + out_title, "output"),
            ("no, a refused folder, then a good one", f"no\n{self.album}\n{inside}\n{self.out_folder}\n",
             ask + out_title + f"Plumora: {INSIDE_TARGET}\n" + out_title + f"Plumora: {INSIDE_TARGET}\n" + out_title,
             "output"),
            ("garbage is asked again", "maybe\ny\n", ask + again, "in place"),
            ("an empty answer is asked again", "\n\nn\n" + self.out_folder + "\n", ask + again + again + out_title,
             "output"),
            ("c cancels", "c\n", ask + CANCELLED, None),
            ("キャンセル cancels", "キャンセル\n", ask + CANCELLED, None),
            ("garbage, then the end of input", "maybe\n", ask + again + CANCELLED, None),
            ("end of input cancels", "", ask + CANCELLED, None),
            ("n, then an empty folder line", "n\n\n", ask + out_title + CANCELLED, None),
            ("n, then the end of input", "n\n", ask + out_title + CANCELLED, None),
        ]
        for name, stdin, expected_err, outcome in cases:
            with self.subTest(name):
                write_tree(self.album, {"a.mp3": SONG})
                shutil.rmtree(self.out_folder, ignore_errors=True)
                rc, out, err = self.run_plumora(self.album, stdin=stdin)
                self.assertEqual(err, expected_err)
                in_place = snapshot(self.album)["a.mp3"]
                if outcome is None:
                    self.assertEqual((rc, out), (1, ""))
                    self.assertEqual(in_place, SONG)
                    self.assertFalse(os.path.exists(self.out_folder))
                else:
                    self.assertEqual((rc, out), (0, song_run(outcome == "in place")))
                    self.assertEqual(in_place, SONG_SLIMMED if outcome == "in place" else SONG)
                    if outcome == "output":
                        self.assertEqual(snapshot(self.out_folder), {os.path.join("Album", "a.mp3"): SONG_SLIMMED})

    def test_target_typed_on_standard_input(self):
        target_title = self.prompt(TITLE_TARGET)
        ask = self.question()
        os.rename(self.album, self.path("Music", "My Album"))
        self.album = self.path("Music", "My Album")
        self.env["HOME"] = self.path("Music")
        user = pwd.getpwuid(os.getuid())
        cases = [
            # name, standard input, expected stderr, processed
            ("folder and yes", f"{self.album}\ny\n", target_title + ask, True),
            ("relative folder", "Music/My Album\ny\n", target_title + ask, True),
            ("blanks around it", f"  \t{self.album}  \ny\n", target_title + ask, True),
            ("in single quotes, as a terminal drops it", f"'{self.album}' \ny\n", target_title + ask, True),
            ("in double quotes", f'"{self.album}"\ny\n', target_title + ask, True),
            ("home folder", "~/My Album\ny\n", target_title + ask, True),
            ("home folder of a user by name", f"~{user.pw_name}/Nope\n",
             target_title + f"Plumora: フォルダ {os.path.join(user.pw_dir, 'Nope')} が見つかりません\u3000\n", False),
            ("blanks escaped by backslashes", self.album.replace(" ", "\\ ") + "\ny\n", target_title + ask, True),
            ("root, then a folder", f"/\n{self.album}\ny\n",
             target_title + f"Plumora: {ROOT_PICKED}\n" + target_title + ask, True),
            ("empty line ends", "\n", target_title + CANCELLED, False),
            ("blank line ends", "   \n", target_title + CANCELLED, False),
            ("end of input ends", "", target_title + CANCELLED, False),
            ("missing folder", f"{self.path('Nope')}\n",
             target_title + f"Plumora: フォルダ {self.path('Nope')} が見つかりません\u3000\n", False),
        ]
        for name, stdin, expected_err, processed in cases:
            with self.subTest(name):
                write_tree(self.album, {"a.mp3": SONG})
                rc, out, err = self.run_plumora(stdin=stdin)
                self.assertEqual(err, expected_err)
                self.assertEqual((rc, out), (0, song_run()) if processed else (1, ""))
                self.assertEqual(snapshot(self.album)["a.mp3"], SONG_SLIMMED if processed else SONG)

    def test_in_place_flag_answers_the_question(self):
        rc, out, err = self.run_plumora("--in-place", stdin="")
        self.assertEqual((rc, out, err), (1, "", self.prompt(TITLE_TARGET) + CANCELLED))
        rc, out, err = self.run_plumora("--in-place", stdin=f"{self.album}\n")
        self.assertEqual((rc, out, err), (0, song_run(), self.prompt(TITLE_TARGET)))
        self.assertEqual(snapshot(self.album)["a.mp3"], SONG_SLIMMED)


# --- One run per target ----------------------------------------------------------


class TargetLockTest(PlumoraTestCase):
    def test_a_target_held_by_another_process(self):
        album = self.path("Music", "Album")
        write_tree(album, {"a.mp3": SONG})
        lock = lock_path(album)
        self.assertFalse(os.path.exists(lock))
        # Any process that holds the record lock of the target's lock file
        # holds the target; this one stands for another run.
        with open(lock, "a+") as held:
            fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            try:
                for name, arguments, stdin, prompts in (
                        ("with flags", ["--in-place", album], "", ""),
                        ("through a link", ["--in-place", self.link_to(album)], "", ""),
                        ("asking", [album], "y\n", ""),
                        ("into an output folder", ["--output", self.path("Out"), album], "", ""),
                        ("target from stdin", [], f"{album}\ny\n", f"Plumora: {TITLE_TARGET}\n> ")):
                    with self.subTest(name):
                        rc, out, err = self.run_plumora(*arguments, stdin=stdin)
                        shown = arguments[-1] if arguments else album  # the target as named
                        self.assertEqual((rc, out, err), (1, "", prompts + held_by_message(shown, os.getpid())))
                        self.assertEqual(snapshot(album), {"a.mp3": SONG})
                        self.assertFalse(os.path.exists(self.path("Out")))
                # A dry run writes nothing and takes no lock: it runs.
                rc, out, err = self.run_plumora("-n", "--in-place", album)
                self.assertEqual(rc, 0)
                self.assertTrue(out.endswith(song_run(files=1)), out)
            finally:
                os.unlink(lock)
        rc, out, err = self.run_plumora("--in-place", album)
        self.assertEqual((rc, out, err), (0, song_run(files=1), ""))
        self.assertFalse(os.path.exists(lock_path(album)), "the lock file is left behind")

    def link_to(self, target):
        link = self.path("link to album")
        if not os.path.islink(link):
            os.symlink(target, link)
        return link

    def test_second_start_on_a_target_while_a_run_is_in_its_job(self):
        first = self.path("First")
        second = self.path("Second")
        # Enough files, in enough folders, that the run cannot end between its
        # first write and the stop that holds it.
        count = 1000
        folders = [os.path.join(first, f"disc{n}") for n in range(10)]
        write_tree(first, {os.path.join(folders[n % 10], f"{n}.mp3"): SONG for n in range(count)})
        write_tree(second, {"a.mp3": SONG})
        running = self.start_plumora("--in-place", first)
        try:
            # Held still in the middle of its job, the first run keeps its lock.
            self.assertTrue(support.held_in_the_middle(running, folders))
            try:
                self.assertTrue(os.path.exists(lock_path(first)))
                rc, out, err = self.run_plumora("--in-place", first)
                self.assertEqual((rc, out, err), (1, "", held_by_message(first, running.pid)))
                # Another target is not held.
                rc, out, err = self.run_plumora("--in-place", second)
                self.assertEqual((rc, out, err), (0, song_run(files=1), ""))
            finally:
                running.send_signal(signal.SIGCONT)
            out, err = finish(running)
        finally:
            if running.poll() is None:
                running.kill()
            running.communicate()  # closes its pipes
        self.assertEqual((running.returncode, err), (0, ""))
        self.assertEqual(out, summary_line(count, count, count) + detail_line(saved=count * SONG_SAVED))
        self.assertFalse(os.path.exists(lock_path(first)), "the lock file is left behind")
        self.assertEqual(snapshot(second), {"a.mp3": SONG_SLIMMED})

    def test_run_still_in_its_setup_does_not_hold_the_lock(self):
        first = self.path("First")
        write_tree(first, {"a.mp3": SONG})
        waiting = subprocess.Popen([support.PLUMORA, first], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=self.env)
        try:
            # The first run shows its question and waits for the answer.
            shown = b""
            deadline = time.monotonic() + 10
            while ANSWER_PROMPT.encode("utf-8") not in shown and time.monotonic() < deadline:
                ready, _, _ = select.select([waiting.stderr], [], [], 0.1)
                if ready:
                    shown += os.read(waiting.stderr.fileno(), 4096)
            self.assertIn(QUESTION.encode("utf-8"), shown)
            rc, out, err = self.run_plumora("--in-place", first)
            self.assertEqual((rc, out, err), (0, song_run(files=1), ""))
            out, err = waiting.communicate(b"y\n", timeout=20)
        finally:
            if waiting.poll() is None:
                waiting.kill()
                waiting.wait()
        # Its files were done meanwhile: the second run finds them slim.
        self.assertEqual((waiting.returncode, out.decode("utf-8")),
                         (0, summary_line(1, 1, 1) + detail_line(identical=1)))
        self.assertEqual(snapshot(first), {"a.mp3": SONG_SLIMMED})


# --- The language of --help ------------------------------------------------------


class HelpTest(PlumoraTestCase):
    OPTIONS = ["--in-place", "--output=DIR", "--copy-others", "-n, --dry-run", "-v, --verbose", "-q, --quiet",
               "--keep-times", "--v24", "--codepage=NAME", "-h, --help", "-V, --version", "--"]

    def test_language_follows_the_locale(self):
        english = "usage: plumora [OPTION]... [PATH]...\n"
        japanese = "使い方: plumora [オプション]... [パス]...\n"
        cases = [
            # name, locale variables, expected first line
            ("LC_ALL Japanese", {"LC_ALL": "ja_JP.UTF-8"}, japanese),
            ("LANG Japanese", {"LANG": "ja_JP.UTF-8"}, japanese),
            ("LC_MESSAGES Japanese", {"LC_MESSAGES": "ja_JP.UTF-8", "LANG": "C.UTF-8"}, japanese),
            ("LC_ALL over LANG", {"LC_ALL": "C.UTF-8", "LANG": "ja_JP.UTF-8"}, english),
            ("LC_ALL Japanese over LANG", {"LC_ALL": "ja_JP.eucJP", "LANG": "en_US.UTF-8"}, japanese),
            ("an empty LC_ALL is not set", {"LC_ALL": "", "LANG": "ja_JP.UTF-8"}, japanese),
            ("English", {"LANG": "en_US.UTF-8"}, english),
            ("none set", {}, english),
        ]
        for name, variables, first_line in cases:
            with self.subTest(name):
                env = {key: value for key, value in self.env.items() if key not in ("LC_ALL", "LC_MESSAGES", "LANG")}
                env.update(variables)
                rc, out, err = self.run_plumora("--help", env=env)
                self.assertEqual((rc, err), (0, ""))
                self.assertTrue(out.startswith(first_line), out)
                for option in self.OPTIONS:
                    self.assertIn("  " + option + " ", out)
                for status in ("  0  ", "  1  ", "  2  ", "  3  ", "  128+N  "):
                    self.assertIn(status, out)


if __name__ == "__main__":
    support.take_program("usage: terminal_test.py PATH-TO-PLUMORA [unittest options]")
    unittest.main()
