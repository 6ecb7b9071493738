#!/usr/bin/env python3
"""End-to-end tests of the terminal program as people who live in a terminal
use it: a dry run that asks nothing; several PATHs, each refused one named and
the others done, with a truthful exit status; --copy-others as cp -p copies;
failures on one line; one language per locale (usage errors, the system's
reasons) with the run's own texts Japanese in every locale; names in the
locale's order and paths as given; the progress line and the line under the
summary within the terminal's width; paths pasted or dropped at the prompt,
and Ctrl-D and Ctrl-C there.

Usage: terminal_habits_test.py PATH-TO-PLUMORA [unittest options]
"""

import os
import pty
import re
import select
import signal
import stat
import struct
import subprocess
import sys
import termios
import fcntl
import time
import unittest
import urllib.parse

from testkit import terminal_support as support  # noqa: E402
from testkit.terminal_support import (ANSWER_PROMPT, CANCELLED, DRY_RUN_NOTE, SONG, SONG_SLIMMED, USAGE_HINT,  # noqa: E402
                                      PlumoraTestCase, detail_line, failure_line, rewritten_line, run_on_terminal,
                                      snapshot, summary_line, terminal_widths, write_tree)

SONG_SAVED = len(SONG) - len(SONG_SLIMMED)
QUESTION = "変換結果を元のファイルに上書き保存しますか？\u3000\n\n「いいえ」で他のフォルダに保存します\u3000"
TITLE_TARGET = "処理するファイル・フォルダを選択してください"
LOCALES = ("C", "C.UTF-8", "ja_JP.UTF-8")


def strerror_in(locale_name, number):
    """The C library's words for errno number in the locale."""
    script = "import locale, os, sys; locale.setlocale(locale.LC_ALL, ''); print(os.strerror(int(sys.argv[1])))"
    done = subprocess.run([sys.executable, "-c", script, str(number)], capture_output=True, text=True, check=True,
                          env=dict(os.environ, LC_ALL=locale_name))
    return done.stdout.rstrip("\n")


def ls_order(locale_name, folder):
    """The order in which ls lists the folder in the locale."""
    done = subprocess.run(["ls", "-1", folder], capture_output=True, text=True, check=True,
                          env=dict(os.environ, LC_ALL=locale_name))
    return done.stdout.rstrip("\n").split("\n")


def run_with_output_on_terminal(arguments, env, cwd, columns):
    """Runs the program with standard output on a terminal of the given width
    (standard error a pipe); answers (exit code, what the terminal got)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    # No translation of line feeds: the lines come as the program wrote them.
    attributes = termios.tcgetattr(slave)
    attributes[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    process = subprocess.Popen([support.PLUMORA, *arguments], stdin=subprocess.DEVNULL, stdout=slave,
                               stderr=subprocess.PIPE, env=env, cwd=cwd)
    os.close(slave)
    shown = b""
    try:
        while True:
            ready, _, _ = select.select([master], [], [], 30)
            if not ready:
                break
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        process.wait(timeout=30)
    finally:
        os.close(master)
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode, shown.decode("utf-8")


class PromptSession:
    """The program with standard input and standard error on one terminal, as
    a user at a prompt has it."""

    def __init__(self, arguments, env, cwd):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        self.process = subprocess.Popen([support.PLUMORA, *arguments], stdin=slave, stdout=subprocess.PIPE,
                                        stderr=slave, env=env, cwd=cwd, start_new_session=True,
                                        preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.shown = b""

    def read_until(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.shown and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    self.shown += os.read(self.master, 65536)
                except OSError:
                    break
        return text.encode() in self.shown

    def type(self, data):
        os.write(self.master, data)

    def finish(self):
        try:
            self.process.wait(timeout=20)
            while True:
                ready, _, _ = select.select([self.master], [], [], 0.2)
                if not ready:
                    break
                chunk = os.read(self.master, 65536)
                if not chunk:
                    break
                self.shown += chunk
        except OSError:
            pass
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            os.close(self.master)
        return self.process.returncode, self.shown.decode("utf-8").replace("\r\n", "\n")


# --- A dry run asks nothing --------------------------------------------------------


class DryRunTest(PlumoraTestCase):
    def test_a_dry_run_judges_in_place_and_asks_nothing(self):
        album = self.path("Music", "Album")
        write_tree(album, {"a.mp3": SONG, "b.txt": b"text"})
        line = rewritten_line(os.path.join(album, "a.mp3"), len(SONG), len(SONG_SLIMMED))
        summary = summary_line(1, 1, 2) + detail_line(saved=SONG_SAVED)
        for name, options in (("-n alone", ["-n"]), ("--dry-run alone", ["--dry-run"]),
                              ("-n --in-place", ["-n", "--in-place"])):
            with self.subTest(name):
                # Nothing on standard input: a question would be cancelled.
                rc, out, err = self.run_plumora(*options, album, stdin="")
                self.assertEqual((rc, err), (0, DRY_RUN_NOTE))
                self.assertTrue(out.startswith(line), out)
                self.assertTrue(out.endswith(summary), out)
                self.assertEqual(snapshot(album), {"a.mp3": SONG, "b.txt": b"text"})


# --- Several PATHs ---------------------------------------------------------------------


class SeveralPathsTest(PlumoraTestCase):
    def test_each_refused_path_is_named_and_the_others_done(self):
        missing, gone = self.path("Nope"), self.path("Gone")
        not_found = "Plumora: フォルダ {} が見つかりません\u3000\n"
        out_folder = self.path("Out")
        blocked = failure_line(os.path.join(out_folder, "Blocked", "a.mp3"), os.strerror(20),
                               self.path("Blocked", "a.mp3"))
        cases = [
            # name, PATHs, exit status, expected stderr, the PATHs whose results were written
            ("every PATH done", ["A", "B"], 0, "", ["A", "B"]),
            ("one refused among them", ["A", missing, "B"], 4, not_found.format(missing), ["A", "B"]),
            ("the last refused", ["A", "B", missing], 4, not_found.format(missing), ["A", "B"]),
            ("every PATH refused", [missing, gone], 1, not_found.format(missing) + not_found.format(gone), []),
            ("a file failed, one refused", ["A", missing, "Blocked"], 3, not_found.format(missing) + blocked, ["A"]),
        ]
        for name, paths, status, expected_err, done in cases:
            with self.subTest(name):
                for folder in ("A", "B", "Blocked"):
                    write_tree(self.path(folder), {"a.mp3": SONG})
                subprocess.run(["rm", "-rf", out_folder], check=True)
                os.makedirs(out_folder)
                with open(os.path.join(out_folder, "Blocked"), "wb") as blocker:  # a file where a folder must go
                    blocker.write(b"in the way")
                targets = [self.path(p) if p in ("A", "B", "Blocked") else p for p in paths]
                rc, out, err = self.run_plumora("--output", out_folder, "-q", *targets)
                self.assertEqual((rc, err), (status, expected_err))
                written = {name for name in os.listdir(out_folder) if name != "Blocked"}
                self.assertEqual(written, set(done))
                for folder in done:
                    self.assertEqual(snapshot(os.path.join(out_folder, folder)), {"a.mp3": SONG_SLIMMED})
                walked = [p for p in paths if p in ("A", "B", "Blocked")]
                self.assertEqual(out, summary_line(len(done), len(walked), len(walked)) if walked else "")

    def test_the_exit_statuses_are_those_the_help_gives(self):
        rc, out, _ = self.run_plumora("--help")
        for status in ("0", "1", "2", "3", "4"):
            self.assertRegex(out, r"\n  " + status + r" {6}\S")


# --- --copy-others ------------------------------------------------------------------------


class CopyOthersTest(PlumoraTestCase):
    def test_copies_keep_times_and_modes_as_cp_p(self):
        album = self.path("Music", "Album")
        write_tree(album, {"a.mp3": SONG, "cover.jpg": b"\xff\xd8picture", "list.m3u": b"a.mp3\n",
                           "v24.mp3": support.id3v2_tag(4, [support.text23(b"TIT2", support.LATIN1, "Four")]) +
                           support.audio_frames(6, 29)})
        old = (978307200, 978393600)
        modes = {"cover.jpg": 0o640, "list.m3u": 0o600, "v24.mp3": 0o644}
        for name, mode in modes.items():
            os.chmod(os.path.join(album, name), mode)
            os.utime(os.path.join(album, name), old)
        rc, out, err = self.run_plumora("--output", self.path("Out"), "--copy-others", "-q", album)
        self.assertEqual((rc, err), (0, ""))
        for name, mode in modes.items():
            with self.subTest(name):
                # The times the source had when it was copied: an MP3 file
                # left alone was read before, which may have moved its access
                # time.
                copied = os.stat(self.path("Out", "Album", name))
                self.assertEqual(int(copied.st_mtime), old[1])
                if not name.endswith(".mp3"):
                    self.assertEqual(int(copied.st_atime), old[0])
                self.assertEqual(stat.S_IMODE(copied.st_mode), mode)

    def test_with_in_place_it_is_wrong_usage(self):
        write_tree(self.path("A"), {"a.mp3": SONG})
        for order in (["--copy-others", "--in-place"], ["--in-place", "--copy-others"]):
            with self.subTest(" ".join(order)):
                rc, out, err = self.run_plumora(*order, self.path("A"))
                self.assertEqual((rc, out), (2, ""))
                self.assertEqual(err, "plumora: --copy-others needs --output: it cannot be given with --in-place\n" +
                                 USAGE_HINT)
                self.assertEqual(snapshot(self.path("A")), {"a.mp3": SONG})

    def test_a_named_file_that_is_no_mp3_file_is_said(self):
        write_tree(self.path("A"), {"notes.txt": b"text", "a.mp3": SONG})
        cases = [
            # name, PATHs, summary, detail line
            ("a text file", [self.path("A", "notes.txt")], summary_line(0, 0, 1), detail_line(named_not_mp3=1)),
            ("beside an MP3 file", [self.path("A", "notes.txt"), self.path("A", "a.mp3")], summary_line(1, 1, 2),
             detail_line(named_not_mp3=1, saved=SONG_SAVED)),
            ("inside a folder it is not named", [self.path("A")], summary_line(1, 1, 2), detail_line(saved=SONG_SAVED)),
        ]
        for name, paths, summary, detail in cases:
            with self.subTest(name):
                write_tree(self.path("A"), {"a.mp3": SONG})
                rc, out, err = self.run_plumora("--in-place", *paths)
                self.assertEqual((rc, out, err), (0, summary + detail, ""))


# --- One language per locale --------------------------------------------------------------


class LanguageTest(PlumoraTestCase):
    def test_usage_errors_follow_the_help(self):
        japanese_hint = "詳しくは 'plumora --help' を実行してください。\n"
        cases = [
            # arguments, English, Japanese
            (["--bogus"], "unknown option '--bogus'", "不明なオプション '--bogus' です"),
            (["-x"], "unknown option '-x'", "不明なオプション '-x' です"),
            (["--output"], "option '--output' needs a folder", "オプション '--output' にはフォルダが必要です"),
            (["--in-place", "--output=O"], "--in-place and --output cannot be given together",
             "--in-place と --output は同時に指定できません"),
            (["--quiet", "--verbose"], "--quiet and --verbose cannot be given together",
             "--quiet と --verbose は同時に指定できません"),
            (["--help=x"], "option '--help' takes no value", "オプション '--help' は値を取りません"),
        ]
        for locale_name in LOCALES:
            for arguments, english, japanese in cases:
                with self.subTest(locale=locale_name, arguments=arguments):
                    env = dict(self.env, LC_ALL=locale_name)
                    rc, out, err = self.run_plumora(*arguments, env=env)
                    if locale_name.startswith("ja"):
                        expected = f"plumora: {japanese}\n" + japanese_hint
                    else:
                        expected = f"plumora: {english}\n" + USAGE_HINT
                    self.assertEqual((rc, out, err), (2, "", expected))
            with self.subTest(locale=locale_name, arguments="--codepage"):
                rc, out, err = self.run_plumora("--codepage=NOPE-1", "--in-place", self.root,
                                                env=dict(self.env, LC_ALL=locale_name))
                self.assertEqual((rc, out), (2, ""))
                self.assertEqual(err, "plumora: " + ("不明なコードページです: NOPE-1\n" if locale_name.startswith("ja")
                                                     else "unknown code page: NOPE-1\n"))

    def test_reasons_in_the_locale_and_the_run_in_japanese(self):
        album = self.path("Music", "Album")
        write_tree(album, {"a.mp3": SONG})
        out_folder = self.path("Out")
        os.makedirs(out_folder)
        with open(os.path.join(out_folder, "Album"), "wb") as blocker:  # a file where a folder must go
            blocker.write(b"in the way")
        japanese_reason = strerror_in("ja_JP.UTF-8", 20)
        if japanese_reason == strerror_in("C", 20):
            self.skipTest("the C library has no Japanese messages here (Debian: libc-l10n)")
        for locale_name in LOCALES:
            with self.subTest(locale=locale_name):
                rc, out, err = self.run_plumora("--output", out_folder, album, env=dict(self.env, LC_ALL=locale_name))
                reason = strerror_in(locale_name, 20)
                self.assertEqual(reason == japanese_reason, locale_name.startswith("ja"))
                self.assertEqual(rc, 3)
                self.assertEqual(err, failure_line(os.path.join(out_folder, "Album", "a.mp3"), reason,
                                                   os.path.join(album, "a.mp3")))
                # The summary and the line under it are the same in every locale.
                self.assertEqual(out, summary_line(0, 1, 1) + detail_line(failed=1))


# --- Order and paths as given ----------------------------------------------------------------


class OrderTest(PlumoraTestCase):
    NAMES = ["02 - トラック 2.mp3", "01 - トラック 1.mp3", "10 - b.mp3", "B.mp3", "a.mp3", "Disc 2", "Disc 1",
             "ä.mp3", "z.mp3"]

    def make_tree(self):
        music = self.path("Music")
        files = {}
        for name in self.NAMES:
            if name.startswith("Disc"):
                files[f"{name}/02.mp3"] = SONG
                files[f"{name}/01.mp3"] = SONG
            else:
                files[name] = SONG
        write_tree(music, files)
        return music

    def test_names_come_in_the_order_ls_gives(self):
        music = self.make_tree()
        for locale_name in LOCALES:
            with self.subTest(locale=locale_name):
                rc, out, err = self.run_plumora("-n", "Music", env=dict(self.env, LC_ALL=locale_name))
                self.assertEqual(rc, 0, err)
                met = [line.split(": ", 1)[0] for line in out.splitlines() if line.startswith("Music/")]
                expected = []
                for name in ls_order(locale_name, music):
                    if name.startswith("Disc"):
                        expected += [f"Music/{name}/{inner}" for inner in ls_order(locale_name, os.path.join(music, name))]
                    else:
                        expected.append(f"Music/{name}")
                self.assertEqual(met, expected)
                # An album track by track, the discs in turn.
                self.assertLess(met.index("Music/01 - トラック 1.mp3"), met.index("Music/02 - トラック 2.mp3"))
                self.assertLess(met.index("Music/Disc 1/02.mp3"), met.index("Music/Disc 2/01.mp3"))

    def test_paths_are_shown_as_given(self):
        self.make_tree()
        cases = [
            # PATH as given, how the file Disc 1/01.mp3 is shown
            ("Music", "Music/Disc 1/01.mp3"),
            ("Music/", "Music/Disc 1/01.mp3"),
            ("./Music", "./Music/Disc 1/01.mp3"),
            ("Music/Disc 1", "Music/Disc 1/01.mp3"),
            ("Music/Disc 1/01.mp3", "Music/Disc 1/01.mp3"),
            (self.path("Music"), self.path("Music", "Disc 1", "01.mp3")),
        ]
        for given, shown in cases:
            with self.subTest(given):
                rc, out, err = self.run_plumora("-n", given)
                self.assertEqual(rc, 0, err)
                self.assertIn("\n" + rewritten_line(shown, len(SONG), len(SONG_SLIMMED)), "\n" + out)

    def test_a_failure_names_the_files_as_given(self):
        write_tree(self.path("Music", "Album"), {"a.mp3": SONG})
        os.makedirs(self.path("Out"))
        with open(self.path("Out", "Album"), "wb") as blocker:
            blocker.write(b"in the way")
        for output, target, destination, source in (
                (self.path("Out"), "Music/Album", self.path("Out", "Album", "a.mp3"), "Music/Album/a.mp3"),
                ("Out/", self.path("Music", "Album"), "Out/Album/a.mp3", self.path("Music", "Album", "a.mp3")),
                ("./Out", "Music/Album/", "./Out/Album/a.mp3", "Music/Album/a.mp3")):
            with self.subTest(output=output, target=target):
                rc, out, err = self.run_plumora("--output", output, target)
                self.assertEqual((rc, err), (3, failure_line(destination, os.strerror(20), source)))


# --- Widths ------------------------------------------------------------------------------------


class WidthTest(PlumoraTestCase):
    def test_help_fits_80_columns_in_every_language(self):
        for locale_name in LOCALES:
            with self.subTest(locale=locale_name):
                rc, out, _ = self.run_plumora("--help", env=dict(self.env, LC_ALL=locale_name))
                self.assertEqual(rc, 0)
                lines = out.splitlines()
                for line, width in zip(lines, terminal_widths(lines)):
                    self.assertGreaterEqual(width, 0, line)
                    self.assertLessEqual(width, 80, line)
                self.assertEqual("使い方" in out, locale_name.startswith("ja"))

    def test_the_line_under_the_summary_is_broken_between_groups(self):
        album = self.path("Music", "Album")
        v24 = support.id3v2_tag(4, [support.text23(b"TIT2", support.LATIN1, "Four")]) + support.audio_frames(6, 29)
        write_tree(album, {"a.mp3": SONG, "b.mp3": SONG_SLIMMED, "v24.mp3": v24, "untagged.mp3": support.audio_frames(6, 3),
                           "cover.jpg": b"picture", "list.m3u": b"a.mp3\n"})
        for columns in (40, 80, 200):
            with self.subTest(columns=columns):
                out_folder = self.path(f"Out{columns}")
                rc, shown = run_with_output_on_terminal(["--output", out_folder, album], self.env, self.root, columns)
                self.assertEqual(rc, 0)
                lines = shown.split("\n")
                start = next(index for index, line in enumerate(lines) if line.startswith("内訳: "))
                detail = [line for line in lines[start:] if line]
                for line, width in zip(detail, terminal_widths(detail)):
                    self.assertLessEqual(width, columns, line)
                # Joined again, the lines are the one line a pipe gets.
                rc, piped, _ = self.run_plumora("--output", self.path(f"Piped{columns}"), album)
                one_line = piped.splitlines()[1]
                joined = detail[0]
                for line in detail[1:]:
                    line = line.lstrip(" ")
                    joined += line if line.startswith("（") else " " + line
                self.assertEqual(joined, one_line)
                self.assertEqual(len(detail) > 1, terminal_widths([one_line])[0] > columns)
                for line in detail[:-1]:  # a break between groups ends its line with the separator
                    if not re.search(r"\S（|[^（）]$", line):
                        self.assertTrue(line.endswith(" /"), line)

    def test_progress_lines_fit_and_keep_whole_folders(self):
        music = self.path("Music")
        artist, album = "アーティストの名前がとても長い", "アルバム"
        deep = os.path.join(music, artist, album)
        write_tree(deep, {"13 - 最後の曲のファイル名はとても長い.mp3": SONG, "01 - a.mp3": SONG})
        relative = [os.path.join(artist, album, name) for name in sorted(os.listdir(deep))]
        for columns in (40, 80):
            with self.subTest(columns=columns):
                write_tree(deep, {"13 - 最後の曲のファイル名はとても長い.mp3": SONG, "01 - a.mp3": SONG})
                rc, out, shown = run_on_terminal(["--in-place", "Music"], self.env, self.root, columns=columns)
                self.assertEqual(rc, 0)
                lines = [line for line in shown.split("\r\x1b[K") if line]
                self.assertEqual(len(lines), 2)
                # Room is left for the "^C" that a terminal echoes behind the line.
                for line, width in zip(lines, terminal_widths(lines)):
                    self.assertLessEqual(width, columns - 3, line)
                for count, (line, path) in enumerate(zip(lines, relative), 1):
                    prefix = f"[{count}] "
                    self.assertTrue(line.startswith(prefix), line)
                    text = line[len(prefix):]
                    if text == path:
                        continue
                    # Leading folders left out whole, as few as make it fit;
                    # else the end of the name alone.
                    parts = path.split("/")
                    if text.startswith(".../"):
                        kept = text[4:].split("/")
                        self.assertEqual(parts[len(parts) - len(kept):], kept, (text, path))
                        one_more = prefix + ".../" + "/".join(parts[len(parts) - len(kept) - 1:])
                        self.assertGreater(terminal_widths([one_more])[0], columns - 3, (text, path))
                    else:
                        self.assertTrue(text.startswith("...") and parts[-1].endswith(text[3:]), (text, path))
                        self.assertGreater(terminal_widths([prefix + ".../" + parts[-1]])[0], columns - 3)
                self.assertTrue(shown.endswith("\r\x1b[K"))
                shortened = lines[1][4:]
                # At 80 columns the artist folder is left out, at 40 the folders and the name's start.
                self.assertEqual(shortened.startswith(".../" + album + "/"), columns == 80, shortened)


# --- The prompt -------------------------------------------------------------------------------


class PromptTest(PlumoraTestCase):
    def test_pasted_and_dropped_paths(self):
        names = ["It's a Test", 'Say "Hi"', "My Album", "日本語 の アルバム", "back\\slash", "dollar $HOME"]
        for name in names:
            write_tree(self.path(name), {"a.mp3": SONG})
        it = self.path("It's a Test")
        cases = [
            # name, typed line, folder meant
            ("single quotes with '\\'' inside, a trailing blank", "'" + it.replace("'", "'\\''") + "' ", it),
            ("double quotes with \\\" inside", '"' + self.path('Say "Hi"').replace('"', '\\"') + '"',
             self.path('Say "Hi"')),
            ("backslash escapes", self.path("It's a Test").replace(" ", "\\ ").replace("'", "\\'"), it),
            ("quotes mixed in one word", self.root + "/'My'\" Album\"", self.path("My Album")),
            ("a file URI", "file://" + urllib.parse.quote(self.path("My Album")), self.path("My Album")),
            ("a file URI of Japanese names, a trailing blank",
             "file://" + urllib.parse.quote(self.path("日本語 の アルバム")) + " ", self.path("日本語 の アルバム")),
            ("a file URI of localhost", "file://localhost" + urllib.parse.quote(it), it),
            ("a name with a backslash, as it is", self.path("back\\slash"), self.path("back\\slash")),
            ("a $ in single quotes stays", "'" + self.path("dollar $HOME") + "'", self.path("dollar $HOME")),
        ]
        for name, typed, meant in cases:
            with self.subTest(name):
                write_tree(meant, {"a.mp3": SONG})
                rc, out, err = self.run_plumora(stdin=typed + "\ny\n")
                self.assertEqual(err, f"Plumora: {TITLE_TARGET}\n> Plumora: {QUESTION}\n{ANSWER_PROMPT}")
                self.assertEqual((rc, out), (0, summary_line(1, 1, 1) + detail_line(saved=SONG_SAVED)))
                self.assertEqual(snapshot(meant), {"a.mp3": SONG_SLIMMED})

    def test_ctrl_d_and_ctrl_c_end_the_line_of_the_prompt(self):
        write_tree(self.path("A"), {"a.mp3": SONG})
        cases = [
            # name, arguments, prompt, keys, exit status, what follows the prompt
            ("Ctrl-D at the question", [self.path("A")], ANSWER_PROMPT, b"\x04", 1, "\n" + CANCELLED),
            ("Ctrl-D at the path", [], "> ", b"\x04", 1, "\n" + CANCELLED),
            ("Ctrl-C at the question", [self.path("A")], ANSWER_PROMPT, b"\x03", 128 + signal.SIGINT, "^C\n"),
            ("Ctrl-C at the path", [], "> ", b"\x03", 128 + signal.SIGINT, "^C\n"),
        ]
        for name, arguments, prompt, keys, status, after in cases:
            with self.subTest(name):
                session = PromptSession(arguments, self.env, self.root)
                self.assertTrue(session.read_until(prompt), session.shown)
                session.type(keys)
                rc, shown = session.finish()
                self.assertEqual(rc, status, shown)
                self.assertTrue(shown.endswith(prompt + after), repr(shown))
                self.assertEqual(snapshot(self.path("A")), {"a.mp3": SONG})


if __name__ == "__main__":
    support.take_program("usage: terminal_habits_test.py PATH-TO-PLUMORA [unittest options]")
    unittest.main()
