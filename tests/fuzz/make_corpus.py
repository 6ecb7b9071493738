#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz target into a folder: small synthetic
MP3 images, one for each shape of file the rewrite tells apart, and the small
.mp3 fixtures of the tests when there are any.

    make_corpus.py FOLDER
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
FIXTURE_LIMIT = 32 * 1024


def audio(length, second=0xFB):
    """Layer III style audio: a sync pair every 417 bytes, filler without FF."""
    data = bytearray((0x20 + at % 61) for at in range(length))
    for at in range(0, length - 1, 417):
        data[at], data[at + 1] = 0xFF, second
    return bytes(data)


def id3v1(title, track=0, genre=255):
    block = bytearray(128)
    block[0:3] = b"TAG"
    block[3:3 + len(title[:30])] = title[:30]
    block[126], block[127] = track, genre
    return bytes(block)


def synchsafe(size):
    return bytes(((size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F))


def header(major, flags, size):
    return b"ID3" + bytes((major, 0, flags)) + synchsafe(size)


def frame(ident, body, flags=b"\0\0"):
    if len(ident) == 3:
        return ident + struct.pack(">I", len(body))[1:] + body
    return ident + struct.pack(">I", len(body)) + flags + body


def tag(major, frames, flags=0, padding=0):
    body = b"".join(frames) + bytes(padding)
    return header(major, flags, len(body)) + body


def ape(items_length, with_header):
    def part(size):
        return (b"APETAGEX" + struct.pack("<II", 2000, size)).ljust(32, b"\0")
    result = part(items_length + 32) if with_header else b""
    return result + b"a" * items_length + part(items_length + 32)


def unsynchronise(body):
    out = bytearray()
    for at, byte in enumerate(body):
        out.append(byte)
        following = body[at + 1] if at + 1 < len(body) else None
        if byte == 0xFF and (following is None or following == 0 or following >= 0xE0):
            out.append(0)
    return bytes(out)


def text(value, encoding=0):
    if encoding == 1:
        return b"\x01" + value.encode("utf-16") + b"\0\0"
    return b"\x00" + value.encode("latin-1")


FRAMES23 = [
    frame(b"TIT2", text("Title of the song")),
    frame(b"TPE1", text("アーティスト", 1)),
    frame(b"TALB", text("An album whose name is longer than thirty bytes")),
    frame(b"TYER", text("1999")),
    frame(b"TCON", text("(17)Rock")),
    frame(b"TRCK", text("3/12")),
    frame(b"TPOS", text("1/2")),
    frame(b"TPE2", text("Band")),
    frame(b"TCOM", text("Composer")),
    frame(b"COMM", b"\x00eng" + b"desc\0" + b"A comment"),
    frame(b"APIC", b"\x00image/jpeg\0\x03\0" + bytes(range(256)) * 2),
    frame(b"TXXX", text("dropped")),
    frame(b"PRIV", b"owner\0" + bytes(40)),
    frame(b"TIT2", text("second title, dropped")),
]

FRAMES22 = [
    frame(b"TT2", text("Title 2.2")),
    frame(b"TP1", text("Artist 2.2")),
    frame(b"TAL", text("Album 2.2")),
    frame(b"TYE", text("2001")),
    frame(b"TCO", text("Jazz")),
    frame(b"TRK", text("7")),
    frame(b"COM", b"\x00jpn\0comment 2.2"),
    frame(b"PIC", b"\x00JPG\x03\0" + bytes(64)),
    frame(b"TXX", text("dropped")),
]


def unsynchronised_tag():
    body = b"".join(FRAMES23[:3]) + frame(b"COMM", b"\x00eng\0\xff\xfb\xff\x00\xff\xe0 sync") + bytes(8)
    stored = unsynchronise(body)
    return header(3, 0x80, len(stored)) + stored


def extended_header_tag(padding):
    frames = b"".join(FRAMES23[:4])
    extended = struct.pack(">I", 10) + b"\0\0" + struct.pack(">I", padding)
    body = extended + frames + bytes(padding)
    return header(3, 0x40, len(body)) + body


SEEDS = {
    "empty": b"",
    "id3-only": b"ID3",
    "tag-only": id3v1(b"only a block"),
    "short-tag": b"TAG" + bytes(60),
    "clean": audio(1200) + id3v1(b"clean"),
    "junk-two-blocks": b"\x33" * 40 + audio(1200) + id3v1(b"old") + id3v1(b"new", 2, 17),
    "no-sync-pair": bytes(range(0x20, 0x7F)) * 8 + id3v1(b"no audio"),
    "mpeg2": audio(900, 0xF3) + id3v1(b"mpeg2"),
    "mpeg25-crc": b"\xff\x00" + audio(900, 0xE2) + id3v1(b"mpeg2.5"),
    "ape-with-header": audio(800) + ape(60, True) + id3v1(b"ape"),
    "ape-without-header": audio(800) + ape(40, False) + id3v1(b"ape"),
    "ape-size-too-large": audio(300) + (b"APETAGEX" + struct.pack("<II", 2000, 0xFFFFFF00)).ljust(32, b"\0")
    + id3v1(b"x"),
    "blocks-in-ape": audio(500) + id3v1(b"a") + ape(20, True) + id3v1(b"b") + id3v1(b"c"),
    "riff": b"RIFF" + struct.pack("<I", 1000) + b"WAVE" + audio(600) + id3v1(b"riff"),
    "v23-full": tag(3, FRAMES23, padding=64) + b"\0" * 20 + audio(1500) + ape(30, True) + id3v1(b"old"),
    "v23-no-block": tag(3, FRAMES23[:3]) + audio(1000),
    "v23-kept-only": tag(3, FRAMES23[:2]) + audio(600),
    "v23-empty-tag": header(3, 0, 0) + audio(700),
    "v23-unsynchronised": unsynchronised_tag() + audio(1000) + id3v1(b"u"),
    "v23-extended-header": extended_header_tag(32) + audio(700),
    "v23-extended-padding-too-large": extended_header_tag(32)[:-36] + struct.pack(">I", 0x7FFFFFFF) + bytes(32)
    + audio(300),
    "v23-frame-past-tag": header(3, 0, 30) + frame(b"TIT2", text("x" * 60))[:30] + audio(400),
    "v23-size-past-data": header(3, 0, 5000) + audio(400),
    "v22-full": tag(2, FRAMES22, padding=16) + audio(1000) + id3v1(b"v22"),
    "stacked": tag(3, FRAMES23[:2]) + tag(3, FRAMES23[2:5]) + tag(4, [frame(b"TIT2", text("v24"))]) + audio(800),
    "stacked-past-data": tag(3, FRAMES23[:2]) + header(3, 0, 9000) + audio(300),
    "v24-footer": tag(4, [frame(b"TIT2", text("v24"))], flags=0x10) + b"3DI\x04\0\x10" + synchsafe(20)
    + audio(500) + id3v1(b"v24"),
    "major-five": header(5, 0, 0) + audio(300) + id3v1(b"five"),
    "utf16-texts": tag(3, [frame(b"TIT2", text("曲名のテキスト", 1)), frame(b"TALB", text("Ａｌｂｕｍ", 1)),
                         frame(b"COMM", b"\x01eng\xff\xfe\0\0\xff\xfec\0o\0m\0")]) + audio(500),
}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, content in SEEDS.items():
        with open(os.path.join(folder, name + ".mp3"), "wb") as out:
            out.write(content)
    fixtures = 0
    if os.path.isdir(FIXTURES):
        for root, _, names in os.walk(FIXTURES):
            for name in sorted(names):
                path = os.path.join(root, name)
                if name.lower().endswith(".mp3") and os.path.getsize(path) <= FIXTURE_LIMIT:
                    with open(path, "rb") as source, open(os.path.join(folder, "fixture-" + name), "wb") as out:
                        out.write(source.read())
                    fixtures += 1
    print("seed corpus: %d synthetic files, %d fixtures in %s" % (len(SEEDS), fixtures, folder))


if __name__ == "__main__":
    main()
