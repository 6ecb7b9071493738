#!/usr/bin/env python3
"""Kills `plumora` (SIGKILL) at random moments of a run over a few hundred
files, in place and into an output folder, many times. After every kill each
file is its original bytes or its complete result (stale temporary files may
be left); a second run then finishes the job, removes what the killed run left
and leaves exactly the expected tree.

Usage: kill_test.py PATH-TO-PLUMORA [KILLS]
"""

import os
import random
import shutil
import sys
import time

from testkit import safety_support as safety  # noqa: E402

FILE_COUNT = 300
FOLDER_COUNT = 12


def make_files(seed):
    chance = random.Random(seed)
    files = {}
    for number in range(FILE_COUNT):
        kind = safety.KINDS[number % len(safety.KINDS)]
        relative = os.path.join("disc%02d" % (number % FOLDER_COUNT), "%03d %s.mp3" % (number, kind))
        files[relative] = safety.song(kind, number, chance.randint(1500, 14000))
    files["disc00/cover.jpg"] = b"\xff\xd8" + bytes(3000)
    return files


def main():
    plumora, kills, seed, chance = safety.command_line(__doc__, 48, "PLUMORA_KILL_SEED")
    work = safety.work_folder("plumora-kill-")
    files = make_files(seed)
    expected = safety.expected_results(plumora, files)
    problems = []
    # In place; into an empty output folder; into one that holds the results
    # of an earlier run already, so that every file written replaces one.
    modes = ("in place", "to output", "over output")
    landed = dict.fromkeys(modes, 0)
    stale_after_kill = {"source": 0, "output": 0}
    started = time.time()
    try:
        def prepare(mode):
            tree = os.path.join(work, "Music")
            output = os.path.join(work, "Out") if mode != "in place" else None
            safety.write_tree(tree, files)
            if output:
                os.mkdir(output)
                if mode == "over output":
                    safety.write_tree(os.path.join(output, "Music"),
                                      {relative: result for relative, result in expected.items() if result is not None})
            arguments = [plumora] + (["--output", output] if output else ["--in-place"]) + [tree]
            return tree, output, arguments

        # Runs over so few files take tens of milliseconds and vary a lot, so
        # the shortest of three calibrates, and rounds go on until enough
        # kills have fallen inside a run (within a bound).
        def clear():
            for name in ("Music", "Out"):
                shutil.rmtree(os.path.join(work, name), ignore_errors=True)

        duration = {mode: safety.shortest_run(plumora, 3, lambda: prepare(mode)[2][1:], clear, problems, mode)
                    for mode in modes}

        round_number = 0
        while sum(landed.values()) < kills and round_number < kills * 4:
            mode = modes[round_number % len(modes)]
            round_number += 1
            tree, output, arguments = prepare(mode)
            pause = chance.uniform(0.0, duration[mode])
            if safety.kill_during(plumora, arguments[1:], lambda process: time.sleep(pause)):
                landed[mode] += 1

            label = "round %d (%s)" % (round_number, mode)
            output_tree = os.path.join(output, "Music") if output else None
            for problem in safety.losses(files, expected, tree, output_tree, allow_temporary=True):
                problems.append("%s, after the kill: %s" % (label, problem))
            stale_after_kill["source"] += len(safety.temporary_files(tree))
            if output:
                stale_after_kill["output"] += len(safety.temporary_files(output))

            # The second run finishes the job and clears what the kill left.
            code, out, err = safety.run(plumora, arguments[1:])
            counts = safety.summary_counts(out)
            if code != 0 or err or counts is None or counts[0]:
                problems.append("%s, second run: exit %d, %r, %r" % (label, code, out, err))
            for problem in safety.losses(files, expected, tree, output_tree):
                problems.append("%s, after the second run: %s" % (label, problem))
            now = safety.snapshot(tree)
            for relative, original in files.items():
                want = original if output or expected[relative] is None else expected[relative]
                if now.get(relative) != want:
                    problems.append("%s, after the second run, not finished: %s" % (label, relative))
            if output:
                written = safety.snapshot(output_tree)
                for relative, result in expected.items():
                    if result is not None and written.get(relative) != result:
                        problems.append("%s, after the second run, output missing: %s" % (label, relative))
            shutil.rmtree(tree)
            if output:
                shutil.rmtree(output)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    elapsed = time.time() - started
    total = sum(landed.values())
    for problem in problems[:40]:
        print("FAIL: " + problem)
    print("kills: %d, %d of them during a run (%s), in %.1f s; temporary files left by the kills: "
          "%d in source folders, %d in output folders"
          % (round_number, total, ", ".join("%s %d" % (mode, landed[mode]) for mode in modes), elapsed,
             stale_after_kill["source"], stale_after_kill["output"]))
    if problems:
        print("FAILED: %d problems" % len(problems))
        return 1
    if total < kills // 2:
        print("FAILED: too few kills fell inside a run to show anything")
        return 1
    print("OK: every kill survived with nothing lost, and every second run finished the job")
    return 0


if __name__ == "__main__":
    sys.exit(main())
