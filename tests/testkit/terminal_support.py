"""What the end-to-end tests of the terminal program share: a temporary folder
per test, runs of `plumora` (captured, on a terminal, or held in the middle of
their job), snapshots of trees, the texts the program prints and where its
lock files live.

Part of the package testkit (tests/testkit), which the scripts find on
PYTHONPATH.
"""

import fcntl
import os
import pty
import re
import select
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unicodedata
import unittest

from testkit.mp3bytes import (LATIN1, OUT_OF_MEMORY, TEMPORARY_NAME, WRITE_FAILED, ape_items, ape_tag, audio_frames,  # noqa: E402,F401
                      frame23, id3v1, id3v2_tag, text23)
from testkit.safety_support import snapshot, write_tree  # noqa: E402,F401

PLUMORA = None  # set by take_program()

SOURCE_ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

CANCELLED = "Plumora: キャンセルしました\n"
USAGE_HINT = "Try 'plumora --help' for more information.\n"
ANSWER_PROMPT = "[はい(y) / いいえ(n) / キャンセル(c)] "
ASK_AGAIN = "Plumora: はい(y)、いいえ(n)、キャンセル(c) のどれかで答えてください\n"
DRY_RUN_NOTE = "Plumora: 試し実行です。何も書き込んでいません\n"


def take_program(usage):
    """Takes the path of the program from the command line (before the
    unittest options)."""
    global PLUMORA
    if len(sys.argv) < 2:
        sys.exit(usage)
    PLUMORA = os.path.abspath(sys.argv.pop(1))


def project_version():
    """The version that CMakeLists.txt gives the project."""
    with open(os.path.join(SOURCE_ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        match = re.search(r"project\(Plumora VERSION (\d+\.\d+\.\d+)", f.read())
    return match.group(1)


# --- Files and trees ----------------------------------------------------------------


# The tagged file of most tests and what it becomes: the ID3v2.3 tag keeps its
# title and artist frames, in slot order, without padding; the APE tag goes;
# the ID3v1 block is built from the kept text.
SONG_AUDIO = audio_frames(6, 3)
SONG = (id3v2_tag(3, [text23(b"TXXX", LATIN1, "\x00replaygain"), text23(b"TPE1", LATIN1, "Band"),
                      text23(b"TIT2", LATIN1, "Song A"), frame23(b"PRIV", b"owner\x00data")], padding=200) +
        SONG_AUDIO + ape_tag(ape_items([(b"Title", b"Song A")]), 1))
SONG_SLIMMED = (id3v2_tag(3, [text23(b"TIT2", LATIN1, "Song A"), text23(b"TPE1", LATIN1, "Band")]) + SONG_AUDIO +
                id3v1(title=b"Song A", artist=b"Band"))


def identities(root):
    """Every file below root as relative path -> (inode, size, modification and
    change time): what a write, even of the same bytes, changes."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            status = os.lstat(os.path.join(folder, name))
            found[os.path.relpath(os.path.join(folder, name), root)] = (
                status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns)
    return found


def temporary_files(root):
    return sorted(os.path.join(folder, name) for folder, _, names in os.walk(root)
                  for name in names if TEMPORARY_NAME.match(name))


# --- The texts of a run ---------------------------------------------------------------


def summary_line(rewritten, mp3, total, cancelled=False):
    return ("中止しました\n\n" if cancelled else "") + f"処理ファイル {rewritten} / MP3ファイル {mp3} / 総ファイル {total}\u3000\n"


# The reasons a file is left alone, in the order the line under the summary
# names them: (key, as counted there, as a file's line says it).
REASONS = [
    ("v24", "ID3v2.4", "ID3v2.4 のタグ"),
    ("other", "他の版のタグ", "他の版の ID3v2 タグ"),
    ("untagged", "タグなし", "タグなし"),
    ("slim", "変更点なし", "変更点なし"),
    ("unreadable", "開けない・使用中", "開けない、または他のプログラムが使用中"),
    ("read-only", "読み取り専用", "読み取り専用"),
    ("folder", "書き込めないフォルダ", "フォルダに書き込めない"),
    ("changed", "実行中に変更", "実行中に他のプログラムが変更した"),
    ("not mpeg", "MPEG でない", "MPEG ファイルではない"),
    ("not a file", "通常のファイルでない", "通常のファイルではない"),
]
REASON_OF_FILE = {key: for_file for key, _, for_file in REASONS}


def grouped(number):
    return f"{number:,}"


def detail_line(left=None, identical=0, failed=0, unlisted=0, not_in_output=0, copied=0, saved=0, hint=True,
                named_not_mp3=0):
    """The line under the summary for these counts; left: reason key -> count."""
    left = left or {}
    named = [f"{counted} {left[key]}" + ("（--v24 で処理できます）" if key == "v24" and hint else "")
             for key, counted, _ in REASONS if left.get(key)]
    groups = ["そのまま " + ("、".join(named) if named else "なし")]
    if named_not_mp3:
        groups.append(f"MP3 でない指定ファイル {named_not_mp3}（名前が .mp3 で終わらない）")
    if identical:
        groups.append(f"書き込み不要（既にスリム） {identical}")
    groups.append(f"失敗 {failed}")
    if unlisted:
        groups.append(f"読めなかったフォルダ {unlisted}")
    if not_in_output:
        groups.append(f"出力先に書かなかったファイル {not_in_output}（--copy-others ですべてコピー）")
    if copied:
        groups.append(f"そのままコピー {copied}")
    groups.append(("削減 " if saved >= 0 else "増加 ") + grouped(abs(saved)) + " バイト")
    return "内訳: " + " / ".join(groups) + "\n"


def failure_line(destination, reason=None, source=None, what="書き込みに失敗しました"):
    """The message of a file that failed, on one line: the file that could not
    be written (or the file read, for a read or memory failure), its source
    where that is another file, and the system's reason."""
    line = f"Plumora: {destination}: {what}"
    if source is not None and source != destination:
        line += f"（元: {source}）"
    if reason:
        line += f": {reason}"
    return line + "\n"


READ_FAILED_WORDS = "読み込みに失敗しました"
OUT_OF_MEMORY_WORDS = "メモリ不足です"


def rewritten_line(path, before, after):
    """The start of the line of a rewritten file (the dropped frames may follow)."""
    return f"{path}: 書き換え {before} → {after} バイト"


def left_alone_line(path, reason):
    return f"{path}: そのまま（{REASON_OF_FILE[reason]}）\n"


def identical_line(path):
    return f"{path}: 書き込み不要（既にスリム）\n"


# --- Lock files ---------------------------------------------------------------------------


def own_folder(path):
    """path when it is, or is made, a folder only the running user can
    write: not a link, the user's, 0700; else None (the program passes over
    such a folder)."""
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    except OSError:
        return None
    status = os.lstat(path)
    if not stat.S_ISDIR(status.st_mode) or status.st_uid != os.geteuid() or status.st_mode & 0o077:
        return None
    if status.st_mode & 0o700 != 0o700:
        os.chmod(path, 0o700)
    return path


def lock_folder():
    """The folder of the running user's lock files, made as the program makes
    it: root's /run/plumora, else plumora-UID in the first shared lock folder
    where that name is the user's own."""
    if os.geteuid() == 0 and own_folder("/run/plumora"):
        return "/run/plumora"
    for parent in ("/run/lock", "/var/lock", "/tmp"):
        folder = own_folder(os.path.join(parent, f"plumora-{os.geteuid()}"))
        if folder:
            return folder
    raise AssertionError("no lock folder of this user's to be had")


def lock_path(target):
    """The lock file of a run on target."""
    status = os.stat(target)
    return os.path.join(lock_folder(), f"plumora-{status.st_dev}-{status.st_ino}.lock")


def held_by_message(target, pid):
    return f"Plumora: 別の Plumora (プロセス {pid}) が {target} を処理中です\n"


# --- Runs -------------------------------------------------------------------------------


class PlumoraTestCase(unittest.TestCase):
    """A temporary folder per test; runs of the program in it."""

    def setUp(self):
        self._temporary = tempfile.TemporaryDirectory(prefix="plumora-e2e-")
        self.root = os.path.realpath(self._temporary.name)
        self.env = dict(os.environ, LC_ALL="C.UTF-8", HOME=self.root)
        self.env.pop("ASAN_OPTIONS", None)

    def tearDown(self):
        for folder, dirs, _ in os.walk(self.root):
            for name in dirs:
                os.chmod(os.path.join(folder, name), 0o755)
        self._temporary.cleanup()

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def run_plumora(self, *args, stdin="", timeout=60, env=None, preexec=None):
        """Runs the program to its end; answers (exit code, stdout, stderr)."""
        process = subprocess.run([PLUMORA, *args], input=stdin.encode("utf-8"), capture_output=True,
                                 env=env or self.env, cwd=self.root, timeout=timeout, preexec_fn=preexec)
        return process.returncode, process.stdout.decode("utf-8"), process.stderr.decode("utf-8")

    def start_plumora(self, *args, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
        return subprocess.Popen([PLUMORA, *args], stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                env=self.env, cwd=self.root)

    def assertNoTemporaryFiles(self, root):
        self.assertEqual(temporary_files(root), [])


def finish(process, timeout=60):
    """Waits for a started run; answers (stdout, stderr) as text."""
    try:
        out, err = process.communicate(timeout=timeout)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return (out or b"").decode("utf-8"), (err or b"").decode("utf-8")


def wait_for_first_write(process, folders, timeout=20):
    """Waits until one of the folders changes, as it does when a result file is
    created in it: the job is then inside a file. Answers whether it did."""
    before = [os.stat(folder).st_mtime_ns for folder in folders]
    deadline = time.monotonic() + timeout
    while process.poll() is None and time.monotonic() < deadline:
        if [os.stat(folder).st_mtime_ns for folder in folders] != before:
            return True
        time.sleep(0.001)
    return False


def run_on_terminal(arguments, env, cwd, columns=80, timeout=30):
    """Runs the program with standard error on a terminal of the given width;
    answers (exit code, standard output, what the terminal received)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    process = subprocess.Popen([PLUMORA, *arguments], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=slave, env=env, cwd=cwd)
    os.close(slave)
    shown = b""
    try:
        while True:
            ready, _, _ = select.select([master], [], [], timeout)
            if not ready:
                break
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's other end is closed
                break
            if not chunk:
                break
            shown += chunk
        out, _ = process.communicate(timeout=timeout)
    finally:
        os.close(master)
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode, out.decode("utf-8"), shown.decode("utf-8")


def terminal_widths(lines, locale_name="C.UTF-8"):
    """The columns the C library's wcswidth gives each line in a UTF-8 locale,
    as terminals count them (-1 for a line with a character it cannot show)."""
    script = ("import ctypes, locale, sys\n"
              "locale.setlocale(locale.LC_ALL, sys.argv[1])\n"
              "libc = ctypes.CDLL(None)\n"
              "libc.wcswidth.restype = ctypes.c_int\n"
              "for line in sys.stdin.read().split('\\n'):\n"
              "    print(libc.wcswidth(ctypes.c_wchar_p(line), len(line)))\n")
    done = subprocess.run([sys.executable, "-c", script, locale_name], input="\n".join(lines), capture_output=True,
                          text=True, check=True)
    return [int(width) for width in done.stdout.split()]


def columns_of(text):
    """The columns a terminal gives text: wide and full-width characters two,
    combining marks none."""
    width = 0
    for character in text:
        if unicodedata.combining(character):
            continue
        width += 2 if unicodedata.east_asian_width(character) in ("W", "F") else 1
    return width


def held_in_the_middle(process, folders):
    """Stops a run once it is inside its job; answers whether it got there."""
    if not wait_for_first_write(process, folders):
        return False
    process.send_signal(signal.SIGSTOP)
    return True
