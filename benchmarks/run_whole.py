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

Every timed run starts from the same state: the tree it works on freshly
copied from the pristine library where the run changes it, everything synced
to the disk, the page cache warm. Figures are medians, printed as ratios to
their floor; the peak resident memory of each run comes from GNU time.

  /usr/bin/python3 benchmarks/run_whole.py [--reps N] [--profile large|small|many-small|both]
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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reps", type=int, default=5, help="repetitions of each run (default 5)")
    parser.add_argument("--profile", choices=["large", "small", "many-small", "both"], default="both")
    parser.add_argument("--work", default=None, help="folder for the library (default: a new one in /tmp)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "native"), help="the build folder")
    parser.add_argument("--grouped", action="store_true", help="also time floor b with grouped flushes")
    parser.add_argument("--keep", action="store_true", help="keep the library afterwards")
    options = parser.parse_args()

    subprocess.run(["cmake", "--build", options.build, "--target", "plumora", "plumora_copy_floor"], check=True,
                   stdout=subprocess.DEVNULL)
    plumora = os.path.join(options.build, "plumora")
    floor = os.path.join(options.build, "plumora_copy_floor")

    work = options.work or tempfile.mkdtemp(prefix="plumora-bench-", dir="/tmp")
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ)
    profiles = ["large", "small"] if options.profile == "both" else [options.profile]

    try:
        started = time.perf_counter()
        frames = encode_base_audio(work)
        libraries = {}
        for profile in profiles:
            pristine = os.path.join(work, "pristine", profile)
            libraries[profile] = make_library(pristine, profile, frames)
        print(f"library made in {time.perf_counter() - started:.1f} s in {work}", flush=True)
        settle()

        for profile in profiles:
            count, total, largest, largest_tag = libraries[profile]
            pristine = os.path.join(work, "pristine", profile)
            tree = os.path.join(work, "tree", profile)
            out = os.path.join(work, "out")
            os.makedirs(os.path.dirname(tree), exist_ok=True)
            mirrored = os.path.join(out, profile)

            # name: (prepare, command)
            runs = {
                "floor a": (lambda: fresh_folder(out), [floor, "mirror", pristine, mirrored]),
                "plumora --output": (lambda: fresh_folder(out), [plumora, "--output", out, pristine]),
                "floor a, named": (lambda: fresh_folder(out), [floor, "mirror", "--named", pristine, mirrored]),
                "floor a, durable": (lambda: fresh_folder(out), [floor, "mirror", "--durable", pristine, mirrored]),
                "floor b": (lambda: fresh_copy(pristine, tree), [floor, "in-place", tree]),
                "plumora --in-place": (lambda: fresh_copy(pristine, tree), [plumora, "--in-place", tree]),
                "floor b, no flush": (lambda: fresh_copy(pristine, tree), [floor, "in-place", "--flush", "none", tree]),
            }
            if options.grouped:
                runs["floor b, grouped by 64"] = (lambda: fresh_copy(pristine, tree),
                                                  [floor, "in-place", "--flush", "started", "--batch", "64", tree])
                runs["floor b, syncfs by 64"] = (lambda: fresh_copy(pristine, tree),
                                                 [floor, "in-place", "--flush", "syncfs", "--batch", "64", tree])
            seconds = {name: [] for name in runs}
            peaks = {name: [] for name in runs}
            summaries = {}
            names = list(runs)
            for rep in range(options.reps):
                # The order turns each repetition, so no run always follows the same one.
                for name in names[rep % len(names):] + names[:rep % len(names)]:
                    prepare, command = runs[name]
                    prepare()
                    settle()
                    warm(pristine if name in ("floor a", "plumora --output", "floor a, named", "floor a, durable") else tree)
                    wall, peak, summary = run_measured(command, env, work)
                    seconds[name].append(wall)
                    peaks[name].append(peak)
                    if summary:
                        summaries[name] = summary
            fresh_folder(out)
            subprocess.run(["rm", "-rf", tree], check=True)

            median = {name: statistics.median(values) for name, values in seconds.items()}
            limit = largest + 2 * largest_tag + 8 * MiB
            print()
            print(f"profile {profile}: {count} files, {total / MiB:.0f} MiB, largest {largest / MiB:.2f} MiB "
                  f"with a tag of {largest_tag / 1024:.0f} KiB; {options.reps} repetitions, medians")
            for name, summary in summaries.items():
                print(f"  {name} summary: {summary.splitlines()[-1]}")
            print(f"  {'run':<26}{'median s':>10}{'ratio':>8}{'  goal':<10}{'peak RSS':>12}{'best s':>10}{'ratio':>8}")
            best = {name: min(values) for name, values in seconds.items()}

            def line(name, base, goal=""):
                ratio = median[name] / median[base]
                peak = max(peaks[name])
                print(f"  {name:<26}{median[name]:>10.3f}{ratio:>8.3f}  {goal:<8}{peak / MiB:>10.1f} MiB"
                      f"{best[name]:>10.3f}{best[name] / best[base]:>8.3f}")

            line("floor a", "floor a")
            line("plumora --output", "floor a", "<= 1.15")
            line("floor a, named", "floor a")
            line("floor a, durable", "floor a")
            line("floor b", "floor b")
            line("plumora --in-place", "floor b", "<= 1.15")
            line("floor b, no flush", "floor b")
            for name in names[6:]:
                line(name, "floor b")
            print(f"  plumora --output / floor a, named: {median['plumora --output'] / median['floor a, named']:.3f}"
                  f" (best {best['plumora --output'] / best['floor a, named']:.3f})")
            print(f"  plumora --output / floor a, durable: {median['plumora --output'] / median['floor a, durable']:.3f}"
                  f" (best {best['plumora --output'] / best['floor a, durable']:.3f}; <= 1.15)")
            flush = median["floor b"] - median["floor b, no flush"]
            print(f"  flush cost: floor b / floor b without flush = {median['floor b'] / median['floor b, no flush']:.2f}"
                  f" ({flush / count * 1000:.2f} ms per file)")
            print(f"  peak RSS limit (largest file + 2 x its tag + 8 MiB): {limit / MiB:.1f} MiB; "
                  f"plumora --output {max(peaks['plumora --output']) / limit:.2f} of it, "
                  f"--in-place {max(peaks['plumora --in-place']) / limit:.2f} of it")
            spread = {name: (min(v) / median[name], max(v) / median[name]) for name, v in seconds.items()}
            print("  spread (min/median, max/median): " +
                  ", ".join(f"{name} {low:.2f}-{high:.2f}" for name, (low, high) in spread.items()))
            sys.stdout.flush()
    finally:
        if not options.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
