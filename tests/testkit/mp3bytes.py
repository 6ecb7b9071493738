"""The bytes of synthetic MP3 files, built here once for every test script
that makes them, and the patterns of what a run of `plumora` prints and leaves.

Part of the package testkit (tests/testkit), which the scripts find on
PYTHONPATH.

The pieces: synchsafe integers; ID3v2.2 and ID3v2.3 frames and the text and
comment bodies they carry, each with its encoding given (LATIN1 or UTF16);
whole ID3v2 tags (header, frames, padding), their frames read back and the
tag that slimming one gives; ID3v1 blocks; APEv2 tags; MPEG
audio filler.
"""

import re
import struct

# What a run prints on standard output at its end: the counts of rewritten
# files, MP3 files and all files, after the line of a cancelled job; under
# them, the line of the terminal program that explains them.
SUMMARY = re.compile(r"\A(中止しました\n\n)?処理ファイル (\d+) / MP3ファイル (\d+) / 総ファイル (\d+)\u3000\n(内訳: [^\n]*\n)?\Z")

# The endings of the messages of a failed write and of memory running out,
# after the path of the file.
WRITE_FAILED = "\u3000\n\n書き込みに失敗しました\u3000"
OUT_OF_MEMORY = "\u3000\n\nメモリ不足です\u3000"

# The name of a file that a run writes before it replaces or creates a result.
TEMPORARY_NAME = re.compile(r"\A\.~plumora-[0-9a-f]{8}\.partial\Z")


def summary(rewritten, mp3, total, cancelled=False):
    """The summary text that SUMMARY matches, for these counts."""
    return ("中止しました\n\n" if cancelled else "") + f"処理ファイル {rewritten} / MP3ファイル {mp3} / 総ファイル {total}\u3000\n"


# --- ID3v2 -------------------------------------------------------------------------

# The text encodings of ID3v2 frame bodies.
LATIN1 = 0
UTF16 = 1  # with the byte-order mark FF FE, little-endian


def synchsafe(value):
    """A 28-bit value as four bytes of seven bits each, most significant first."""
    return bytes([(value >> 21) & 0x7F, (value >> 14) & 0x7F, (value >> 7) & 0x7F, value & 0x7F])


def read_synchsafe(data):
    """The value of the four synchsafe bytes at the start of data."""
    return data[0] << 21 | data[1] << 14 | data[2] << 7 | data[3]


def frame22(frame_id, body):
    """An ID3v2.2 frame: three-letter identifier, 24-bit size, body."""
    return frame_id + struct.pack(">I", len(body))[1:] + body


def frame23(frame_id, body):
    """An ID3v2.3 frame: four-letter identifier, 32-bit size, no flags, body."""
    return frame_id + struct.pack(">I", len(body)) + b"\x00\x00" + body


def encoded(encoding, text):
    """text in one of the frame encodings, without a terminator."""
    if encoding == LATIN1:
        return text.encode("latin-1")
    if encoding == UTF16:
        return b"\xff\xfe" + text.encode("utf-16-le")
    raise ValueError("no such text encoding: %r" % encoding)


def text_body(encoding, text):
    """The body of a text frame: the encoding byte, then the text; UTF-16
    text ends with 00 00, Latin-1 text with no terminator."""
    return bytes([encoding]) + encoded(encoding, text) + (b"\x00\x00" if encoding == UTF16 else b"")


def comment_body(encoding, language, description, text):
    """The body of a comment frame (COMM, COM): the encoding byte, the
    three-letter language, the description and its terminator, the text
    without one."""
    terminator = b"\x00\x00" if encoding == UTF16 else b"\x00"
    return bytes([encoding]) + language + encoded(encoding, description) + terminator + encoded(encoding, text)


def text23(frame_id, encoding, text):
    """An ID3v2.3 text frame."""
    return frame23(frame_id, text_body(encoding, text))


def id3v2_header(major, size, flags=0):
    """The ten bytes that begin an ID3v2 tag of the major version; size counts
    what follows the header."""
    return b"ID3" + bytes([major, 0, flags]) + synchsafe(size)


def id3v2_tag(major, frames, padding=0, flags=0):
    """A whole ID3v2 tag: header, the frames, padding zero bytes."""
    body = b"".join(frames) + b"\x00" * padding
    return id3v2_header(major, len(body), flags) + body


# --- ID3v1 -------------------------------------------------------------------------


def tag_frames(data):
    """The frames of the ID3v2.3 or ID3v2.4 tag (no extended header) at the
    start of data, as (identifier, whole frame bytes); where the frames end
    (padding stops them); and where the tag ends."""
    assert data[:3] == b"ID3" and data[3] in (3, 4), data[:4]
    end = 10 + read_synchsafe(data[6:10])
    frames = []
    at = 10
    while at + 10 <= end and data[at] != 0:
        size = read_synchsafe(data[at + 4:at + 8]) if data[3] == 4 else struct.unpack(">I", data[at + 4:at + 8])[0]
        frames.append((data[at:at + 4], data[at:at + 10 + size]))
        at += 10 + size
    return frames, at, end


def is_itunes_comment(frame):
    """A comment frame whose description begins with "iTun": a player's
    private data. Its description is one-byte text (encodings 0 and 3) or
    UTF-16 (1 and 2)."""
    body = frame[10:]
    if body[0] in (0, 3):
        return body[4:8] == b"iTun"
    return body[4:].split(b"\x00\x00")[0].decode("utf-16", "replace").startswith("iTun")


def slimmed_tag(tagged, kept_order):
    """The tag that slimming the tag of tagged gives: the first frame of each
    kept kind in kept_order (of the comments, the first that is no player's
    data), byte for byte, under a fresh header of the same version without
    padding."""
    frames, _, _ = tag_frames(tagged)
    kept = []
    for frame_id in kept_order:
        for other_id, frame in frames:
            if other_id == frame_id and not (frame_id == b"COMM" and is_itunes_comment(frame)):
                kept.append(frame)
                break
    return id3v2_tag(tagged[3], kept)


def id3v1(title=b"", artist=b"", album=b"", year=b"", comment=b"", track=0, genre=255):
    """An ID3v1.1 block of 128 bytes: the fields zero-filled to their widths,
    a zero byte, the track and the genre."""
    def field(value, width):
        assert len(value) <= width, (value, width)
        return value + b"\x00" * (width - len(value))
    return (b"TAG" + field(title, 30) + field(artist, 30) + field(album, 30) + field(year, 4) +
            field(comment, 28) + b"\x00" + bytes([track, genre]))


# --- APEv2 -------------------------------------------------------------------------

APE_HAS_HEADER = 0x80000000
APE_IS_HEADER = 0x20000000


def ape_part(size, count, flags):
    """The 32 bytes of an APEv2 header or footer: version 2000, the size of
    the items and the footer, the item count, the flags."""
    return b"APETAGEX" + struct.pack("<IIII", 2000, size, count, flags) + b"\x00" * 8


def ape_items(items):
    """APEv2 items from (key, value) pairs of bytes, as text items."""
    return b"".join(struct.pack("<II", len(value), 0) + key + b"\x00" + value for key, value in items)


def ape_tag(body, count, header_flags=APE_HAS_HEADER | APE_IS_HEADER, footer_flags=APE_HAS_HEADER):
    """An APEv2 tag around body: a header (none when header_flags is None),
    body, a footer; count is the item count both of them state."""
    size = len(body) + 32
    header = b"" if header_flags is None else ape_part(size, count, header_flags)
    return header + body + ape_part(size, count, footer_flags)


# --- MPEG audio --------------------------------------------------------------------


def audio_frames(frames, seed=0):
    """MPEG-1 Layer III frames (128 kbit/s, 44.1 kHz) of 417 bytes: the header
    FF FB 90 64, then filler bytes 01 to 3F, which hold no FF and no letters of
    "TAG" or "ID3"."""
    out = bytearray()
    for number in range(frames):
        out += b"\xff\xfb\x90\x64" + bytes((seed + number * 7 + i) % 0x3F + 1 for i in range(413))
    return bytes(out)


def audio(length, seed=0):
    """The first length bytes of as many audio_frames as it takes."""
    return audio_frames(-(-length // 417), seed)[:length]


def sync_pairs(length, second=0xFB):
    """length bytes of Layer III audio for the rewrite's scans: the header
    FF second 90 64 at the start of every frame (417 bytes for MPEG-1, second
    FB or FA; 261 for MPEG-2, F3 or F2; 522 for MPEG-2.5, E3 or E2), and
    between them filler bytes 20 to 5C, which hold no FF."""
    frame = {0xFA: 417, 0xF2: 261, 0xE2: 522}[second & 0xFE]
    data = bytearray((0x20 + at % 61) for at in range(length))
    for at in range(0, length, frame):
        header = bytes((0xFF, second, 0x90, 0x64))[:length - at]
        data[at:at + len(header)] = header
    return bytes(data)


def adts_frames(frames, length=371, chance_at=None):
    """ADTS AAC frames of length bytes (MPEG-4 AAC LC, 44.1 kHz, stereo): the
    header FF F1 with the frame length, a payload without FF; a chance Layer
    III header FF FA 90 64 at chance_at when given."""
    out = bytearray()
    for number in range(frames):
        out += bytes((0xFF, 0xF1, 0x50, 0x80 | (length >> 11) & 3, (length >> 3) & 0xFF,
                      (length & 7) << 5 | 0x1F, 0xFC))
        out += bytes(0x21 + (at * 7 + number) % 90 for at in range(length - 7))
    if chance_at is not None:
        out[chance_at:chance_at + 4] = b"\xff\xfa\x90\x64"
    return bytes(out)


def layer2_frames(frames, chance_at=None):
    """MPEG-1 Layer II frames (160 kbit/s, 44.1 kHz) of 522 bytes: the header
    FF FD 90 64 and filler bytes without FF; a chance Layer III header
    FF FB 90 64 at chance_at when given."""
    out = bytearray()
    for number in range(frames):
        out += b"\xff\xfd\x90\x64" + bytes((number * 5 + i) % 0x3F + 1 for i in range(518))
    if chance_at is not None:
        out[chance_at:chance_at + 4] = b"\xff\xfb\x90\x64"
    return bytes(out)
