#!/usr/bin/env python3
"""Lays out the input trees of the end-to-end cases of Plumora.exe.

Usage: make_tree.py FOLDER

The MP3 files are small synthetic ones, built byte by byte: MPEG-1 Layer III
frame headers (FF FB) with filler bytes that hold no FF and no marker text
(and a few of other audio: ADTS AAC and Layer II frames under .mp3 names),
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
  japanese/...        a long path of Japanese names, with enough files for
                      the progress dialog to be seen showing it
  memory/small.mp3    the memory failure of the test build, which refuses its buffer
  toolarge/huge.mp3   past 4 GiB, sparse, tagged: read in parts and slimmed
  charset/            a file with ID3v1 text outside code page 932
  picked/, faults/    small targets
"""

import os
import sys

from testkit.mp3bytes import (LATIN1, UTF16, adts_frames, ape_tag, audio_frames, comment_body, frame22,  # noqa: E402
                      frame23, id3v1, id3v2_tag, layer2_frames, text23, text_body)


def japanese_v23(seed):
    return id3v2_tag(3, [
        text23(b"TIT2", UTF16, "夜明けの歌 %d" % seed),
        text23(b"TPE1", UTF16, "山田 花子"),
        text23(b"TALB", UTF16, "日本の歌"),
        text23(b"TYER", LATIN1, "2003"),
        text23(b"TCON", LATIN1, "(13)Pop"),
        text23(b"TRCK", LATIN1, "%d/12" % (seed % 12 + 1)),
        text23(b"TENC", UTF16, "encoder"),
        frame23(b"PRIV", b"owner\0" + bytes(range(40))),
        frame23(b"COMM", comment_body(UTF16, b"jpn", "", "コメントです")),
        frame23(b"TXXX", b"\x00key\x00value"),
    ], padding=300)


# Name -> bytes of the files of the main tree, named for their quirk.
def main_tree():
    files = {
        "01 ID3v23 日本語.mp3": japanese_v23(1) + audio_frames(6, 1),
        "02 ID3v22.mp3": id3v2_tag(2, [frame22(b"TT2", text_body(LATIN1, "Old Title")),
                                       frame22(b"TP1", text_body(LATIN1, "Band")),
                                       frame22(b"TAL", text_body(LATIN1, "Album")),
                                       frame22(b"TYE", text_body(LATIN1, "1999")),
                                       frame22(b"PIC", b"\x00JPG\x03\x00" + b"\x10" * 50)]) + audio_frames(3, 2),
        "03 ID3v24 left alone.mp3": (id3v2_tag(4, [text23(b"TIT2", LATIN1, "four")]) + audio_frames(2, 3) +
                                     id3v1(b"kept")),
        "04 junk and two ID3v1.mp3": (b"\x33" * 40 + audio_frames(3, 4) + id3v1(b"old") +
                                      id3v1(b"new", b"artist")),
        "05 clean ID3v1.mp3": audio_frames(3, 5) + id3v1(b"clean", track=3, genre=12),
        "06 APE and ID3v1.MP3": audio_frames(4, 6) + ape_tag(b"a" * 60, 1) + id3v1(b"ape"),
        "07 stacked ID3v2.mp3": (japanese_v23(7) + id3v2_tag(3, [text23(b"TIT2", UTF16, "second")]) +
                                 audio_frames(3, 7)),
        "08 RIFF named mp3.mp3": b"RIFF" + b"\0" * 40 + audio_frames(2, 8) + id3v1(b"riff"),
        "09 no tags.mp3": audio_frames(3, 9),
        "10 full-width.mp3": (id3v2_tag(3, [text23(b"TIT2", UTF16, "Ｃｏｆｆｅｅ～ ｶﾀｶﾅ"),
                                            text23(b"TPE1", UTF16, "①②③ ㈱")]) + audio_frames(2, 10)),
        # Other audio under an .mp3 name keeps every byte behind its tag,
        # a chance FF FA or FF FB pair inside it notwithstanding.
        "13 AAC named mp3.mp3": (id3v2_tag(3, [text23(b"TIT2", UTF16, "AAC"), text23(b"TCON", LATIN1, "Rock")]) +
                                 adts_frames(5, chance_at=919)),
        "14 Layer II named mp3.mp3": (id3v2_tag(3, [text23(b"TCON", UTF16, "(RX)")]) +
                                      layer2_frames(3, chance_at=700)),
        # An APE tag of 131 bytes has the "TAG" of its header's "APETAGEX"
        # 128 bytes before its end.
        "15 APE of 131 bytes between ID3v1.mp3": (audio_frames(3, 15) + id3v1(b"older") + ape_tag(b"b" * 67, 1) +
                                                  id3v1(b"last", genre=8)),
        "16 genre name.mp3": id3v2_tag(3, [text23(b"TCON", UTF16, "jazz+funk")]) + audio_frames(2, 16),
        "17 lone header in junk.mp3": (b"\x33" * 10 + b"\xff\xfb\x90\x64" + b"\x33" * 20 + audio_frames(3, 17) +
                                       id3v1(b"junk")),
        "cover.jpg": b"\xff\xd8\xff\xe0" + b"\x20" * 300,
        "notes.txt": "メモ\n".encode("utf-8"),
        "backup.mp3.bak": audio_frames(2, 11) + id3v1(b"bak"),
        "CD2/11 in a subfolder.mp3": japanese_v23(11) + audio_frames(5, 11),
        "CD2/12 ID3v1 only.mp3": b"\x22" * 10 + audio_frames(2, 12) + id3v1(b"twelve"),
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
    write(os.path.join(deep, "13 far down.mp3"), japanese_v23(13) + audio_frames(2, 13))

    refusals = os.path.join(root, "refusals")
    for name, content in main_tree().items():
        if content is not None:
            write(os.path.join(refusals, "Album", name.replace("CD2/", "CD1/")), content)
    os.makedirs(os.path.join(refusals, "Album2"), exist_ok=True)
    os.makedirs(os.path.join(refusals, "Album3"), exist_ok=True)

    longline = deep_folder(os.path.join(root, "longline"), 6)
    write(os.path.join(longline, "far.mp3"), japanese_v23(20) + audio_frames(2, 20))

    many = os.path.join(root, "many")
    for number in range(1500):
        write(os.path.join(many, "disc %02d" % (number // 100), "track %04d.mp3" % number),
              japanese_v23(number) + audio_frames(12, number))

    # Japanese names are about twice as wide as Latin letters in the dialog's
    # font: their path is far wider than the text line.
    japanese = os.path.join(root, "japanese", "アーティストの名前がとても長いバンド", "アルバム「とても長い題名のアルバム」",
                            "ディスク 1")
    for number in range(400):
        write(os.path.join(japanese, "%03d - 日本語のとても長い曲の名前 %d.mp3" % (number, number)),
              japanese_v23(number) + audio_frames(12, number))

    # Files large enough that a cancel finds the worker inside one of them.
    block = audio_frames(64, 50)
    for number in range(3):
        write(os.path.join(root, "large", "large %d.mp3" % number),
              japanese_v23(50 + number) + block * (128 * 1024 * 1024 // len(block)))

    write(os.path.join(root, "memory", "small.mp3"), japanese_v23(60) + audio_frames(4, 60))
    # Over 4 GiB: a tag and audio, a sparse middle, audio and an ID3v1 block.
    tail = audio_frames(8, 71) + id3v1(b"huge")
    write(os.path.join(root, "toolarge", "huge.mp3"), japanese_v23(70) + audio_frames(4, 70))
    with open(os.path.join(root, "toolarge", "huge.mp3"), "r+b") as huge:
        huge.seek((4 << 30) + 4096 - len(tail))  # sparse up to there: no space is used
        huge.write(tail)

    # Text outside code page 932: Windows converts it with its best-fit table
    # (é becomes e) and one default character per UTF-16 unit.
    write(os.path.join(root, "charset", "cafe.mp3"),
          id3v2_tag(3, [text23(b"TIT2", UTF16, "Café ☕ 😀"), text23(b"TPE1", UTF16, "\u301c wave")]) +
          audio_frames(2, 40))

    write(os.path.join(root, "picked", "a.mp3"), audio_frames(2, 30) + id3v1(b"picked"))
    write(os.path.join(root, "faults", "a.mp3"), japanese_v23(31) + audio_frames(2, 31))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    lay_out(sys.argv[1])
