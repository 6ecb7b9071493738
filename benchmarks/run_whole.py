#!/usr/bin/python3
"""Whole runs of plumora against the plain copy of the same bytes.

Makes a library of MP3 files (lame for the audio, mutagen for the tags) in
two profiles, then times, side by side and with several repetitions,

  floor a             plumora_copy_floor mirror: each file read whole and
                      written to the mirrored path
  plumora --output    into a fresh output folder
  floor a, named      floor a with each file made without a name and linked to
                      its path once complete: the crash-safe naming alone
  floor a, durable    floor a with each file written under a temporary name,
                      the flushes of 64 files waited for together, then each
                      renamed to its path: output that survives a crash, as
                      plumora --output makes it
  floor b             plumora_copy_floor in-place: each file read whole,
                      written to a new file beside it, fdatasync, renamed over it
  plumora --in-place  on a fresh copy of the library
  floor b, no flush   floor b without the fdatasync: what the flush costs
  (--grouped) floor b with the flushes of 64 files waited for together, as
                      plumora --in-place does (each file's write-out started when
                      it is written, then fdatasync of each, then the renames),
                      and with one syncfs per 64 files

Three more profiles, each on its own:

  single-large  one file each of 1 GB, 3.9 GiB and 4.5 GB (a 1 MiB picture in
                its tag), each its own case, made, timed and removed in turn:
                cp -r, floor a and floor a, durable (each also streamed as
                floor b, streamed is) and plumora --output (ratios to
                cp -r); floor b, streamed (the tag written again, the rest
                copied with copy_file_range into a new file beside it,
                fdatasync, renamed over it), the same in 4 MiB pieces, and
                plumora --in-place (ratios to floor b, streamed); the peak
                memory against 16 MiB and twice the tag
  one-file      one file of about 200 KB: plumora --in-place against floor b
                with its flush grouped as plumora groups it, plumora --output
                against floor a, durable
  others        the large profile's sizes with 30 % of the files no MP3 files
                (random bytes named .jpg, .txt, .flac): plumora --output
                --copy-others against cp -r and floor a (plain and durable)
                over every file, plumora --output against floor a, durable
                over the MP3 files

Every timed run starts from the same state: the tree it works on freshly
copied from the pristine library where the run changes it, everything synced
to the disk, the page cache warm. Figures are medians and bests, printed as
ratios to their floor; the peak resident memory of each run comes from GNU time.

  /usr/bin/python3 benchmarks/run_whole.py [--reps N] [--grouped]
      [--profile large|small|many-small|both|single-large|one-file|others] [--cases 1GB,3.9GiB,4.5GB]
"""

import argparse
import array
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from mutagen.apev2 import APEv2
from mutagen.id3 import (APIC, COMM, ID3, PRIV, TALB, TCOM, TCON, TENC, TIT2, TPE1, TPE2, TPOS, TRCK,
                         TXXX, TYER, USLT)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MiB = 1 << 20

PROFILES = {
    # name: (file count, file size range in bytes, picture size range in bytes, files per folder)
    "large": (200, (4_000_000, 10_000_000), (100_000, 600_000), 10),
    "small": (5000, (100_000, 300_000), (5_000, 40_000), 20),
    # Many small files, where the calls per file count most.
    "many-small": (1000, (100_000, 250_000), (5_000, 40_000), 20),
    # One file of about 200 KB: the fixed costs of a run.
    "one-file": (1, (190_000, 210_000), (5_000, 40_000), 1),
}

TITLES = ["夜明けのスキャット", "Blue in Green", "さくら (独唱)", "Nocturne Op. 9 No. 2", "風をあつめて",
          "So What", "リンゴ追分", "Clair de lune", "木綿のハンカチーフ", "Take Five"]
ARTISTS = ["由紀さおり", "Miles Davis", "森山直太朗", "Frédéric Chopin", "はっぴいえんど", "美空ひばり"]


# --- The library ---------------------------------------------------------------

def encode_base_audio(folder):
    """Encodes 12 s of tones and a little noise with lame, MPEG-1 Layer III at
    192 kbit/s without the info frame, and answers its frames."""
    rate = 44100
    samples = array.array("h")
    rnd = random.Random(7)
    for n in range(rate * 12):
        t = n / rate
        value = 6000 * math.sin(2 * math.pi * 220 * t) + 3000 * math.sin(2 * math.pi * 331 * t * (1 + t / 40))
        value += rnd.uniform(-1500, 1500)
        samples.append(int(value))
        samples.append(int(value * 0.8))
    raw = os.path.join(folder, "base.raw")
    mp3 = os.path.join(folder, "base.mp3")
    with open(raw, "wb") as f:
        f.write(samples.tobytes())
    subprocess.run(["lame", "--quiet", "-r", "-s", "44.1", "--bitwidth", "16", "--signed", "--little-endian",
                    "-m", "j", "-b", "192", "--cbr", "-t", raw, mp3], check=True, stderr=subprocess.DEVNULL)
    with open(mp3, "rb") as f:
        data = f.read()
    os.remove(raw)
    os.remove(mp3)
    return split_frames(data)


def split_frames(data):
    """Splits MPEG-1 Layer III data into its frames."""
    bitrates = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0]
    rates = [44100, 48000, 32000, 0]
    frames = []
    at = 0
    while at + 4 <= len(data):
        if data[at] != 0xFF or (data[at + 1] & 0xFE) != 0xFA:
            at += 1
            continue
        bitrate = bitrates[data[at + 2] >> 4] * 1000
        rate = rates[(data[at + 2] >> 2) & 3]
        if not bitrate or not rate:
            at += 1
            continue
        length = 144 * bitrate // rate + ((data[at + 2] >> 1) & 1)
        frames.append(data[at:at + length])
        at += length
    return frames


def audio_of_length(frames, length, start):
    """Whole frames from the base, cycled from frame `start`, about `length` bytes."""
    parts = []
    total = 0
    i = start
    while total < length:
        frame = frames[i % len(frames)]
        parts.append(frame)
        total += len(frame)
        i += 1
    return b"".join(parts)


def tag_bytes(rnd, scratch, index, picture_length):
    """Answers (ID3v2.3 tag, APE tag, ID3v1 block) for one file, rendered by mutagen."""
    title = f"{rnd.choice(TITLES)} {index}"
    artist = rnd.choice(ARTISTS)
    tags = ID3()
    tags.add(TIT2(encoding=1, text=title))
    tags.add(TPE1(encoding=1, text=artist))
    tags.add(TALB(encoding=1, text=f"ベスト・コレクション {index // 12}"))
    tags.add(TPE2(encoding=1, text=artist))
    tags.add(TCOM(encoding=1, text=rnd.choice(ARTISTS)))
    tags.add(TCON(encoding=1, text="J-Pop"))
    tags.add(TRCK(encoding=1, text=f"{index % 12 + 1}/12"))
    tags.add(TPOS(encoding=1, text="1/1"))
    tags.add(TYER(encoding=1, text=str(1960 + index % 60)))
    tags.add(TENC(encoding=1, text="LAME 3.100"))
    tags.add(TXXX(encoding=1, desc="REPLAYGAIN_TRACK_GAIN", text=f"-{rnd.uniform(2, 9):.2f} dB"))
    tags.add(COMM(encoding=1, lang="jpn", desc="", text="リマスター盤より"))
    tags.add(USLT(encoding=1, lang="jpn", desc="", text="歌詞 " * rnd.randint(50, 600)))
    tags.add(PRIV(owner="WM/MediaClassPrimaryID", data=rnd.randbytes(rnd.randint(16, 3000))))
    picture = b"\xFF\xD8\xFF\xE0" + rnd.randbytes(picture_length - 4)
    tags.add(APIC(encoding=1, mime="image/jpeg", type=3, desc="Cover", data=picture))
    padding = rnd.choice([0, 1024, 2048, 4096, 8192])
    tags.save(scratch, v1=2, v2_version=3, padding=lambda info: padding)
    with open(scratch, "rb") as f:
        rendered = f.read()
    os.remove(scratch)
    id3v2, id3v1 = rendered[:-128], rendered[-128:]
    ape = b""
    if rnd.random() < 0.8:
        open(scratch, "wb").close()
        apetag = APEv2()
        apetag["Title"] = title
        apetag["Artist"] = artist
        apetag["Replaygain_Track_Gain"] = "-6.20 dB"
        apetag.save(scratch)
        with open(scratch, "rb") as f:
            ape = f.read()
        os.remove(scratch)
    return id3v2, ape, id3v1


def make_library(folder, profile, frames):
    """Writes the profile's files under folder; answers (file count, bytes, largest
    file size, tag size of the largest file)."""
    count, (low, high), (picture_low, picture_high), per_folder = PROFILES[profile]
    rnd = random.Random(profile)
    scratch = os.path.join(os.path.dirname(folder), "scratch.tag")
    total = 0
    largest = (0, 0)
    for index in range(count):
        sub = os.path.join(folder, f"アーティスト {index // (per_folder * 5):02d}", f"Album {index // per_folder:03d}")
        os.makedirs(sub, exist_ok=True)
        id3v2, ape, id3v1 = tag_bytes(rnd, scratch, index, rnd.randint(picture_low, picture_high))
        size = rnd.randint(low, high)
        audio = audio_of_length(frames, max(size - len(id3v2) - len(ape) - 128, 1000), rnd.randrange(len(frames)))
        data = id3v2 + audio + ape + id3v1
        with open(os.path.join(sub, f"{index % per_folder + 1:02d} track {index}.mp3"), "wb") as f:
            f.write(data)
        total += len(data)
        largest = max(largest, (len(data), len(id3v2)))
    return count, total, largest[0], largest[1]


# Single large files, each its own case: (name, size in bytes).
LARGE_CASES = [("1GB", 1_000_000_000), ("3.9GiB", int(3.9 * (1 << 30))), ("4.5GB", 4_500_000_000)]
LARGE_PICTURE = MiB

# The others profile: a library of the large profile's sizes, 30 % of whose
# files are no MP3 files; (file count, file size range, picture size range,
# files per folder, share of other files).
OTHERS = (200, (4_000_000, 10_000_000), (100_000, 600_000), 10, 0.3)
OTHER_KINDS = [(".jpg", b"\xFF\xD8\xFF\xE0"), (".txt", b"Liner notes\n"), (".flac", b"fLaC\x00\x00\x00\x22")]


def large_tag_bytes(scratch, name, picture, padding):
    """Answers (ID3v2.3 tag with padding bytes of padding, ID3v1 block) of a large
    file: text frames, a user text frame and a private frame (both dropped by the
    slimming), the picture."""
    tags = ID3()
    tags.add(TIT2(encoding=1, text=f"Live at the Budokan ({name})"))
    tags.add(TPE1(encoding=1, text="はっぴいえんど"))
    tags.add(TALB(encoding=1, text="DJ Mix Archive"))
    tags.add(TCON(encoding=1, text="Mix"))
    tags.add(TRCK(encoding=1, text="1/1"))
    tags.add(TYER(encoding=1, text="1973"))
    tags.add(COMM(encoding=1, lang="jpn", desc="", text="通しで録音"))
    tags.add(TXXX(encoding=1, desc="REPLAYGAIN_TRACK_GAIN", text="-7.10 dB"))
    tags.add(PRIV(owner="WM/MediaClassPrimaryID", data=bytes(range(256)) * 8))
    tags.add(APIC(encoding=1, mime="image/jpeg", type=3, desc="Cover", data=picture))
    tags.save(scratch, v1=2, v2_version=3, padding=lambda info: padding)
    with open(scratch, "rb") as f:
        rendered = f.read()
    os.remove(scratch)
    return rendered[:-128], rendered[-128:]


def make_large_file(folder, name, size, frames):
    """Writes one MP3 file of exactly size bytes under folder: the tag, whole audio
    frames cycled from the base (written out, no holes), an ID3v1 block; what
    is left short of a frame goes into the tag's padding. Answers the tag's size."""
    os.makedirs(folder)
    scratch = os.path.join(os.path.dirname(folder), "scratch.tag")
    picture = b"\xFF\xD8\xFF\xE0" + random.Random(name).randbytes(LARGE_PICTURE - 4)
    id3v2, id3v1 = large_tag_bytes(scratch, name, picture, 0)
    cycle = b"".join(frames)
    cycles, rest = divmod(size - len(id3v2) - len(id3v1), len(cycle))
    tail = []
    for frame in frames:
        if sum(map(len, tail)) + len(frame) > rest:
            break
        tail.append(frame)
    tail = b"".join(tail)
    id3v2, id3v1 = large_tag_bytes(scratch, name, picture, rest - len(tail))
    block = cycle * max(1, (64 * MiB) // len(cycle))
    whole_blocks, left = divmod(cycles * len(cycle), len(block))
    path = os.path.join(folder, f"DJ mix {name}.mp3")
    with open(path, "wb") as f:
        f.write(id3v2)
        for _ in range(whole_blocks):
            f.write(block)
        f.write(block[:left])
        f.write(tail)
        f.write(id3v1)
        if f.tell() != size:
            sys.exit(f"{path}: made {f.tell()} bytes, not {size}")
    return len(id3v2)


def make_others_library(folder, frames):
    """Writes the others profile under folder: MP3 files as the large profile
    makes them and, in the same folders, files of random bytes of the same
    sizes named as pictures, notes and lossless audio. Answers (file count,
    bytes, other files, their bytes)."""
    count, (low, high), (picture_low, picture_high), per_folder, share = OTHERS
    rnd = random.Random("others")
    others = set(rnd.sample(range(count), int(count * share)))
    scratch = os.path.join(os.path.dirname(folder), "scratch.tag")
    total = other_total = 0
    for index in range(count):
        sub = os.path.join(folder, f"アーティスト {index // (per_folder * 5):02d}", f"Album {index // per_folder:03d}")
        os.makedirs(sub, exist_ok=True)
        size = rnd.randint(low, high)
        if index in others:
            extension, magic = OTHER_KINDS[index % len(OTHER_KINDS)]
            data = magic + rnd.randbytes(size - len(magic))
            name = f"{index % per_folder + 1:02d} extra {index}{extension}"
            other_total += len(data)
        else:
            id3v2, ape, id3v1 = tag_bytes(rnd, scratch, index, rnd.randint(picture_low, picture_high))
            audio = audio_of_length(frames, max(size - len(id3v2) - len(ape) - 128, 1000), rnd.randrange(len(frames)))
            data = id3v2 + audio + ape + id3v1
            name = f"{index % per_folder + 1:02d} track {index}.mp3"
        with open(os.path.join(sub, name), "wb") as f:
            f.write(data)
        total += len(data)
    return count, total, len(others), other_total


# --- Timed runs ----------------------------------------------------------------

def run_measured(command, env, scratch):
    """Runs command; answers (wall seconds, peak resident bytes, standard output).
    The peak comes from GNU time: a child of this Python process would count
    the interpreter's own pages from before its exec."""
    report = os.path.join(scratch, "peak.txt")
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + command, stdin=subprocess.DEVNULL,
                          capture_output=True, env=env)
    seconds = time.perf_counter() - start
    err = done.stderr.decode(errors="replace").strip()
    if done.returncode != 0 or err:
        sys.exit(f"failed ({done.returncode}): {' '.join(command)}\n{err}")
    with open(report) as f:
        peak = int(f.read().split()[-1]) * 1024
    return seconds, peak, done.stdout.decode(errors="replace").strip()


def fresh_copy(source, destination):
    if os.path.exists(destination):
        subprocess.run(["rm", "-rf", destination], check=True)
    subprocess.run(["cp", "-a", source, destination], check=True)


def fresh_folder(path):
    if os.path.exists(path):
        subprocess.run(["rm", "-rf", path], check=True)
    os.makedirs(path)


def settle():
    """Puts every dirty page on the disk, so that no run pays for the one before."""
    os.sync()
    time.sleep(0.5)


def warm(folder):
    """Reads every file under folder, so that the run finds it in the page cache
    (a system that pages out what it deems cold may have dropped some of it)."""
    for parent, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(parent, name), "rb") as f:
                while f.read(1 << 20):
                    pass


def time_runs(runs, reps, env, work):
    """Times each of runs (name: (prepare, command, folder to warm)) reps times; the
    order turns each repetition, so no run always follows the same one. Answers
    (seconds, peaks, summaries) by name: the lists of wall times and peak resident
    bytes, the last standard output of each run that printed one."""
    seconds = {name: [] for name in runs}
    peaks = {name: [] for name in runs}
    summaries = {}
    names = list(runs)
    for rep in range(reps):
        for name in names[rep % len(names):] + names[:rep % len(names)]:
            prepare, command, warmed = runs[name]
            prepare()
            settle()
            warm(warmed)
            wall, peak, summary = run_measured(command, env, work)
            seconds[name].append(wall)
            peaks[name].append(peak)
            if summary:
                summaries[name] = summary
    return seconds, peaks, summaries


def print_table(seconds, peaks, summaries, rows, width):
    """Prints the summaries, then a line for each of rows ((name, base, goal)): the
    median and best wall times, each with its ratio to the base's, and the peak
    resident memory of the run's repetitions."""
    median = {name: statistics.median(values) for name, values in seconds.items()}
    best = {name: min(values) for name, values in seconds.items()}
    for name, summary in summaries.items():
        print(f"  {name} summary: {summary.splitlines()[-1]}")
    print(f"  {'run':<{width}}{'median s':>10}{'ratio':>8}{'  goal':<10}{'peak RSS':>12}{'best s':>10}{'ratio':>8}")
    for name, base, goal in rows:
        ratio = median[name] / median[base]
        peak = max(peaks[name])
        print(f"  {name:<{width}}{median[name]:>10.3f}{ratio:>8.3f}  {goal:<8}{peak / MiB:>10.1f} MiB"
              f"{best[name]:>10.3f}{best[name] / best[base]:>8.3f}")
    return median, best


def print_ratio(median, best, name, base, goal=""):
    print(f"  {name} / {base}: {median[name] / median[base]:.3f} (best {best[name] / best[base]:.3f}"
          f"{'; ' + goal if goal else ''})")


def print_spread(seconds, median):
    spread = {name: (min(v) / median[name], max(v) / median[name]) for name, v in seconds.items()}
    print("  spread (min/median, max/median): " +
          ", ".join(f"{name} {low:.2f}-{high:.2f}" for name, (low, high) in spread.items()))
    sys.stdout.flush()


def case_folders(work, pristine, name):
    """The folders of one case: the tree rewritten in place, the output
    folder and the mirrored folder in it, and the steps that make the first
    two fresh."""
    tree = os.path.join(work, "tree", name)
    out = os.path.join(work, "out")
    os.makedirs(os.path.dirname(tree), exist_ok=True)
    return tree, out, os.path.join(out, name), (lambda: fresh_folder(out)), (lambda: fresh_copy(pristine, tree))


def run_library_profile(profile, library, options, tools, work, env):
    """The floors and both modes of plumora over one library profile."""
    plumora, floor = tools
    count, total, largest, largest_tag = library
    pristine = os.path.join(work, "pristine", profile)
    tree, out, mirrored, to_out, to_tree = case_folders(work, pristine, profile)

    # name: (prepare, command, folder to warm)
    runs = {
        "floor a": (to_out, [floor, "mirror", pristine, mirrored], pristine),
        "plumora --output": (to_out, [plumora, "--output", out, pristine], pristine),
        "floor a, named": (to_out, [floor, "mirror", "--named", pristine, mirrored], pristine),
        "floor a, durable": (to_out, [floor, "mirror", "--durable", pristine, mirrored], pristine),
        "floor b": (to_tree, [floor, "in-place", tree], tree),
        "plumora --in-place": (to_tree, [plumora, "--in-place", tree], tree),
        "floor b, no flush": (to_tree, [floor, "in-place", "--flush", "none", tree], tree),
    }
    if options.grouped:
        runs["floor b, grouped by 64"] = (to_tree, [floor, "in-place", "--flush", "started", "--batch", "64", tree], tree)
        runs["floor b, syncfs by 64"] = (to_tree, [floor, "in-place", "--flush", "syncfs", "--batch", "64", tree], tree)
    seconds, peaks, summaries = time_runs(runs, options.reps, env, work)
    fresh_folder(out)
    subprocess.run(["rm", "-rf", tree], check=True)

    limit = largest + 2 * largest_tag + 8 * MiB
    print()
    print(f"profile {profile}: {count} files, {total / MiB:.0f} MiB, largest {largest / MiB:.2f} MiB "
          f"with a tag of {largest_tag / 1024:.0f} KiB; {options.reps} repetitions, medians")
    rows = [("floor a", "floor a", ""), ("plumora --output", "floor a", "<= 1.15"), ("floor a, named", "floor a", ""),
            ("floor a, durable", "floor a", ""), ("floor b", "floor b", ""),
            ("plumora --in-place", "floor b", "<= 1.15"), ("floor b, no flush", "floor b", "")]
    rows += [(name, "floor b", "") for name in list(runs)[7:]]
    median, best = print_table(seconds, peaks, summaries, rows, 26)
    print_ratio(median, best, "plumora --output", "floor a, named")
    print_ratio(median, best, "plumora --output", "floor a, durable", "<= 1.15")
    flush = median["floor b"] - median["floor b, no flush"]
    print(f"  flush cost: floor b / floor b without flush = {median['floor b'] / median['floor b, no flush']:.2f}"
          f" ({flush / count * 1000:.2f} ms per file)")
    print(f"  peak RSS limit (largest file + 2 x its tag + 8 MiB): {limit / MiB:.1f} MiB; "
          f"plumora --output {max(peaks['plumora --output']) / limit:.2f} of it, "
          f"--in-place {max(peaks['plumora --in-place']) / limit:.2f} of it")
    print_spread(seconds, median)


def run_single_large(cases, frames, options, tools, work, env):
    """Each large file its own case, made, timed and removed before the next:
    cp -r, the floors that copy into an output folder and that rewrite beside
    the file, both modes of plumora."""
    plumora, floor = tools
    for name, size in cases:
        started = time.perf_counter()
        pristine = os.path.join(work, "pristine", "single-large", name)
        tag = make_large_file(pristine, name, size, frames)
        settle()
        print(f"\ncase {name} made in {time.perf_counter() - started:.1f} s", flush=True)
        tree, out, mirrored, to_out, to_tree = case_folders(work, pristine, name)
        runs = {
            "cp -r": (to_out, ["cp", "-r", pristine, mirrored], pristine),
            "floor a": (to_out, [floor, "mirror", pristine, mirrored], pristine),
            "floor a, streamed": (to_out, [floor, "mirror", "--stream", "range", pristine, mirrored], pristine),
            "floor a, durable": (to_out, [floor, "mirror", "--durable", pristine, mirrored], pristine),
            "floor a, durable, streamed": (to_out, [floor, "mirror", "--durable", "--stream", "range", pristine,
                                                    mirrored], pristine),
            "plumora --output": (to_out, [plumora, "--output", out, pristine], pristine),
            "floor b, streamed": (to_tree, [floor, "in-place", "--stream", "range", tree], tree),
            "floor b, streamed in pieces": (to_tree, [floor, "in-place", "--stream", "pieces", tree], tree),
            "plumora --in-place": (to_tree, [plumora, "--in-place", tree], tree),
        }
        seconds, peaks, summaries = time_runs(runs, options.reps, env, work)
        for folder in (out, tree) if options.keep else (out, tree, pristine):
            subprocess.run(["rm", "-rf", folder], check=True)

        limit = 16 * MiB + 2 * tag
        print(f"single-large {name}: one file of {size:,} bytes ({size / MiB:,.1f} MiB) with a tag of "
              f"{tag / 1024:,.0f} KiB (a picture of {LARGE_PICTURE / 1024:,.0f} KiB); {options.reps} repetitions; "
              f"ratios to cp -r (output) and to floor b, streamed (in place)")
        rows = [("cp -r", "cp -r", ""), ("floor a", "cp -r", ""), ("floor a, streamed", "cp -r", ""),
                ("floor a, durable", "cp -r", ""), ("floor a, durable, streamed", "cp -r", ""),
                ("plumora --output", "cp -r", "<= 1.2"), ("floor b, streamed", "floor b, streamed", ""),
                ("floor b, streamed in pieces", "floor b, streamed", ""),
                ("plumora --in-place", "floor b, streamed", "<= 1.2")]
        median, best = print_table(seconds, peaks, summaries, rows, 30)
        print_ratio(median, best, "plumora --output", "floor a, durable, streamed")
        print_ratio(median, best, "plumora --in-place", "floor b, streamed in pieces")
        print(f"  peak RSS goal (16 MiB + 2 x the tag): {limit / MiB:.1f} MiB; "
              f"plumora --output {max(peaks['plumora --output']) / MiB:.1f} MiB, "
              f"{max(peaks['plumora --output']) / limit:.2f} of it; "
              f"--in-place {max(peaks['plumora --in-place']) / MiB:.1f} MiB, "
              f"{max(peaks['plumora --in-place']) / limit:.2f} of it")
        print_spread(seconds, median)


def run_one_file(library, options, tools, work, env):
    """One file of about 200 KB, in place and into an output folder: the fixed
    costs of a run against the floors that flush as plumora does."""
    plumora, floor = tools
    count, total, largest, largest_tag = library
    pristine = os.path.join(work, "pristine", "one-file")
    tree, out, mirrored, to_out, to_tree = case_folders(work, pristine, "one-file")
    runs = {
        "floor b, grouped by 64": (to_tree, [floor, "in-place", "--flush", "started", "--batch", "64", tree], tree),
        "floor b": (to_tree, [floor, "in-place", tree], tree),
        "plumora --in-place": (to_tree, [plumora, "--in-place", tree], tree),
        "floor a, durable": (to_out, [floor, "mirror", "--durable", pristine, mirrored], pristine),
        "plumora --output": (to_out, [plumora, "--output", out, pristine], pristine),
    }
    seconds, peaks, summaries = time_runs(runs, options.reps, env, work)
    for folder in (out, tree):
        subprocess.run(["rm", "-rf", folder], check=True)

    print()
    print(f"profile one-file: one file of {total / 1024:.0f} KiB with a tag of {largest_tag / 1024:.0f} KiB; "
          f"{options.reps} repetitions")
    rows = [("floor b, grouped by 64", "floor b, grouped by 64", ""), ("floor b", "floor b, grouped by 64", ""),
            ("plumora --in-place", "floor b, grouped by 64", "<= 2"), ("floor a, durable", "floor a, durable", ""),
            ("plumora --output", "floor a, durable", "")]
    median, best = print_table(seconds, peaks, summaries, rows, 26)
    print_spread(seconds, median)


def run_others(library, options, tools, work, env):
    """A library with other files beside the MP3 files: plumora --output
    --copy-others against cp -r and the floors of the whole library, and without
    --copy-others against the durable floor of the MP3 files."""
    plumora, floor = tools
    count, total, other_count, other_total = library
    pristine = os.path.join(work, "pristine", "others")
    out = os.path.join(work, "out")
    mirrored = os.path.join(out, "others")
    to_out = lambda: fresh_folder(out)
    runs = {
        "cp -r": (to_out, ["cp", "-r", pristine, mirrored], pristine),
        "floor a, every file": (to_out, [floor, "mirror", "--all", pristine, mirrored], pristine),
        "floor a, durable, every file": (to_out, [floor, "mirror", "--durable", "--all", pristine, mirrored], pristine),
        "plumora --output --copy-others": (to_out, [plumora, "--output", out, "--copy-others", pristine], pristine),
        "floor a, durable": (to_out, [floor, "mirror", "--durable", pristine, mirrored], pristine),
        "plumora --output": (to_out, [plumora, "--output", out, pristine], pristine),
    }
    seconds, peaks, summaries = time_runs(runs, options.reps, env, work)
    fresh_folder(out)

    print()
    print(f"profile others: {count} files, {total / MiB:.0f} MiB, of which {other_count} files "
          f"({other_total / MiB:.0f} MiB) are no MP3 files; {options.reps} repetitions; ratios to cp -r")
    rows = [("cp -r", "cp -r", ""), ("floor a, every file", "cp -r", ""), ("floor a, durable, every file", "cp -r", ""),
            ("plumora --output --copy-others", "cp -r", "<= 1.15"), ("floor a, durable", "cp -r", ""),
            ("plumora --output", "cp -r", "")]
    median, best = print_table(seconds, peaks, summaries, rows, 32)
    print_ratio(median, best, "plumora --output --copy-others", "floor a, durable, every file")
    print_ratio(median, best, "plumora --output", "floor a, durable")
    print_spread(seconds, median)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reps", type=int, default=None,
                        help="repetitions of each run (default 5; 7 for single-large, one-file and others)")
    parser.add_argument("--profile", choices=["large", "small", "many-small", "both", "single-large", "one-file",
                                              "others"], default="both")
    parser.add_argument("--cases", default=",".join(name for name, _ in LARGE_CASES),
                        help="single-large: the cases to run, of " + ", ".join(name for name, _ in LARGE_CASES))
    parser.add_argument("--work", default=None, help="folder for the library (default: a new one in /tmp)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "native"), help="the build folder")
    parser.add_argument("--grouped", action="store_true", help="also time floor b with grouped flushes")
    parser.add_argument("--keep", action="store_true", help="keep the library afterwards")
    options = parser.parse_args()
    if options.reps is None:
        options.reps = 7 if options.profile in ("single-large", "one-file", "others") else 5
    cases = [case for case in LARGE_CASES if case[0] in options.cases.split(",")]
    if options.profile == "single-large" and not cases:
        sys.exit(f"--cases: none of {options.cases} is a case")

    subprocess.run(["cmake", "--build", options.build, "--target", "plumora", "plumora_copy_floor"], check=True,
                   stdout=subprocess.DEVNULL)
    tools = (os.path.join(options.build, "plumora"), os.path.join(options.build, "plumora_copy_floor"))

    work = options.work or tempfile.mkdtemp(prefix="plumora-bench-", dir="/tmp")
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ)

    try:
        started = time.perf_counter()
        frames = encode_base_audio(work)
        if options.profile == "single-large":
            run_single_large(cases, frames, options, tools, work, env)
            return
        if options.profile == "one-file":
            library = make_library(os.path.join(work, "pristine", "one-file"), "one-file", frames)
            print(f"library made in {time.perf_counter() - started:.1f} s in {work}", flush=True)
            settle()
            run_one_file(library, options, tools, work, env)
            return
        if options.profile == "others":
            library = make_others_library(os.path.join(work, "pristine", "others"), frames)
            print(f"library made in {time.perf_counter() - started:.1f} s in {work}", flush=True)
            settle()
            run_others(library, options, tools, work, env)
            return
        profiles = ["large", "small"] if options.profile == "both" else [options.profile]
        libraries = {}
        for profile in profiles:
            pristine = os.path.join(work, "pristine", profile)
            libraries[profile] = make_library(pristine, profile, frames)
        print(f"library made in {time.perf_counter() - started:.1f} s in {work}", flush=True)
        settle()
        for profile in profiles:
            run_library_profile(profile, libraries[profile], options, tools, work, env)
    finally:
        if not options.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
