#!/usr/bin/env python3
"""Paths longer than the system takes in one call (PATH_MAX): a tree whose
deepest files lie more than three times PATH_MAX below its root, with 30
files at every depth, in place and into an output folder. Every file is
met, counted and rewritten, and each output file lies at its mirrored path.
The tree is made and read through folder descriptors, as no path call can
reach it.

Usage: long_path_test.py PATH-TO-PLUMORA
"""

import os
import shutil
import sys

from testkit import safety_support as safety  # noqa: E402

LEVELS = 60
FILES = 30
COMPONENT = "f" * 240
PATH_MAX = os.pathconf("/", "PC_PATH_MAX")


def open_folder(root, relative):
    """A descriptor of the folder root/relative, opened component by component."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for name in filter(None, relative.split("/")):
        next_fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = next_fd
    return fd


def write_at(root, relative, content):
    folder, name = os.path.split(relative)
    fd = open_folder(root, folder)
    try:
        out = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=fd)
        os.write(out, content)
        os.close(out)
    finally:
        os.close(fd)


def read_at(root, relative):
    folder, name = os.path.split(relative)
    try:
        fd = open_folder(root, folder)
    except FileNotFoundError:
        return None
    try:
        source = os.open(name, os.O_RDONLY, dir_fd=fd)
    except FileNotFoundError:
        return None
    finally:
        os.close(fd)
    data = b""
    while True:
        chunk = os.read(source, 1 << 20)
        if not chunk:
            break
        data += chunk
    os.close(source)
    return data


def make_tree(root):
    """The deep tree below root; answers relative path -> bytes of its files."""
    os.mkdir(root)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    relative, files = "", {}
    for level in range(LEVELS):
        os.mkdir(COMPONENT, dir_fd=fd)
        next_fd = os.open(COMPONENT, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = next_fd
        relative += COMPONENT + "/"
        if level % (LEVELS // FILES) == LEVELS // FILES - 1:
            kind = ("tagged", "messy", "grows")[len(files) % 3]
            files[relative + "%02d.mp3" % len(files)] = safety.song(kind, len(files), 3000)
    os.close(fd)
    for path, content in files.items():
        write_at(root, path, content)
    return files


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    plumora = os.path.abspath(sys.argv[1])
    work = safety.work_folder("plumora-long-")
    problems = []
    try:
        tree, output = os.path.join(work, "Music"), os.path.join(work, "Out")
        files = make_tree(tree)
        deepest = max(len(os.path.join(tree, path).encode()) for path in files)
        beyond = sum(1 for path in files if len(os.path.join(tree, path).encode()) >= PATH_MAX)
        results = safety.expected_results(plumora, {"%02d.mp3" % number: content
                                                    for number, content in enumerate(files.values())})
        expected = {path: results["%02d.mp3" % number] for number, path in enumerate(files)}
        for in_place in (True, False):
            label = "in place" if in_place else "to output"
            shutil.rmtree(tree)
            make_tree(tree)
            shutil.rmtree(output, ignore_errors=True)
            os.mkdir(output)
            arguments = ["--in-place"] if in_place else ["--output", output]
            code, out, err = safety.run(plumora, arguments + [tree])
            counts = safety.summary_counts(out)
            if err or counts is None or counts[0]:
                problems.append("%s: exit %d, %r, %r" % (label, code, out, err))
            elif counts[1:] != (FILES, FILES, FILES):
                problems.append("%s: the summary counts %r, not all %d files" % (label, counts[1:], FILES))
            root = tree if in_place else os.path.join(output, "Music")
            for path, result in expected.items():
                if read_at(root, path) != result:
                    problems.append("%s: not rewritten: %d bytes deep" % (label, len(os.path.join(root, path).encode())))
            print("%s: %s" % (label, out.strip().replace("\n", " ")))
        print("%d files, %d of them at paths of PATH_MAX (%d bytes) or more, the deepest %d bytes"
              % (FILES, beyond, PATH_MAX, deepest))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return safety.verdict(problems, "every file reached, whatever the length of its path", shown=20)


if __name__ == "__main__":
    sys.exit(main())
