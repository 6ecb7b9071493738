#!/usr/bin/env python3
"""End-to-end tests of `plumora --v24` on real ID3v2.4 files.

Usage: v24_real_files_test.py PATH-TO-PLUMORA [unittest options]

lame encodes the audio; mutagen writes ID3v2.4 tags as the taggers of the
Linux world do: UTF-8 and UTF-16 Japanese text, a TDRC date, two pictures and
two comments, TXXX, lyrics, padding, then an APE tag and an ID3v1 block. With
`--v24` the tag is slimmed and stays ID3v2.4: mutagen reads back exactly the
kept frames in slot order, ffmpeg decodes the same audio, the ID3v1 block is
the CP932 text cut to whole characters, and a second run changes nothing.
Without the option every file stays as it is.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import real_files_test as real  # noqa: E402
from testkit.mp3bytes import SUMMARY, id3v1, is_itunes_comment, slimmed_tag, tag_frames  # noqa: E402

try:
    from mutagen.apev2 import APEv2
    from mutagen.id3 import (APIC, COMM, ID3, TALB, TCOM, TCON, TDRC, TIT2, TPE1, TPE2, TPOS, TRCK, TXXX, USLT)
except ImportError:
    ID3 = None

PLUMORA = None  # set from the command line

# The frames a slimmed ID3v2.4 tag keeps, in the order it holds them.
KEPT_ORDER = [b"TIT2", b"TALB", b"TPE1", b"TDRC", b"TCON", b"TRCK", b"TPOS", b"TPE2", b"TCOM", b"APIC", b"COMM"]

TITLE = real.TITLE      # written as UTF-8
ARTIST = real.ARTIST    # written as UTF-16
ALBUM = real.ALBUM      # written as UTF-8
COMMENT = real.COMMENT  # written as UTF-8


def expected_id3v1(comment):
    """The block built from the full tag, whose first comment that is no
    player's data says comment."""
    return id3v1(title=real.cp932_field(TITLE, 30), artist=real.cp932_field(ARTIST, 30),
                 album=real.cp932_field(ALBUM, 30), year=b"2021", comment=real.cp932_field(comment, 28), track=3,
                 genre=17)


def comment_text(frame):
    """The text of a comment frame of encoding 1 or 3."""
    body = frame[10:]
    if body[0] == 3:
        return body[4:].split(b"\x00", 1)[1].decode("utf-8")
    rest = body[4:]
    at = next(i for i in range(0, len(rest) - 1, 2) if rest[i:i + 2] == b"\x00\x00")  # the description ends
    return rest[at + 2:].decode("utf-16").rstrip("\x00")


def first_comment(tagged):
    """The text of the first comment of the tag that is no player's data: the one kept."""
    return next(comment_text(frame) for frame_id, frame in tag_frames(tagged)[0]
                if frame_id == b"COMM" and not is_itunes_comment(frame))


def write_full_id3v24(path):
    """The full Japanese ID3v2.4 tag, with padding and mutagen's ID3v1 block."""
    tags = ID3()
    tags.add(TIT2(encoding=3, text=TITLE))
    tags.add(TPE1(encoding=1, text=ARTIST))
    tags.add(TALB(encoding=3, text=ALBUM))
    tags.add(TDRC(encoding=3, text="2021-11-03T20:15"))
    tags.add(TCON(encoding=3, text=["(17)Rock", "Pop"]))
    tags.add(TRCK(encoding=3, text="3/12"))
    tags.add(TPOS(encoding=3, text="1/2"))
    tags.add(TPE2(encoding=1, text="バンド"))
    tags.add(TCOM(encoding=3, text="作曲者"))
    tags.add(APIC(encoding=3, mime="image/jpeg", type=3, desc="表", data=b"\xff\xd8\xff\xe0" + bytes(range(250)) * 24))
    tags.add(APIC(encoding=3, mime="image/jpeg", type=4, desc="裏", data=b"\xff\xd8\xff\xe1" + b"\x42" * 3000))
    tags.add(COMM(encoding=3, lang="eng", desc="iTunNORM", text=real.ITUNES_NORMALISATION))
    tags.add(COMM(encoding=3, lang="jpn", desc="", text=COMMENT))
    tags.add(COMM(encoding=1, lang="jpn", desc="二つ目", text="二つ目のコメントで、これも長い文になっています"))
    tags.add(TXXX(encoding=3, desc="replaygain_track_gain", text="-6.5 dB"))
    tags.add(USLT(encoding=3, lang="jpn", desc="", text="歌詞の一行目\n歌詞の二行目"))
    tags.save(path, v2_version=4, v1=2, padding=lambda info: 2048)


@unittest.skipIf(ID3 is None, "python3-mutagen is not installed")
@unittest.skipIf(real.LAME is None, "lame is not installed")
class Id3v24FilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._temporary = tempfile.TemporaryDirectory(prefix="plumora-v24-")
        cls.root = os.path.realpath(cls._temporary.name)
        work = os.path.join(cls.root, "work")
        os.mkdir(work)
        cls.env = dict(os.environ, LC_ALL="C.UTF-8")
        cls.audio = real.encode_tone(work, "tone", 44100, 64)
        path = os.path.join(work, "full.mp3")
        with open(path, "wb") as f:
            f.write(cls.audio)
        write_full_id3v24(path)
        ape = APEv2()
        ape["Title"] = "APEのタイトル"
        ape.save(path)
        with open(path, "rb") as f:
            cls.tagged = f.read()
        cls.comment = first_comment(cls.tagged)
        cls.block = expected_id3v1(cls.comment)
        cls.expected = slimmed_tag(cls.tagged, KEPT_ORDER) + cls.audio + cls.block
        cls.album = os.path.join(cls.root, "Album")
        os.mkdir(cls.album)
        for index in range(3):
            with open(os.path.join(cls.album, f"{index:02d}.mp3"), "wb") as f:
                f.write(cls.tagged)

    @classmethod
    def tearDownClass(cls):
        cls._temporary.cleanup()

    def run_plumora(self, *arguments):
        process = subprocess.run([PLUMORA, *arguments], stdin=subprocess.DEVNULL, capture_output=True, env=self.env,
                                 timeout=60)
        return process.returncode, process.stdout.decode("utf-8"), process.stderr.decode("utf-8")

    def copy_album(self, name):
        folder = os.path.join(self.root, name, "Album")
        shutil.copytree(self.album, folder)
        return folder

    def contents(self, folder):
        result = {}
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                result[name] = f.read()
        return result

    def summary_counts(self, out):
        match = SUMMARY.search(out)
        self.assertIsNotNone(match, out)
        return tuple(int(group) for group in match.groups()[1:4])

    def test_without_the_option_every_file_stays(self):
        folder = self.copy_album("Plain")
        rc, out, err = self.run_plumora("--in-place", folder)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.summary_counts(out), (0, 3, 3))
        self.assertIn("--v24", out)  # the detail line points to the option
        self.assertEqual(set(self.contents(folder).values()), {self.tagged})

    def test_slimmed_in_place_and_into_an_output_folder(self):
        folder = self.copy_album("InPlace")
        rc, out, err = self.run_plumora("--v24", "--in-place", folder)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.summary_counts(out), (3, 3, 3))
        output = os.path.join(self.root, "Out")
        rc, out, err = self.run_plumora("--v24", "--output", output, self.album)
        self.assertEqual((rc, err), (0, ""))
        for results in (self.contents(folder), self.contents(os.path.join(output, "Album"))):
            self.assertEqual(sorted(results), ["00.mp3", "01.mp3", "02.mp3"])
            for name, data in results.items():
                with self.subTest(name):
                    self.assertEqual(data, self.expected)

    def test_mutagen_reads_the_kept_frames_in_slot_order(self):
        folder = self.copy_album("Mutagen")
        self.assertEqual(self.run_plumora("--v24", "--in-place", folder)[0], 0)
        path = os.path.join(folder, "00.mp3")
        tags = ID3(path, translate=False, load_v1=False)
        self.assertEqual(tags.version, (2, 4, 0))
        frames, _, end = tag_frames(self.contents(folder)["00.mp3"])
        self.assertEqual([frame_id for frame_id, _ in frames], KEPT_ORDER)
        self.assertEqual(end, 10 + sum(len(frame) for _, frame in frames))  # no padding
        self.assertEqual(tags["TIT2"].text, [TITLE])
        self.assertEqual(tags["TPE1"].text, [ARTIST])
        source = ID3(os.path.join(self.album, "00.mp3"), translate=False, load_v1=False)
        self.assertEqual(str(tags["TDRC"].text[0]), str(source["TDRC"].text[0]))
        self.assertTrue(str(tags["TDRC"].text[0]).startswith("2021-11-03"))
        self.assertEqual(tags["TCON"].text, ["(17)Rock", "Pop"])
        self.assertEqual(len(tags.getall("APIC")), 1)
        # The first picture in the file, which mutagen put first by its size:
        # here the back cover.
        first_picture = next(frame for frame_id, frame in tag_frames(self.tagged)[0] if frame_id == b"APIC")
        description = first_picture[10:].split(b"\x00", 2)[1][1:].decode("utf-8")
        self.assertEqual(tags.getall("APIC")[0].desc, description)
        self.assertEqual([comment.text for comment in tags.getall("COMM")], [[self.comment]])
        self.assertEqual(len(source.getall("COMM")), 3)
        self.assertEqual(tags.getall("TXXX"), [])
        self.assertEqual(tags.getall("USLT"), [])
        with open(path, "rb") as f:
            data = f.read()
        self.assertNotIn(b"APETAGEX", data)
        self.assertNotEqual(data[-256:-253], b"TAG")  # one block, at the end
        self.assertEqual(data[-128:], self.block)
        # Its fields decode from CP932 to the text cut at a whole character.
        block = data[-128:]
        fields = {"title": block[3:33], "artist": block[33:63], "album": block[63:93], "comment": block[97:125]}
        def cut(text, width):  # the whole characters of text that fit in width bytes of CP932
            kept = ""
            for character in text[:width]:
                if len((kept + character).encode("cp932")) > width:
                    break
                kept += character
            return kept
        expected = {"title": cut(TITLE, 30), "artist": cut(ARTIST, 30), "album": cut(ALBUM, 30),
                    "comment": cut(self.comment, 28)}
        self.assertEqual(expected["artist"], ARTIST[:15])
        for name, field in fields.items():
            self.assertEqual(field.rstrip(b"\x00").decode("cp932"), expected[name], name)

    @unittest.skipIf(real.FFMPEG is None, "ffmpeg is not installed: decoded audio not compared")
    def test_decoded_audio_unchanged(self):
        folder = self.copy_album("Decoded")
        self.assertEqual(self.run_plumora("--v24", "--in-place", folder)[0], 0)
        self.assertEqual(real.decode(os.path.join(folder, "01.mp3")), real.decode(os.path.join(self.root, "work", "tone.mp3")))

    def test_second_run_changes_nothing(self):
        folder = self.copy_album("Again")
        self.assertEqual(self.run_plumora("--v24", "--in-place", folder)[0], 0)
        before = self.contents(folder)
        stamps = {name: os.stat(os.path.join(folder, name)) for name in before}
        rc, out, err = self.run_plumora("--v24", "--in-place", folder)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.contents(folder), before)
        for name, stamp in stamps.items():
            after = os.stat(os.path.join(folder, name))
            self.assertEqual((after.st_ino, after.st_mtime_ns), (stamp.st_ino, stamp.st_mtime_ns), name)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: v24_real_files_test.py PATH-TO-PLUMORA [unittest options]")
    PLUMORA = os.path.abspath(sys.argv.pop(1))
    unittest.main()
