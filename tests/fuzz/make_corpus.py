#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz target into a folder: small synthetic
MP3 images, one for each shape of file the rewrite tells apart.

    make_corpus.py FOLDER
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

from testkit.mp3bytes import (LATIN1, UTF16, ape_part, ape_tag, comment_body, frame22, frame23, id3v1,  # noqa: E402
                      id3v2_header, id3v2_tag, sync_pairs, synchsafe, text_body)


def bare_ape(items_length, with_header):
    """An APEv2 tag of items_length filler bytes whose header and footer state
    no items and no flags."""
    return ape_tag(b"a" * items_length, 0, header_flags=0 if with_header else None, footer_flags=0)


def unsynchronise(body):
    out = bytearray()
    for at, byte in enumerate(body):
        out.append(byte)
        following = body[at + 1] if at + 1 < len(body) else None
        if byte == 0xFF and (following is None or following == 0 or following >= 0xE0):
            out.append(0)
    return bytes(out)


FRAMES23 = [
    frame23(b"TIT2", text_body(LATIN1, "Title of the song")),
    frame23(b"TPE1", text_body(UTF16, "アーティスト")),
    frame23(b"TALB", text_body(LATIN1, "An album whose name is longer than thirty bytes")),
    frame23(b"TYER", text_body(LATIN1, "1999")),
    frame23(b"TCON", text_body(LATIN1, "(17)Rock")),
    frame23(b"TRCK", text_body(LATIN1, "3/12")),
    frame23(b"TPOS", text_body(LATIN1, "1/2")),
    frame23(b"TPE2", text_body(LATIN1, "Band")),
    frame23(b"TCOM", text_body(LATIN1, "Composer")),
    frame23(b"COMM", comment_body(LATIN1, b"eng", "desc", "A comment")),
    frame23(b"APIC", b"\x00image/jpeg\0\x03\0" + bytes(range(256)) * 2),
    frame23(b"TXXX", text_body(LATIN1, "dropped")),
    frame23(b"PRIV", b"owner\0" + bytes(40)),
    frame23(b"TIT2", text_body(LATIN1, "second title, dropped")),
]

FRAMES22 = [
    frame22(b"TT2", text_body(LATIN1, "Title 2.2")),
    frame22(b"TP1", text_body(LATIN1, "Artist 2.2")),
    frame22(b"TAL", text_body(LATIN1, "Album 2.2")),
    frame22(b"TYE", text_body(LATIN1, "2001")),
    frame22(b"TCO", text_body(LATIN1, "Jazz")),
    frame22(b"TRK", text_body(LATIN1, "7")),
    frame22(b"COM", comment_body(LATIN1, b"jpn", "", "comment 2.2")),
    frame22(b"PIC", b"\x00JPG\x03\0" + bytes(64)),
    frame22(b"TXX", text_body(LATIN1, "dropped")),
]

# The title frame of the ID3v2.4 tags.
TITLE24 = frame23(b"TIT2", text_body(LATIN1, "v24"))


def unsynchronised_tag():
    body = b"".join(FRAMES23[:3]) + frame23(b"COMM", b"\x00eng\0\xff\xfb\xff\x00\xff\xe0 sync") + bytes(8)
    stored = unsynchronise(body)
    return id3v2_header(3, len(stored), 0x80) + stored


def extended_header_tag(padding):
    frames = b"".join(FRAMES23[:4])
    extended = struct.pack(">I", 10) + b"\0\0" + struct.pack(">I", padding)
    body = extended + frames + bytes(padding)
    return id3v2_header(3, len(body), 0x40) + body


SEEDS = {
    "empty": b"",
    "id3-only": b"ID3",
    "tag-only": id3v1(b"only a block"),
    "short-tag": b"TAG" + bytes(60),
    "clean": sync_pairs(1200) + id3v1(b"clean"),
    "junk-two-blocks": b"\x33" * 40 + sync_pairs(1200) + id3v1(b"old") + id3v1(b"new", track=2, genre=17),
    "no-sync-pair": bytes(range(0x20, 0x7F)) * 8 + id3v1(b"no audio"),
    "mpeg2": sync_pairs(900, 0xF3) + id3v1(b"mpeg2"),
    "mpeg25-crc": b"\xff\x00" + sync_pairs(900, 0xE2) + id3v1(b"mpeg2.5"),
    "ape-with-header": sync_pairs(800) + bare_ape(60, True) + id3v1(b"ape"),
    "ape-without-header": sync_pairs(800) + bare_ape(40, False) + id3v1(b"ape"),
    "ape-size-too-large": sync_pairs(300) + ape_part(0xFFFFFF00, 0, 0) + id3v1(b"x"),
    "blocks-in-ape": sync_pairs(500) + id3v1(b"a") + bare_ape(20, True) + id3v1(b"b") + id3v1(b"c"),
    # An APE tag of 131 bytes: the "TAG" of its header's "APETAGEX" stands
    # 128 bytes before its end.
    "ape-131-between-blocks": sync_pairs(500) + id3v1(b"a") + bare_ape(67, True) + id3v1(b"b"),
    "riff": b"RIFF" + struct.pack("<I", 1000) + b"WAVE" + sync_pairs(600) + id3v1(b"riff"),
    "v23-full": id3v2_tag(3, FRAMES23, padding=64) + b"\0" * 20 + sync_pairs(1500) + bare_ape(30, True) + id3v1(b"old"),
    "v23-no-block": id3v2_tag(3, FRAMES23[:3]) + sync_pairs(1000),
    "v23-kept-only": id3v2_tag(3, FRAMES23[:2]) + sync_pairs(600),
    "v23-empty-tag": id3v2_header(3, 0) + sync_pairs(700),
    "v23-unsynchronised": unsynchronised_tag() + sync_pairs(1000) + id3v1(b"u"),
    "v23-extended-header": extended_header_tag(32) + sync_pairs(700),
    "v23-extended-padding-too-large": extended_header_tag(32)[:-36] + struct.pack(">I", 0x7FFFFFFF) + bytes(32)
    + sync_pairs(300),
    "v23-frame-past-tag": id3v2_header(3, 30) + frame23(b"TIT2", text_body(LATIN1, "x" * 60))[:30] + sync_pairs(400),
    "v23-size-past-data": id3v2_header(3, 5000) + sync_pairs(400),
    "v22-full": id3v2_tag(2, FRAMES22, padding=16) + sync_pairs(1000) + id3v1(b"v22"),
    "stacked": id3v2_tag(3, FRAMES23[:2]) + id3v2_tag(3, FRAMES23[2:5]) + id3v2_tag(4, [TITLE24]) + sync_pairs(800),
    "stacked-past-data": id3v2_tag(3, FRAMES23[:2]) + id3v2_header(3, 9000) + sync_pairs(300),
    "v24-footer": id3v2_tag(4, [TITLE24], flags=0x10) + b"3DI\x04\0\x10" + synchsafe(20)
    + sync_pairs(500) + id3v1(b"v24"),
    "major-five": id3v2_header(5, 0) + sync_pairs(300) + id3v1(b"five"),
    "utf16-texts": id3v2_tag(3, [frame23(b"TIT2", text_body(UTF16, "曲名のテキスト")),
                                 frame23(b"TALB", text_body(UTF16, "Ａｌｂｕｍ")),
                                 frame23(b"COMM", comment_body(UTF16, b"eng", "", "com"))]) + sync_pairs(500),
}


# --- ID3v2.4 seeds: synchsafe frame sizes, the ID3v2.4 extended header and
# footer, per-frame flags and the encodings 2 (UTF-16 big-endian) and 3 (UTF-8).

def frame24(frame_id, body, format_flags=0, status_flags=0):
    """An ID3v2.4 frame: four-letter identifier, synchsafe size, the status
    and format flag bytes, body."""
    return frame_id + synchsafe(len(body)) + bytes([status_flags, format_flags]) + body


def text24(encoding, text):
    """An ID3v2.4 text frame body in encoding 2 or 3, no terminator."""
    return bytes([encoding]) + text.encode("utf-16-be" if encoding == 2 else "utf-8")


def footer24(size, flags):
    return b"3DI\x04\x00" + bytes([flags]) + synchsafe(size)


FRAMES24 = [
    frame24(b"TIT2", text24(3, "曲名 title in UTF-8 that runs past thirty bytes")),
    frame24(b"TPE1", text24(2, "アーティスト")),
    frame24(b"TALB", synchsafe(6) + text_body(LATIN1, "Album"), format_flags=0x01),
    frame24(b"TDRC", text_body(LATIN1, "2004-05-17T10:00")),
    frame24(b"TYER", text_body(LATIN1, "1999")),
    frame24(b"TCON", text_body(LATIN1, "21") + b"\x00Eurodisco"),
    frame24(b"TRCK", text24(3, "3/12")),
    frame24(b"TPOS", text_body(LATIN1, "1/2"), status_flags=0x40),
    frame24(b"TPE2", b"\x81" + text_body(LATIN1, "Band"), format_flags=0x40),
    frame24(b"TCOM", synchsafe(40) + b"\x78\x9c" + bytes(10), format_flags=0x09),
    frame24(b"COMM", comment_body(LATIN1, b"eng", "iTunNORM", " 0000021A")),
    frame24(b"COMM", b"\x03eng\x00" + "コメント".encode("utf-8")),
    frame24(b"APIC", b"\x00image/jpeg\0\x03\0" + bytes(range(256)) * 2),
    frame24(b"TXXX", text24(3, "dropped")),
    frame24(b"PRIV", b"\x80" + bytes(20), format_flags=0x04),
]


def v24_tag(frames, flags=0, extended=b"", padding=0, footer=False):
    body = extended + b"".join(frames) + bytes(padding)
    return id3v2_header(4, len(body), flags) + body + (footer24(len(body), flags) if footer else b"")


def v24_unsynchronised():
    """Every frame unsynchronised, as the header's flag says; one frame says so
    itself as well, with a data length."""
    marked = b"\x01\xff\xfe" + "ﾀｲﾄﾙ".encode("utf-16-le")
    frames = [frame24(b"TIT2", unsynchronise(marked)),
              frame24(b"TALB", synchsafe(len(marked)) + unsynchronise(marked), format_flags=0x03),
              frame24(b"COMM", unsynchronise(b"\x00eng\0\xff\xfb\xff\xe0 sync")),
              frame24(b"APIC", unsynchronise(b"\x00image/png\0\x03\0" + b"\xff\xd8\xff\xe0" * 40))]
    return v24_tag(frames, flags=0x80, padding=8)


SEEDS.update({
    "v24-full": v24_tag(FRAMES24, padding=40) + sync_pairs(1500) + bare_ape(30, True) + id3v1(b"old"),
    "v24-kept-only": v24_tag([frame24(b"TIT2", text_body(LATIN1, "kept")), frame24(b"TDRC", text24(3, "2001"))])
    + sync_pairs(600),
    "v24-extended-footer-stacked": v24_tag(FRAMES24[:4], flags=0x50,
                                           extended=synchsafe(12) + b"\x01\x20\x05" + bytes(5), footer=True)
    + id3v2_tag(3, FRAMES23[:2]) + sync_pairs(800) + id3v1(b"v24"),
    "v24-extended-header-too-small": v24_tag(FRAMES24[:2], flags=0x40, extended=synchsafe(4)) + sync_pairs(300),
    "v24-unsynchronised": v24_unsynchronised() + sync_pairs(1000) + id3v1(b"u"),
    "v24-frame-past-tag": id3v2_header(4, 30) + frame24(b"TIT2", text_body(LATIN1, "x" * 60))[:30]
    + sync_pairs(400),
    "v24-size-past-data": id3v2_header(4, 5000, 0x10) + sync_pairs(400),
    "v24-footer-past-data": v24_tag(FRAMES24[:1], flags=0x10) + b"3DI",
    "v24-not-accepted": (lambda tag: tag[:4] + b"\x01" + tag[5:])(v24_tag(FRAMES24[:3])) + sync_pairs(500),
})


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, content in SEEDS.items():
        with open(os.path.join(folder, name + ".mp3"), "wb") as out:
            out.write(content)
    print("seed corpus: %d synthetic files in %s" % (len(SEEDS), folder))


if __name__ == "__main__":
    main()
