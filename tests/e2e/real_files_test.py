#!/usr/bin/env python3
"""End-to-end tests of `plumora` on real MP3 files.

Usage: real_files_test.py PATH-TO-PLUMORA [unittest options]

MPEG-1, MPEG-2 and MPEG-2.5 Layer III audio is encoded with lame from a tone
made here; mutagen writes the ID3v2.3, ID3v2.4, ID3v1 and APEv2 tags. Each file
is named for its quirk. The tree is slimmed twice, in place and into an output
folder, and every result is checked byte for byte: the audio unchanged, the
rebuilt tag, one built or kept ID3v1 block at the end, no APE tag. When ffmpeg
is there, the decoded audio of every result is compared with the encoder's
output as well.
"""

import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import typing
import unittest
import wave

from testkit.mp3bytes import (SUMMARY, id3v1, is_itunes_comment, read_synchsafe, slimmed_tag, summary,  # noqa: E402
                      tag_frames)

try:
    from mutagen.apev2 import APENoHeaderError, APEv2, APEValue, BINARY
    from mutagen.id3 import (APIC, COMM, ID3, PRIV, TALB, TCOM, TCON, TDRC, TIT2, TPE1, TPE2, TPOS, TRCK,
                             TXXX, MakeID3v1)
except ImportError:
    ID3 = None

PLUMORA = None  # set from the command line
LAME = shutil.which("lame")
FFMPEG = shutil.which("ffmpeg")


class AudioKind(typing.NamedTuple):
    name: str
    rate: int      # sample rate
    kbps: int      # bit rate in kbit/s
    version: int   # the MPEG version bits of the frame header


AUDIO_KINDS = [
    AudioKind("Mpeg1", 44100, 64, 0b11),
    AudioKind("Mpeg2", 22050, 32, 0b10),
    AudioKind("Mpeg2At16k", 16000, 32, 0b10),
    AudioKind("Mpeg25", 11025, 16, 0b00),
    AudioKind("Mpeg25At8k", 8000, 16, 0b00),
]


class Case(typing.NamedTuple):
    """One file of the tree and what the runs make of it."""
    kind: str       # the name of its AudioKind
    data: bytes     # the source bytes
    result: typing.Optional[bytes]  # the result, or None when the file is left as it is
    in_place: bool  # whether a result is written in place
    output: bool    # whether a result goes to the output folder


# The frames that a slimmed ID3v2.3 tag keeps, in the order it holds them.
KEPT_ORDER = [b"TIT2", b"TALB", b"TPE1", b"TYER", b"TCON", b"TRCK", b"TPOS", b"TPE2", b"TCOM", b"APIC", b"COMM"]

# The text of the full Japanese tag and the ID3v1 fields it gives (CP932, whole
# characters within the field's width).
TITLE = "日本語のタイトル"
ARTIST = "アーティスト名はとても長い名前になりました"    # 21 characters: 15 fit in 30 bytes
ALBUM = "Aアルバムの名前もまたとても長いのです"          # 'A' and 18: 'A' and 14 fit in 29 bytes
# Longer than the iTunes comment, so that mutagen writes it after that one;
# 28 units are taken, of which 13 characters and 'iT' fit in 28 bytes.
COMMENT = "これは本当のコメントです。iTunesの正規化の値よりも長く書いてあるので、タグの中ではその後ろに置かれます。"
ITUNES_NORMALISATION = " 00000A2B 00000B3C 00009F00 0000A100 0002BF2D 0002BF2D 00007F5E 00007FFF 0001B2C4 0001B2C4"


def cp932_field(text, width):
    """The ID3v1 field for text: at most width UTF-16 units, converted to CP932,
    whole characters within width bytes, zero-filled."""
    out = b""
    for character in text[:width]:
        encoded = character.encode("cp932")
        if len(out) + len(encoded) > width:
            break
        out += encoded
    return out + b"\x00" * (width - len(out))


EXPECTED_FULL_ID3V1 = id3v1(title=cp932_field(TITLE, 30), artist=cp932_field(ARTIST, 30),
                            album=cp932_field(ALBUM, 30), year=b"2023",
                            comment=cp932_field(COMMENT, 28), track=3, genre=17)


def encode_tone(folder, name, rate, kbps):
    """About 1.5 seconds of two tones and a little noise, encoded by lame."""
    wav = os.path.join(folder, name + ".wav")
    mp3 = os.path.join(folder, name + ".mp3")
    count = rate * 3 // 2
    noise = 12345
    samples = bytearray()
    for i in range(count):
        noise = (noise * 1103515245 + 12345) & 0x7FFFFFFF
        value = (7000 * math.sin(2 * math.pi * 440 * i / rate) + 3000 * math.sin(2 * math.pi * 1250 * i / rate) +
                 (noise >> 20) - 1024)
        samples += struct.pack("<h", int(value))
    with wave.open(wav, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(bytes(samples))
    subprocess.run([LAME, "--quiet", "-m", "m", "-b", str(kbps), "--resample", str(rate / 1000), wav, mp3],
                   check=True, capture_output=True)
    with open(mp3, "rb") as f:
        return f.read()


def ape_tag_bytes(folder):
    """An APEv2 tag (header, items, footer) as mutagen writes it."""
    path = os.path.join(folder, "tag.ape")
    open(path, "wb").close()
    tag = APEv2()
    tag["Title"] = "APEのタイトル"
    tag["Artist"] = "Someone"
    tag["Cover Art (Front)"] = APEValue(b"cover.jpg\x00" + bytes(range(256)) * 8, BINARY)
    tag.save(path)
    with open(path, "rb") as f:
        return f.read()


def id3v1_block(title):
    """An ID3v1 block as mutagen makes it."""
    tags = ID3()
    tags.add(TIT2(encoding=0, text=title))
    tags.add(TPE1(encoding=0, text="Old Artist"))
    tags.add(TRCK(encoding=0, text="7"))
    block = MakeID3v1(tags)
    assert len(block) == 128 and block[:3] == b"TAG"
    return block


def full_id3v23(path):
    """Writes the full Japanese ID3v2.3 tag (and mutagen's ID3v1 block) to path."""
    tags = ID3()
    tags.add(TIT2(encoding=1, text=TITLE))
    tags.add(TPE1(encoding=1, text=ARTIST))
    tags.add(TALB(encoding=1, text=ALBUM))
    tags.add(TDRC(encoding=1, text="2023-05-14"))
    tags.add(TRCK(encoding=1, text="3/12"))
    tags.add(TPOS(encoding=1, text="1/2"))
    tags.add(TPE2(encoding=1, text="バンド"))
    tags.add(TCOM(encoding=1, text="作曲者"))
    tags.add(APIC(encoding=1, mime="image/jpeg", type=3, desc="", data=b"\xff\xd8\xff\xe0" + bytes(range(250)) * 24))
    tags.add(APIC(encoding=1, mime="image/jpeg", type=4, desc="back", data=b"\xff\xd8\xff\xe1" + b"\x42" * 3000))
    tags.add(COMM(encoding=0, lang="eng", desc="iTunNORM", text=ITUNES_NORMALISATION))
    tags.add(COMM(encoding=1, lang="jpn", desc="", text=COMMENT))
    tags.add(TXXX(encoding=1, desc="replaygain_track_gain", text="-6.5 dB"))
    tags.add(PRIV(owner="WM/MediaClassPrimaryID", data=b"\x01\x02\x03\x04" * 4))
    tags.update_to_v23()
    # The update turns "(17)Rock" into "Rock"; the tag is to hold the text as
    # older writers left it.
    tags.setall("TCON", [TCON(encoding=1, text="(17)Rock")])
    tags.save(path, v2_version=3, v1=2)


def decode(path):
    """The decoded audio of path as 16-bit samples."""
    return subprocess.run([FFMPEG, "-v", "error", "-nostdin", "-i", path, "-f", "s16le", "-acodec", "pcm_s16le", "-"],
                          check=True, capture_output=True).stdout


@unittest.skipIf(ID3 is None, "python3-mutagen is not installed")
@unittest.skipIf(LAME is None, "lame is not installed")
class RealFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._temporary = tempfile.TemporaryDirectory(prefix="plumora-real-")
        cls.root = os.path.realpath(cls._temporary.name)
        work = os.path.join(cls.root, "work")
        os.mkdir(work)
        cls.env = dict(os.environ, LC_ALL="C.UTF-8")

        cls.audio = {}
        for audio_kind in AUDIO_KINDS:
            cls.audio[audio_kind.name] = encode_tone(work, audio_kind.name, audio_kind.rate, audio_kind.kbps)
        ape = ape_tag_bytes(work)
        older = id3v1_block("Older block")
        last = id3v1_block("Last block")

        cls.cases = {}  # file name -> Case

        def add(name, kind, data, result, in_place=True, output=True):
            cls.cases[name] = Case(kind, data, result, in_place, output)

        for kind in (audio_kind.name for audio_kind in AUDIO_KINDS):
            audio = cls.audio[kind]
            add(f"{kind}WithTwoId3v1.mp3", kind, audio + older + last, audio + last)
            add(f"{kind}WithApeAndId3v1.mp3", kind, audio + ape + last, audio + last)
            add(f"{kind}WithId3v1ApeAndId3v1.mp3", kind, audio + older + ape + last, audio + last)
            add(f"{kind}WithBytesBeforeAudioApeAndTwoId3v1.mp3", kind,
                b"\x00" * 37 + b"RIFF-less junk" + audio + ape + older + last, audio + last)
            add(f"{kind}WithOneId3v1.mp3", kind, audio + last, audio + last, in_place=False)
            add(f"{kind}WithApeOnly.mp3", kind, audio + ape, None, in_place=False, output=False)

            # mutagen's own layout: the tag, the audio, its ID3v1 block, then the APE tag.
            path = os.path.join(work, f"{kind}-full.mp3")
            with open(path, "wb") as f:
                f.write(audio)
            full_id3v23(path)
            ape_on_file = APEv2()
            ape_on_file["Title"] = "APEのタイトル"
            ape_on_file.save(path)
            with open(path, "rb") as f:
                tagged = f.read()
            slimmed = slimmed_tag(tagged, KEPT_ORDER)
            result = slimmed + audio + EXPECTED_FULL_ID3V1
            _, _, tag_end = tag_frames(tagged)
            add(f"{kind}Id3v23JapaneseWithId3v1AndApe.mp3", kind, tagged, result)
            add(f"{kind}Id3v23JapaneseWithApeAndTwoId3v1.mp3", kind, tagged[:tag_end] + audio + ape + older + last,
                result)
            # Only kept frames, in their order, no padding, no ID3v1 block.
            add(f"{kind}Id3v23KeptFramesOnly.mp3", kind, slimmed + audio, result)

            path = os.path.join(work, f"{kind}-v24.mp3")
            with open(path, "wb") as f:
                f.write(audio)
            tags = ID3()
            tags.add(TIT2(encoding=3, text=TITLE))
            tags.save(path, v2_version=4, v1=2)
            with open(path, "rb") as f:
                add(f"{kind}Id3v24.mp3", kind, f.read(), None, in_place=False, output=False)

        cls.source = os.path.join(cls.root, "Source", "Album")
        cls.in_place = os.path.join(cls.root, "InPlace", "Album")
        cls.output = os.path.join(cls.root, "Out")
        for folder in (cls.source, cls.in_place):
            os.makedirs(folder)
            for name, case in cls.cases.items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(case.data)
            with open(os.path.join(folder, "cover.jpg"), "wb") as f:
                f.write(b"\xff\xd8\xff\xe0" + b"\x10" * 1000)
        cls.in_place_run = cls.run_plumora("--in-place", cls.in_place)
        cls.output_run = cls.run_plumora("--output", cls.output, cls.source)
        cls.output_album = os.path.join(cls.output, "Album")

    @classmethod
    def tearDownClass(cls):
        cls._temporary.cleanup()

    @classmethod
    def run_plumora(cls, *arguments):
        process = subprocess.run([PLUMORA, *arguments], stdin=subprocess.DEVNULL, capture_output=True,
                                 env=cls.env, timeout=60)
        return process.returncode, process.stdout.decode("utf-8"), process.stderr.decode("utf-8")

    @staticmethod
    def read(*parts):
        with open(os.path.join(*parts), "rb") as f:
            return f.read()

    def results(self):
        """Every result file of both runs, with its case: (label, path, case)."""
        for name, case in sorted(self.cases.items()):
            yield f"in place: {name}", os.path.join(self.in_place, name), case
            if case.output:
                yield f"output: {name}", os.path.join(self.output_album, name), case

    def slimmed_id3v23_results(self):
        for label, path, case in self.results():
            if "Id3v23" in label:
                yield label, path, case

    # --- The fixtures are what their names say -------------------------------------

    def test_encoder_output_is_bare_layer3_audio_of_each_version(self):
        for audio_kind in AUDIO_KINDS:
            with self.subTest(audio_kind.name):
                audio = self.audio[audio_kind.name]
                self.assertEqual(audio[0], 0xFF)
                self.assertEqual(audio[1] >> 5, 0b111)                     # frame sync
                self.assertEqual((audio[1] >> 3) & 3, audio_kind.version)  # MPEG version
                self.assertEqual((audio[1] >> 1) & 3, 0b01)                # Layer III
                self.assertNotEqual(audio[-128:-125], b"TAG")
                self.assertNotEqual(audio[-32:-24], b"APETAGEX")

    def test_full_tag_holds_what_slimming_drops(self):
        for kind in (audio_kind.name for audio_kind in AUDIO_KINDS):
            with self.subTest(kind):
                name = f"{kind}Id3v23JapaneseWithId3v1AndApe.mp3"
                tagged = self.cases[name].data
                frames, frames_end, tag_end = tag_frames(tagged)
                ids = [frame_id for frame_id, _ in frames]
                # mutagen wrote the date as TYER and TDAT, no TDRC.
                self.assertIn(b"TYER", ids)
                self.assertIn(b"TDAT", ids)
                self.assertNotIn(b"TDRC", ids)
                self.assertIn(b"TXXX", ids)
                self.assertIn(b"PRIV", ids)
                self.assertEqual(ids.count(b"APIC"), 2)
                comments = [frame for frame_id, frame in frames if frame_id == b"COMM"]
                self.assertEqual(len(comments), 2)
                self.assertTrue(is_itunes_comment(comments[0]), "the iTunes comment stands first")
                self.assertGreater(tag_end, frames_end, "the tag has padding")
                source = os.path.join(self.source, name)
                self.assertEqual(ID3(source, translate=False)["TCON"].text, ["(17)Rock"])
                # mutagen put the APE tag behind its ID3v1 block.
                self.assertEqual(APEv2(source)["Title"], "APEのタイトル")
                self.assertEqual(tagged[tag_end + len(self.audio[kind]):][:3], b"TAG")

    # --- The runs -------------------------------------------------------------------

    def test_summaries(self):
        total = len(self.cases) + 1  # and cover.jpg
        for label, run, rewritten in (
                ("in place", self.in_place_run, sum(1 for case in self.cases.values() if case.in_place)),
                ("output", self.output_run, sum(1 for case in self.cases.values() if case.output))):
            with self.subTest(label):
                rc, out, err = run
                self.assertEqual((rc, err), (0, ""))
                match = SUMMARY.match(out)
                self.assertIsNotNone(match, out)
                self.assertIsNone(match.group(1), "the cancelled summary: " + out)
                self.assertEqual([int(match.group(n)) for n in (2, 3, 4)], [rewritten, len(self.cases), total])

    def test_results_byte_for_byte(self):
        for name, case in sorted(self.cases.items()):
            with self.subTest(name):
                self.assertEqual(self.read(self.source, name), case.data, "the source of the output run changed")
                self.assertEqual(self.read(self.in_place, name), case.result if case.in_place else case.data)
                output_path = os.path.join(self.output_album, name)
                if case.output:
                    self.assertEqual(self.read(self.output_album, name), case.result)
                else:
                    self.assertFalse(os.path.exists(output_path))
        self.assertEqual(sorted(os.listdir(self.output_album)),
                         sorted(name for name, case in self.cases.items() if case.output))

    def test_audio_unchanged_one_id3v1_block_and_no_ape_tag(self):
        for label, path, case in self.results():
            if case.result is None:
                continue
            with self.subTest(label):
                data = self.read(path)
                audio_start = 10 + read_synchsafe(data[6:10]) if data[:3] == b"ID3" else 0
                self.assertEqual(data[audio_start:-128], self.audio[case.kind])
                self.assertEqual(data[-128:-125], b"TAG")
                self.assertNotEqual(data[-256:-253], b"TAG")
                with self.assertRaises(APENoHeaderError):
                    APEv2(path)

    def test_slimmed_id3v23_tag_as_mutagen_reads_it(self):
        for label, path, case in self.slimmed_id3v23_results():
            with self.subTest(label):
                result = self.read(path)
                frames, frames_end, tag_end = tag_frames(result)
                self.assertEqual([frame_id for frame_id, _ in frames], KEPT_ORDER)
                self.assertEqual(frames_end, tag_end, "no padding: the tag is its frames")
                self.assertEqual(result[3:6], b"\x03\x00\x00")
                tags = ID3(path, translate=False, load_v1=False)
                self.assertEqual(tags.version, (2, 3, 0))
                self.assertEqual(sorted(tags.keys()),
                                 sorted(["TIT2", "TALB", "TPE1", "TYER", "TCON", "TRCK", "TPOS", "TPE2", "TCOM",
                                         "APIC:back", "COMM::jpn"]))
                texts = {"TIT2": TITLE, "TALB": ALBUM, "TPE1": ARTIST, "TYER": "2023", "TCON": "(17)Rock",
                         "TRCK": "3/12", "TPOS": "1/2", "TPE2": "バンド", "TCOM": "作曲者"}
                for frame_id, text in texts.items():
                    self.assertEqual(tags[frame_id].text, [text], frame_id)
                # The first picture of the source is the back cover; the first
                # comment its iTunes data, which is dropped for the one after it.
                source_pictures = [frame for frame_id, frame in tag_frames(case.data)[0] if frame_id == b"APIC"]
                self.assertEqual(dict(frames)[b"APIC"], source_pictures[0])
                self.assertEqual(tags["APIC:back"].data, b"\xff\xd8\xff\xe1" + b"\x42" * 3000)
                self.assertEqual(tags["COMM::jpn"].text, [COMMENT])

    def test_id3v1_block_built_from_the_japanese_tag(self):
        for label, path, _ in self.slimmed_id3v23_results():
            with self.subTest(label):
                block = self.read(path)[-128:]
                self.assertEqual(block, EXPECTED_FULL_ID3V1)
                fields = [block[3:33], block[33:63], block[63:93], block[93:97], block[97:125]]
                title, artist, album, year, comment = (field.rstrip(b"\x00").decode("cp932") for field in fields)
                self.assertEqual(title, TITLE)
                self.assertEqual(artist, "アーティスト名はとても長い名前")   # 30 bytes
                self.assertEqual(album, "Aアルバムの名前もまたとても長")     # 29 bytes: no half character
                self.assertEqual(year, "2023")
                self.assertEqual(comment, "これは本当のコメントです。iT")    # 28 bytes
                self.assertEqual((block[125], block[126], block[127]), (0, 3, 17))

    def test_tag_of_kept_frames_only_comes_out_unchanged(self):
        for kind in (audio_kind.name for audio_kind in AUDIO_KINDS):
            with self.subTest(kind):
                name = f"{kind}Id3v23KeptFramesOnly.mp3"
                source = self.cases[name].data
                _, _, tag_end = tag_frames(source)
                for folder in (self.in_place, self.output_album):
                    result = self.read(folder, name)
                    self.assertEqual(result[:tag_end], source[:tag_end])
                    self.assertEqual(result, source + EXPECTED_FULL_ID3V1)

    def test_second_run_in_place_changes_nothing(self):
        again = os.path.join(self.root, "Again", "Album")
        shutil.copytree(self.in_place, again)
        before = {name: self.read(again, name) for name in os.listdir(again)}
        rc, out, err = self.run_plumora("--in-place", again)
        self.assertEqual((rc, err), (0, ""))
        # A file with an ID3v2 tag counts as rewritten, though its result is
        # the file itself and is not written; the others are clean now.
        id3v23_count = sum(1 for name in self.cases if "Id3v23" in name)
        self.assertEqual(out.split("内訳: ")[0], summary(id3v23_count, len(self.cases), len(self.cases) + 1))
        self.assertEqual({name: self.read(again, name) for name in os.listdir(again)}, before)

    @unittest.skipIf(FFMPEG is None, "ffmpeg is not installed: decoded audio not compared")
    def test_decoded_audio_unchanged(self):
        originals = {}
        decoded = {}  # result bytes -> decoded samples, as many results are alike
        for label, path, case in self.results():
            if case.result is None:
                continue
            with self.subTest(label):
                if case.kind not in originals:
                    originals[case.kind] = decode(os.path.join(self.root, "work", case.kind + ".mp3"))
                    self.assertGreater(len(originals[case.kind]), 10000)
                data = self.read(path)
                if data not in decoded:
                    decoded[data] = decode(path)
                self.assertEqual(decoded[data], originals[case.kind])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: real_files_test.py PATH-TO-PLUMORA [unittest options]")
    PLUMORA = os.path.abspath(sys.argv.pop(1))
    unittest.main()
