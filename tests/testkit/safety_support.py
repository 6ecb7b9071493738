"""What the end-to-end tests of file safety share: synthetic MP3 trees, a run
of `plumora`, snapshots of a tree and the checks that no file was lost.

The promise they check: after any run, stopped or not, every source file is
either its original bytes or its complete result, every output file is its
complete result, and no temporary file is left behind by a run that ended.
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from testkit.mp3bytes import (LATIN1, OUT_OF_MEMORY, SUMMARY, TEMPORARY_NAME, WRITE_FAILED, ape_tag, audio,  # noqa: E402,F401
                      frame23, id3v1, id3v2_tag, text23)


# --- Synthetic MP3 files and trees -----------------------------------------------


def song(kind, seed, length):
    """One file of about length bytes, of one of the kinds the rewrite tells
    apart: its tags change (tagged, messy, grows), it is slim already (clean)
    or it is left alone (untagged)."""
    sound = audio(length, seed)
    name = ("Song %d" % seed).encode()
    if kind == "tagged":
        picture = frame23(b"APIC", b"\x00image/png\x00\x03\x00" + bytes(range(256)) * (1 + length // 4096))
        return (id3v2_tag(3, [text23(b"TXXX", LATIN1, "dropped %d" % seed), text23(b"TIT2", LATIN1, name.decode()),
                              picture, frame23(b"PRIV", b"owner\x00" + b"p" * 100)], padding=300) +
                sound + ape_tag(b"a" * 60, 1) + id3v1(b"old"))
    if kind == "messy":
        return b"\x33" * 50 + sound + id3v1(b"older") + id3v1(name)
    if kind == "grows":
        return id3v2_tag(3, [text23(b"TIT2", LATIN1, name.decode())]) + sound
    if kind == "clean":
        return sound + id3v1(name)
    return sound


KINDS = ("tagged", "messy", "grows", "clean", "untagged")


def sanitized(plumora):
    """Answers whether plumora is built with AddressSanitizer, whose runtime
    reserves far more memory and address space than the program itself."""
    with open(plumora, "rb") as program:
        return b"__asan_init" in program.read()


def write_tree(root, files):
    for relative, content in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(content)


# --- Runs and snapshots -------------------------------------------------------------


def command_line(doc, default_count, seed_variable):
    """The command line of a script called as SCRIPT PATH-TO-PLUMORA [COUNT]:
    answers plumora's full path, COUNT (default_count when it is left out),
    the seed of the run (from seed_variable in the environment, else the
    clock; printed, so that a run can be repeated) and a random source made
    from it. Exits with doc on any other command line."""
    if len(sys.argv) not in (2, 3):
        sys.exit(doc)
    count = int(sys.argv[2]) if len(sys.argv) == 3 else default_count
    seed = int(os.environ.get(seed_variable, str(int(time.time()))))
    print("seed %d (%s repeats a run)" % (seed, seed_variable))
    return os.path.abspath(sys.argv[1]), count, seed, random.Random(seed)


def work_folder(prefix):
    """A new folder for one test."""
    return tempfile.mkdtemp(prefix=prefix)


def verdict(problems, success, shown=None):
    """Prints the problems (the first shown of them, all by default) or, when
    there are none, the line of success; answers the exit code."""
    for problem in problems[:shown]:
        print("FAIL: " + problem)
    if problems:
        return 1
    print("OK: " + success)
    return 0


def environment():
    # One locale for every run: the order the walk meets names in (the
    # locale's collation) and the language of the system's reasons.
    env = dict(os.environ, LC_ALL="C.UTF-8")
    env.pop("ASAN_OPTIONS", None)
    return env


def run(plumora, arguments, timeout=300, preexec=None, user_command=()):
    """Runs plumora to its end; answers (exit code, standard output, standard error)."""
    done = subprocess.run(list(user_command) + [plumora] + arguments, stdin=subprocess.DEVNULL,
                          capture_output=True, env=environment(), timeout=timeout,
                          preexec_fn=preexec)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def shortest_run(plumora, repeats, prepare, clear, problems, label):
    """Times repeats whole runs of plumora, each with the arguments that
    prepare() answers after making what they name, and followed by clear();
    answers the shortest, in seconds, so that kills can be made to fall
    inside a run. A run that failed or printed no summary is added to
    problems."""
    shortest = None
    for _ in range(repeats):
        arguments = prepare()
        began = time.time()
        code, out, err = run(plumora, arguments)
        taken = time.time() - began
        shortest = taken if shortest is None else min(shortest, taken)
        if code != 0 or err or summary_counts(out) is None:
            problems.append("calibration run %s: exit %d, %r, %r" % (label, code, out, err))
        clear()
    return shortest


def kill_during(plumora, arguments, wait):
    """Starts plumora with arguments, calls wait(process) and kills the
    process with SIGKILL; answers whether it was still running then."""
    process = subprocess.Popen([plumora] + arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=environment())
    wait(process)
    running = process.poll() is None
    process.send_signal(signal.SIGKILL)
    process.wait()
    return running


def snapshot(root, skip=()):
    """Every file below root as relative path -> bytes, but those in skip."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.relpath(path, root) in skip:
                continue
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as source:
                    files[os.path.relpath(path, root)] = source.read()
    return files


def temporary_files(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names if TEMPORARY_NAME.match(name))


def expected_results(plumora, files):
    """What a whole run makes of each file, from a run into an output folder
    on a pristine copy: relative path -> result, or None when the file is
    not written (it stays as it is)."""
    work = tempfile.mkdtemp(prefix="plumora-expected-")
    try:
        source, output = os.path.join(work, "Music"), os.path.join(work, "Out")
        write_tree(source, files)
        os.mkdir(output)
        code, out, err = run(plumora, ["--output", output, source])
        match = SUMMARY.match(out)
        if code != 0 or not match or match.group(1) or err:
            raise AssertionError("the run that makes the expected results failed: %r %r" % (out, err))
        written = snapshot(os.path.join(output, "Music"))
        return {relative: written.get(relative) for relative in files}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def summary_counts(out):
    """Answers (cancelled, rewritten, mp3 files, files) of a summary, or None."""
    match = SUMMARY.match(out)
    if not match:
        return None
    return bool(match.group(1)), int(match.group(2)), int(match.group(3)), int(match.group(4))


def losses(files, expected, source_root, output_root=None, allow_temporary=False, skip=()):
    """Compares a tree after a run with what it may hold. files: relative path
    -> original bytes; expected: relative path -> result or None; skip: source
    files not to read (checked by the caller). Answers the list of what breaks
    the promise (empty when nothing does)."""
    problems = []
    now = snapshot(source_root, skip)
    for relative, original in files.items():
        after = now.get(relative)
        result = expected[relative]
        if after is None:
            problems.append("source gone: " + relative)
        elif output_root is not None or result is None:
            if after != original:
                problems.append("source changed: " + relative)
        elif after not in (original, result):
            problems.append("source neither original nor result (%d bytes): %s" % (len(after), relative))
    extra = set(now) - set(files)
    if output_root is not None:
        written = snapshot(output_root) if os.path.isdir(output_root) else {}
        for relative, content in written.items():
            if TEMPORARY_NAME.match(os.path.basename(relative)):
                extra.add(os.path.join("<output>", relative))
            elif relative not in expected or expected[relative] is None:
                problems.append("output file that no run writes: " + relative)
            elif content != expected[relative]:
                problems.append("output file not complete (%d of %d bytes): %s"
                                % (len(content), len(expected[relative]), relative))
    for relative in sorted(extra):
        if not (allow_temporary and TEMPORARY_NAME.match(os.path.basename(relative))):
            problems.append("left behind: " + relative)
    return problems


def rewritten_now(files, expected, source_root, output_root=None):
    """The files a run has visibly written: results in place that differ from
    the original, or output files present."""
    if output_root is not None:
        return sum(1 for relative in files if os.path.isfile(os.path.join(output_root, relative)))
    now = snapshot(source_root)
    return sum(1 for relative, original in files.items()
               if expected[relative] is not None and expected[relative] != original
               and now.get(relative) == expected[relative])
