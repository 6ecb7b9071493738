#!/usr/bin/env python3
"""Lays out the input trees of the end-to-end cases of Plumora.exe.

Usage: make_tree.py FOLDER

The MP3 files are small synthetic ones, built byte by byte: MPEG-1 Layer III
frame headers (FF FB) with filler bytes that hold no FF and no marker text,
and around them the tags each file is named for. Below FOLDER:

  inplace/アルバム A/  every kind of file the rewrite meets, a folder link
                      back up the tree and a path beyond 259 characters;
                      rewritten in place (and compared with the terminal
                      program's result on a copy)
  refusals/Album/     a target for the output-folder checks, with the
                      siblings Album2 (the accepted output folder) and Album3
  longline/...        one file at the end of a folder path beyond 259
                      characters, named on the command line
  many/               enough ID3v2 files for a job that lasts (rewritten on
                      every run, so the cancelled cases can share it)
  large/              three files of 128 MiB: a cancel while one is written
  memory/huge.mp3     4 GiB, sparse: the memory failure
  charset/            a file with ID3v1 text outside code page 932
  picked/, faults/    small targets
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from safety_support import audio_frames as audio, frame23, synchsafe  # noqa: E402


def frame22(frame_id, body):
    return frame_id + struct.pack(">I", len(body))[1:] + body


def text23(frame_id, text, utf16=True):
    if utf16:
        return frame23(frame_id, b"\x01\xff\xfe" + text.encode("utf-16-le") + b"\x00\x00")
    return frame23(frame_id, b"\x00" + text.encode("latin-1"))


def comment23(text):
    return frame23(b"COMM", b"\x01jpn" + b"\xff\xfe\x00\x00" + b"\xff\xfe" + text.encode("utf-16-le"))


def tag(major, frames, padding=0):
    body = b"".join(frames) + b"\x00" * padding
    return b"ID3" + bytes([major, 0, 0]) + synchsafe(len(body)) + body


def id3v1(title=b"", artist=b"", album=b"", year=b"", comment=b"", track=0, genre=255):
    block = b"TAG" + title.ljust(30, b"\0")[:30] + artist.ljust(30, b"\0")[:30] + album.ljust(30, b"\0")[:30]
    block += year.ljust(4, b"\0")[:4] + comment.ljust(28, b"\0")[:28] + b"\0" + bytes([track, genre])
    return block


def ape(items_length, with_header):
    def part(flags):
        return b"APETAGEX" + struct.pack("<IIII", 2000, items_length + 32, 1, flags) + b"\0" * 8

    return (part(0xA0000000) if with_header else b"") + b"a" * items_length + part(0x80000000)


def japanese_v23(seed):
    return tag(3, [
        text23(b"TIT2", "夜明けの歌 %d" % seed),
        text23(b"TPE1", "山田 花子"),
        text23(b"TALB", "日本の歌"),
        text23(b"TYER", "2003", utf16=False),
        text23(b"TCON", "(13)Pop", utf16=False),
        text23(b"TRCK", "%d/12" % (seed % 12 + 1), utf16=False),
        text23(b"TENC", "encoder"),
        frame23(b"PRIV", b"owner\0" + bytes(range(40))),
        comment23("コメントです"),
        frame23(b"TXXX", b"\x00key\x00value"),
    ], padding=300)


# Name -> bytes of the files of the main tree, named for their quirk.
def main_tree():
    files = {
        "01 ID3v23 日本語.mp3": japanese_v23(1) + audio(6, 1),
        "02 ID3v22.mp3": tag(2, [frame22(b"TT2", b"\x00Old Title"), frame22(b"TP1", b"\x00Band"),
                                 frame22(b"TAL", b"\x00Album"), frame22(b"TYE", b"\x001999"),
                                 frame22(b"PIC", b"\x00JPG\x03\x00" + b"\x10" * 50)]) + audio(3, 2),
        "03 ID3v24 left alone.mp3": tag(4, [text23(b"TIT2", "four", utf16=False)]) + audio(2, 3) + id3v1(b"kept"),
        "04 junk and two ID3v1.mp3": b"\x33" * 40 + audio(3, 4) + id3v1(b"old") + id3v1(b"new", b"artist"),
        "05 clean ID3v1.mp3": audio(3, 5) + id3v1(b"clean", track=3, genre=12),
        "06 APE and ID3v1.MP3": audio(4, 6) + ape(60, True) + id3v1(b"ape"),
        "07 stacked ID3v2.mp3": japanese_v23(7) + tag(3, [text23(b"TIT2", "second")]) + audio(3, 7),
        "08 RIFF named mp3.mp3": b"RIFF" + b"\0" * 40 + audio(2, 8) + id3v1(b"riff"),
        "09 no tags.mp3": audio(3, 9),
        "10 full-width.mp3": tag(3, [text23(b"TIT2", "Ｃｏｆｆｅｅ～ ｶﾀｶﾅ"), text23(b"TPE1", "①②③ ㈱")]) + audio(2, 10),
        "cover.jpg": b"\xff\xd8\xff\xe0" + b"\x20" * 300,
        "notes.txt": "メモ\n".encode("utf-8"),
        "backup.mp3.bak": audio(2, 11) + id3v1(b"bak"),
        "CD2/11 in a subfolder.mp3": japanese_v23(11) + audio(5, 11),
        "CD2/12 ID3v1 only.mp3": b"\x22" * 10 + audio(2, 12) + id3v1(b"twelve"),
        "empty folder/": None,
    }
    return files


def deep_folder(base, levels, width=50):
    path = base
    for level in range(levels):
        path = os.path.join(path, chr(ord("a") + level) * width)
    return path


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(content)


def lay_out(root):
    album = os.path.join(root, "inplace", "アルバム A")
    for name, content in main_tree().items():
        if content is None:
            os.makedirs(os.path.join(album, name), exist_ok=True)
        else:
            write(os.path.join(album, name), content)
    # A link back up the tree is not followed round; a path beyond 259
    # characters is reached.
    os.symlink("..", os.path.join(album, "CD2", "back up"))
    deep = deep_folder(os.path.join(album, "deep"), 6)
    write(os.path.join(deep, "13 far down.mp3"), japanese_v23(13) + audio(2, 13))

    refusals = os.path.join(root, "refusals")
    for name, content in main_tree().items():
        if content is not None:
            write(os.path.join(refusals, "Album", name.replace("CD2/", "CD1/")), content)
    os.makedirs(os.path.join(refusals, "Album2"), exist_ok=True)
    os.makedirs(os.path.join(refusals, "Album3"), exist_ok=True)

    longline = deep_folder(os.path.join(root, "longline"), 6)
    write(os.path.join(longline, "far.mp3"), japanese_v23(20) + audio(2, 20))

    many = os.path.join(root, "many")
    for number in range(1500):
        write(os.path.join(many, "disc %02d" % (number // 100), "track %04d.mp3" % number),
              japanese_v23(number) + audio(12, number))

    # Files large enough that a cancel finds the worker inside one of them.
    block = audio(64, 50)
    for number in range(3):
        write(os.path.join(root, "large", "large %d.mp3" % number),
              japanese_v23(50 + number) + block * (128 * 1024 * 1024 // len(block)))

    memory = os.path.join(root, "memory")
    os.makedirs(memory, exist_ok=True)
    with open(os.path.join(memory, "huge.mp3"), "wb") as huge:
        huge.truncate(4 << 30)  # sparse: no space is used

    # Text outside code page 932: Windows converts it with its best-fit table
    # (é becomes e) and one default character per UTF-16 unit.
    write(os.path.join(root, "charset", "cafe.mp3"),
          tag(3, [text23(b"TIT2", "Café ☕ 😀"), text23(b"TPE1", "\u301c wave")]) + audio(2, 40))

    write(os.path.join(root, "picked", "a.mp3"), audio(2, 30) + id3v1(b"picked"))
    write(os.path.join(root, "faults", "a.mp3"), japanese_v23(31) + audio(2, 31))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    lay_out(sys.argv[1])
