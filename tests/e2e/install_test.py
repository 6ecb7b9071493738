#!/usr/bin/env python3
"""End-to-end tests of what `cmake --install` and `cpack` make of a native
build: the program (stripped), its manual pages (English and Japanese,
compressed), its copyright file and changelog and its bash and zsh
completions in their places, manual pages that say what --help says and that
man renders without a warning, completions that complete, and a .deb and a
.tar.gz that hold them, the .deb as lintian would have it.

Usage: install_test.py BUILD-FOLDER [unittest options]
"""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import textwrap
import unittest

from testkit.terminal_support import columns_of, project_version  # noqa: E402

BUILD = None  # set from the command line

ZSH = shutil.which("zsh")
GROFF = shutil.which("groff")
DPKG_DEB = shutil.which("dpkg-deb")
LINTIAN = shutil.which("lintian")
MAN = shutil.which("man")
READELF = shutil.which("readelf")

# Where each file lands below the prefix; the zsh folder depends on the prefix.
INSTALLED = {
    "program": os.path.join("bin", "plumora"),
    "manual": os.path.join("share", "man", "man1", "plumora.1.gz"),
    "japanese manual": os.path.join("share", "man", "ja", "man1", "plumora.1.gz"),
    "bash": os.path.join("share", "bash-completion", "completions", "plumora"),
    "copyright": os.path.join("share", "doc", "plumora", "copyright"),
    "changelog": os.path.join("share", "doc", "plumora", "changelog.gz"),
}


def zsh_folder(prefix):
    """zsh's own folder for what is installed by hand, or, for the system's
    own prefix, where the system's zsh looks for what packages bring."""
    return "vendor-completions" if prefix == "/usr" else "site-functions"


def help_options():
    """The long options that --help names."""
    program = os.path.join(BUILD, "plumora")
    shown = subprocess.run([program, "--help"], capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"),
                           check=True).stdout
    return sorted(set(re.findall(r"^\s+(?:-\w, )?(--[\w-]+)", shown, re.MULTILINE)) - {"--"})


class InstallTestCase(unittest.TestCase):
    def setUp(self):
        self._temporary = tempfile.TemporaryDirectory(prefix="plumora-install-")
        self.root = self._temporary.name

    def tearDown(self):
        self._temporary.cleanup()

    def install(self, prefix):
        done = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)


class InstallTest(InstallTestCase):
    def test_every_file_in_its_place(self):
        for prefix_name in ("local", "opt"):
            with self.subTest(prefix=prefix_name):
                prefix = os.path.join(self.root, prefix_name)
                self.install(prefix)
                installed = {os.path.relpath(os.path.join(folder, name), prefix)
                             for folder, _, names in os.walk(prefix) for name in names}
                expected = set(INSTALLED.values()) | {os.path.join("share", "zsh", zsh_folder(prefix), "_plumora")}
                self.assertEqual(installed, expected)
                program = os.path.join(prefix, INSTALLED["program"])
                self.assertTrue(os.access(program, os.X_OK))
                shown = subprocess.run([program, "--version"], capture_output=True, text=True)
                self.assertEqual(shown.stdout, f"plumora {project_version()}\n")
                if READELF:
                    sections = subprocess.run([READELF, "-S", "-W", program], capture_output=True, text=True,
                                              check=True).stdout
                    self.assertNotIn(".debug_info", sections)
                    self.assertNotIn(".symtab", sections)

    def test_changelog_and_copyright(self):
        self.install(self.root)
        with gzip.open(os.path.join(self.root, INSTALLED["changelog"]), "rt", encoding="utf-8") as f:
            first = f.readline()
        self.assertEqual(first, f"plumora ({project_version()}) unstable; urgency=medium\n")
        with open(os.path.join(self.root, INSTALLED["copyright"]), encoding="utf-8") as f:
            copyright = f.read()
        self.assertTrue(copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/"))
        self.assertRegex(copyright, r"\nFiles: \*\nCopyright: \d{4} ")

    def test_manual_pages_say_what_help_says(self):
        self.install(self.root)
        sections = {
            "manual": ("SYNOPSIS", "DESCRIPTION", "WHAT THE REWRITE KEEPS AND DROPS", "OPTIONS", "EXIT STATUS",
                       "FILES", "EXAMPLES"),
            "japanese manual": ("書式", "説明", "書き換えで残すものと削除するもの", "オプション", "終了ステータス",
                                "ファイル", "例"),
        }
        for manual, titles in sections.items():
            with self.subTest(manual):
                with gzip.open(os.path.join(self.root, INSTALLED[manual]), "rt", encoding="utf-8") as f:
                    page = f.read()
                self.assertIn(f'"Plumora {project_version()}"', page.splitlines()[0])
                plain = page.replace("\\-", "-")
                for option in help_options() + ["-n", "-v", "-q", "-h", "-V"]:
                    self.assertRegex(plain, r"\.(TP|B|BR|BI)[^\n]*" + re.escape(option) + r"\b", option)
                for section in titles:
                    self.assertIn(".SH " + section + "\n", page)
                exit_status = page.split(".SH " + titles[4] + "\n")[1].split(".SH ")[0]
                for status in (".B 0\n", ".B 1\n", ".B 2\n", ".B 3\n", ".B 4\n", ".BI 128+ N\n"):
                    self.assertIn(status, exit_status)
                self.assertIn("/run/plumora/plumora", plain)
                if GROFF:
                    rendered = subprocess.run([GROFF, "-man", "-Tutf8", "-K", "utf8", "-ww", "-z"], input=page,
                                              capture_output=True, text=True)
                    self.assertEqual((rendered.returncode, rendered.stderr), (0, ""))

    @unittest.skipIf(MAN is None, "man is not installed: the pages are not rendered")
    def test_man_renders_each_page_without_a_warning(self):
        """man as a user runs it, in each language, at 80 columns: no warning
        of troff (a line it cannot break is one), no line wider than that."""
        self.install(self.root)
        manuals = os.path.join(self.root, "share", "man")
        for name, language, locale in (("English", "en", "C.UTF-8"), ("Japanese", "ja", "ja_JP.UTF-8")):
            with self.subTest(name):
                env = dict(os.environ, LC_ALL=locale, MANPATH=manuals, MANWIDTH="80", MAN_KEEP_FORMATTING="",
                           MANPAGER="cat", PAGER="cat")
                shown = subprocess.run([MAN, "-L", language, "plumora"], capture_output=True, text=True, env=env)
                self.assertEqual((shown.returncode, shown.stderr), (0, ""))
                self.assertIn("--dry-run", shown.stdout.replace("\u2010", "-"))
                if language == "ja":
                    self.assertIn("終了ステータス", shown.stdout)
                for line in re.sub(r".\x08", "", shown.stdout).splitlines():
                    self.assertLessEqual(columns_of(line), 80, line)


class CompletionTest(InstallTestCase):
    def setUp(self):
        super().setUp()
        self.install(os.path.join(self.root, "prefix"))
        self.tree = os.path.join(self.root, "tree")
        for relative in ("Music/Album/a.mp3", "Music/Album/B.MP3", "Music/Album/cover.jpg", "Music/notes.txt"):
            os.makedirs(os.path.dirname(os.path.join(self.tree, relative)), exist_ok=True)
            open(os.path.join(self.tree, relative), "wb").close()
        os.makedirs(os.path.join(self.tree, "Music", "Album", "CD1"))

    def bash_candidates(self, *words):
        script = os.path.join(self.root, "prefix", INSTALLED["bash"])
        quoted = " ".join("'%s'" % word for word in words)
        command = f'source "$0"; COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}; _plumora; printf "%s\\n" "${{COMPREPLY[@]}}"'
        done = subprocess.run(["bash", "-c", command, script], capture_output=True, text=True, cwd=self.tree)
        self.assertEqual(done.stderr, "")
        return [line for line in done.stdout.splitlines() if line]

    def test_bash(self):
        cases = [
            # name, words up to the cursor, candidates
            ("long options", ["plumora", "--ou"], ["--output="]),
            ("all long options", ["plumora", "--"], None),
            ("output folder after =", ["plumora", "--output", "=", "Mu"], ["Music"]),
            ("output folder as the next word", ["plumora", "--output", "Music/"], ["Music/Album"]),
            ("code pages", ["plumora", "--codepage", "=", "EUC"], ["EUC-JP"]),
            ("targets: folders and MP3 files", ["plumora", "--in-place", "Music/Album/"],
             ["Music/Album/B.MP3", "Music/Album/CD1", "Music/Album/a.mp3"]),
            ("after --, no options", ["plumora", "--", "--ou"], []),
        ]
        for name, words, expected in cases:
            with self.subTest(name):
                candidates = self.bash_candidates(*words)
                if expected is None:
                    self.assertEqual(sorted(set(candidates) - {"--"}),
                                     sorted(option + ("=" if option in ("--output", "--codepage") else "")
                                            for option in help_options()))
                else:
                    self.assertEqual(sorted(candidates), expected)

    @unittest.skipIf(ZSH is None, "zsh is not installed")
    def test_zsh(self):
        folder = os.path.join(self.root, "prefix", "share", "zsh", "site-functions")
        capture = os.path.join(self.root, "capture.zsh")
        output = os.path.join(self.root, "offered.txt")
        with open(capture, "w") as f:
            # A completion offered is seen where zsh adds it (compadd), in an
            # interactive zsh on a pseudo-terminal.
            f.write(textwrap.dedent(f"""\
                zmodload zsh/zpty
                zpty z zsh -f -i
                zpty -w z "PROMPT=''; fpath=({folder} \\$fpath); autoload -Uz compinit; compinit -u -D"
                zpty -w z 'compadd () {{ builtin compadd -O hits "$@"; print -rl -- $hits >> {output}; builtin compadd "$@" }}'
                zpty -w z "cd {self.tree}"
                zpty -w -n z "$1"$'\\t'
                # A loaded machine may take seconds to load the completion:
                # wait for the first word offered, then for the rest of them.
                for i in {{1..200}}; do [[ -s {output} ]] && break; sleep 0.1; done
                sleep 0.5
                zpty -d z
                """))
        cases = [
            # name, command line up to the cursor, offered, not offered
            ("long options", "plumora --ou", ["--output"], ["--in-place"]),
            ("every option", "plumora -", ["--in-place", "--copy-others", "--dry-run", "--keep-times", "--v24",
                                           "--codepage", "--version"], []),
            ("code pages", "plumora --codepage=EU", ["EUC-JP"], ["CP932"]),
            ("targets: folders and MP3 files", "plumora Music/Album/", ["a.mp3", "B.MP3", "CD1"], ["cover.jpg"]),
        ]
        for name, line, offered, not_offered in cases:
            with self.subTest(name):
                if os.path.exists(output):
                    os.unlink(output)
                subprocess.run([ZSH, "-f", capture, line], capture_output=True, timeout=30)
                with open(output) as f:
                    words = set(f.read().split())
                for word in offered:
                    self.assertIn(word, words)
                for word in not_offered:
                    self.assertNotIn(word, words)


class PackageTest(InstallTestCase):
    def test_deb_and_tar_gz(self):
        done = subprocess.run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", self.root],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        version = project_version()
        made = sorted(name for name in os.listdir(self.root) if not name.startswith("_"))
        archive = f"plumora-{version}-Linux.tar.gz"
        debs = [name for name in made if re.fullmatch(f"plumora_{re.escape(version)}_[a-z0-9]+\\.deb", name)]
        self.assertEqual(made, sorted([archive] + debs))
        self.assertEqual(len(debs), 1, made)
        with tarfile.open(os.path.join(self.root, archive)) as packed:
            files = {name.split("/", 1)[1] for name in packed.getnames() if packed.getmember(name).isfile()}
        self.assertEqual(files, set(INSTALLED.values()) | {"share/zsh/site-functions/_plumora"})
        if not DPKG_DEB:
            self.skipTest("dpkg-deb is not installed: the .deb is not looked into")
        deb = os.path.join(self.root, debs[0])
        listing = subprocess.run([DPKG_DEB, "-c", deb], capture_output=True, text=True, check=True).stdout
        files = {line.split()[-1] for line in listing.splitlines() if line.startswith("-")}
        self.assertEqual(files, {"./usr/" + path for path in INSTALLED.values()} |
                         {"./usr/share/zsh/vendor-completions/_plumora"})
        fields = subprocess.run([DPKG_DEB, "-f", deb, "Package", "Version", "Depends"], capture_output=True,
                                text=True, check=True).stdout
        self.assertIn("Package: plumora\n", fields)
        self.assertIn(f"Version: {version}\n", fields)
        self.assertRegex(fields, r"Depends: .*libc6")
        if not LINTIAN:
            self.skipTest("lintian is not installed: the .deb is not checked")
        # lintian says it runs as root on a line of its own; every other line is a tag.
        checked = subprocess.run([LINTIAN, deb], capture_output=True, text=True)
        tags = [line for line in (checked.stdout + checked.stderr).splitlines()
                if line and "running with root privileges" not in line]
        self.assertEqual((checked.returncode, tags), (0, []))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: install_test.py BUILD-FOLDER [unittest options]")
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
