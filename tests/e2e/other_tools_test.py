#!/usr/bin/env python3
"""End-to-end tests of `plumora` on files that other tools made.

Usage: other_tools_test.py PATH-TO-PLUMORA [unittest options]

ffmpeg writes AAC (ADTS) and MPEG-1 Layer II streams under .mp3 names, lame
writes MP3 files with its own ID3v2 and ID3v1 tags, and mutagen writes
ID3v2.3 tags with genre texts of every form and APEv2 tags of the size whose
header holds "TAG" 128 bytes before its end. Each file is slimmed in place and
into an output folder; the audio is checked byte for byte and as ffmpeg reads
it (the MD5 of its packets), the genre as mutagen reads the ID3v1 block.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import typing
import unittest

from testkit.mp3bytes import id3v1, slimmed_tag, tag_frames  # noqa: E402

from mutagen.apev2 import APEv2  # noqa: E402
from mutagen.id3 import ID3, TCON, TIT2, ParseID3v1  # noqa: E402

PLUMORA = None  # set from the command line
FFMPEG = shutil.which("ffmpeg")
FFPROBE = shutil.which("ffprobe")
LAME = shutil.which("lame")

KEPT_ORDER = [b"TIT2", b"TALB", b"TPE1", b"TYER", b"TCON", b"TRCK", b"TPOS", b"TPE2", b"TCOM", b"APIC", b"COMM"]
NO_FRAME_NOTE = "MPEG 音声フレームが見つからない"


class Case(typing.NamedTuple):
    data: bytes           # the file as the tools left it
    audio: bytes          # the bytes that must come out unchanged
    result: bytes         # the whole result
    codec: str            # what ffprobe takes the audio for
    no_frame_note: bool   # whether the file's line says no MPEG audio frame was found


def run(*command):
    return subprocess.run(command, check=True, capture_output=True).stdout


def tone(folder, name, codec_arguments):
    """One second of a tone, encoded by ffmpeg with codec_arguments."""
    path = os.path.join(folder, name)
    run(FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
        "-ac", "1", "-ar", "44100", *codec_arguments, path)
    with open(path, "rb") as f:
        return f.read()


def tagged(folder, name, audio, genre=None, encoding=0):
    """audio behind an ID3v2.3 tag that mutagen writes: a title and, when
    given, the genre text in encoding (0 single bytes, 1 UTF-16)."""
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(audio)
    tags = ID3()
    tags.add(TIT2(encoding=encoding, text="Song"))
    if genre is not None:
        tags.add(TCON(encoding=encoding, text=genre))
    tags.save(path, v2_version=3, v1=0)
    with open(path, "rb") as f:
        return f.read()


def ape_131(folder, audio):
    """An APEv2 tag of 131 bytes that mutagen writes: header, one item of 67
    bytes, footer."""
    path = os.path.join(folder, "ape.mp3")
    with open(path, "wb") as f:
        f.write(audio)
    tag = APEv2()
    tag["Title"] = "x" * 53  # 8 bytes of size and flags, "Title", a zero, 53 bytes
    tag.save(path)
    with open(path, "rb") as f:
        data = f.read()
    assert data[:len(audio)] == audio and len(data) - len(audio) == 131, len(data) - len(audio)
    return data[len(audio):]


def packets_md5(path):
    """The MD5 of the audio packets as ffmpeg reads them, without decoding."""
    return run(FFMPEG, "-hide_banner", "-loglevel", "error", "-i", path, "-map", "0:a", "-c", "copy", "-f", "md5",
               "-").decode().strip()


def codec_of(path):
    return run(FFPROBE, "-hide_banner", "-loglevel", "error", "-show_entries", "stream=codec_name", "-of",
               "default=nw=1:nk=1", path).decode().strip()


def genre_byte(data):
    return data[-1]


class OtherToolsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._temporary = tempfile.TemporaryDirectory(prefix="plumora-tools-")
        cls.root = os.path.realpath(cls._temporary.name)
        work = os.path.join(cls.root, "work")
        os.mkdir(work)
        aac = tone(work, "aac.adts", ["-c:a", "aac", "-b:a", "64k", "-f", "adts"])
        mp2 = tone(work, "mp2.mp2", ["-c:a", "mp2", "-b:a", "128k", "-f", "mp2"])
        wav = os.path.join(work, "tone.wav")
        tone(work, "tone.wav", [])
        run(LAME, "--quiet", "-b", "64", wav, os.path.join(work, "bare.mp3"))
        with open(os.path.join(work, "bare.mp3"), "rb") as f:
            mp3 = f.read()
        run(LAME, "--quiet", "-b", "64", "--tt", "Title", "--tg", "Blues", wav, os.path.join(work, "blues.mp3"))
        with open(os.path.join(work, "blues.mp3"), "rb") as f:
            lame_blues = f.read()

        cls.cases = {}

        def add_tagged(name, audio, codec, genre_text, encoding, genre, note=False):
            data = tagged(work, name, audio, genre_text, encoding)
            title = b"Song"
            result = slimmed_tag(data, KEPT_ORDER) + audio + id3v1(title=title, genre=genre)
            cls.cases[name] = Case(data, audio, result, codec, note)

        # Other audio under an .mp3 name: each holds a chance FF FA or FF FB
        # pair before its end, none of them a Layer III frame.
        for audio, codec in ((aac, "aac"), (mp2, "mp2")):
            assert b"\xff\xfa" in audio or b"\xff\xfb" in audio, codec
            add_tagged(f"{codec.upper()}AsMp3.mp3", audio, codec, "(17)Rock", 1, 17, note=True)

        # Genre texts in both encodings, and the byte the ID3v1 block gets.
        genres = [("Rock", 0, 17), ("rock", 1, 17), ("17", 0, 17), ("17", 1, 17), ("(RX)", 1, 255),
                  ("(CR)", 0, 255), ("(999)", 1, 255), ("(17)Rock", 0, 17), ("Psybient", 1, 191),
                  ("Jazz+Funk", 0, 29), ("Rock ", 0, 255)]
        for number, (text, encoding, genre) in enumerate(genres):
            add_tagged(f"Genre{number:02d}.mp3", mp3, "mp3", text, encoding, genre)

        # lame's own tags: "Blues" as TCON text, genre 0 in its ID3v1 block.
        frames, _, tag_end = tag_frames(lame_blues)
        audio = lame_blues[tag_end:-128]
        blues_block = lame_blues[-128:]
        assert genre_byte(blues_block) == 0 and b"TCON" in lame_blues[:tag_end]
        result = slimmed_tag(lame_blues, KEPT_ORDER) + audio + id3v1(title=b"Title", genre=0)
        cls.cases["LameBlues.mp3"] = Case(lame_blues, audio, result, "mp3", False)

        # An APE tag of 131 bytes between two ID3v1 blocks, alone behind the
        # audio, and behind an ID3v2.3 tag with no ID3v1 block.
        ape = ape_131(work, mp3)
        older, last = id3v1(title=b"Older"), id3v1(title=b"Last", genre=8)
        cls.cases["Ape131BetweenTwoId3v1.mp3"] = Case(mp3 + older + ape + last, mp3, mp3 + last, "mp3", False)
        cls.cases["Ape131Alone.mp3"] = Case(mp3 + ape, mp3, mp3 + ape, "mp3", False)
        with_tag = tagged(work, "Ape131Id3v23.mp3", mp3, "Jazz", 0)
        cls.cases["Ape131BehindId3v23.mp3"] = Case(with_tag + ape, mp3,
                                                     slimmed_tag(with_tag, KEPT_ORDER) + mp3 +
                                                     id3v1(title=b"Song", genre=8), "mp3", False)

        cls.in_place = os.path.join(cls.root, "InPlace", "Album")
        cls.source = os.path.join(cls.root, "Source", "Album")
        for folder in (cls.in_place, cls.source):
            os.makedirs(folder)
            for name, case in cls.cases.items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(case.data)
        cls.output = os.path.join(cls.root, "Out")
        env = dict(os.environ, LC_ALL="C.UTF-8")
        cls.runs = {}
        for mode, arguments, folder in (("in place", ["--in-place", cls.in_place], cls.in_place),
                                        ("output", ["--output", cls.output, cls.source],
                                         os.path.join(cls.output, "Album"))):
            done = subprocess.run([PLUMORA, "-v", *arguments], stdin=subprocess.DEVNULL, capture_output=True,
                                  env=env, timeout=120)
            cls.runs[mode] = (done.returncode, done.stdout.decode(), done.stderr.decode(), folder)

    @classmethod
    def tearDownClass(cls):
        cls._temporary.cleanup()

    def results(self):
        for mode, (_, _, _, folder) in self.runs.items():
            for name, case in sorted(self.cases.items()):
                path = os.path.join(folder, name)
                if mode == "output" and case.result == case.data:
                    continue  # left alone: nothing is written to the output folder
                with open(path, "rb") as f:
                    yield f"{mode}: {name}", path, f.read(), case

    def test_runs_end_well(self):
        for mode, (code, out, err, _) in self.runs.items():
            with self.subTest(mode):
                self.assertEqual(code, 0, out + err)
                self.assertEqual(err, "")

    def test_results_byte_for_byte_audio_kept(self):
        for label, _, data, case in self.results():
            with self.subTest(label):
                self.assertIn(case.audio, data)
                self.assertEqual(data, case.result)

    def test_ffmpeg_reads_the_same_audio(self):
        originals = {}
        for label, path, _, case in self.results():
            with self.subTest(label):
                name = os.path.basename(path)
                if name not in originals:
                    source = os.path.join(self.root, "original-" + name)
                    with open(source, "wb") as f:
                        f.write(case.data)
                    originals[name] = packets_md5(source)
                self.assertEqual(packets_md5(path), originals[name])
                self.assertEqual(codec_of(path), case.codec)

    def test_genre_as_mutagen_reads_the_id3v1_block(self):
        expected = {"Genre00.mp3": "Rock", "Genre01.mp3": "Rock", "Genre02.mp3": "Rock", "Genre08.mp3": "Psybient",
                    "Genre09.mp3": "Jazz+Funk", "LameBlues.mp3": "Blues", "Ape131BehindId3v23.mp3": "Jazz"}
        for label, path, data, _ in self.results():
            name = os.path.basename(path)
            if name not in expected:
                continue
            with self.subTest(label):
                frames = ParseID3v1(data[-128:])
                self.assertEqual(frames["TCON"].genres, [expected[name]])

    def test_verbose_line_says_no_mpeg_frame_was_found(self):
        for mode, (_, out, _, _) in self.runs.items():
            lines = {line.split(": ", 1)[0].rsplit("/", 1)[-1]: line for line in out.splitlines() if ": " in line}
            for name, case in self.cases.items():
                with self.subTest(f"{mode}: {name}"):
                    self.assertIn(name, lines)
                    self.assertEqual(NO_FRAME_NOTE in lines[name], case.no_frame_note, lines[name])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: other_tools_test.py PATH-TO-PLUMORA [unittest options]")
    PLUMORA = os.path.abspath(sys.argv.pop(1))
    unittest.main()
