"""File systems on loop devices, for the end-to-end tests that need a real
one: an image file, a loop device over it, the file system made on the
device and mounted (by the kernel, or through FUSE), and all of it undone
again. Needs root.
"""

import os
import subprocess

SETUP_TIMEOUT = 60


def setup_run(command):
    """Runs a setup command quietly; a command that is not installed fails as
    one that ran and failed does."""
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=SETUP_TIMEOUT)
    except FileNotFoundError:
        return subprocess.CompletedProcess(command, 127, "", "%s is not installed" % command[0])


def failure(what, done):
    return "cannot %s: %s" % (what, (done.stderr or done.stdout).strip() or "exit %d" % done.returncode)


class LoopVolume:
    """A file system made on a loop device over the image base/name.img and
    mounted at base/name, until close()."""

    def __init__(self, base, name, size):
        self.name = name
        self.image = os.path.join(base, name + ".img")
        self.mount = os.path.join(base, name)
        self.size = size
        self.loop = None
        self.mounted = False
        self.mount_command = ["mount"]

    def set_up(self, make, mount=("mount",)):
        """Attaches a fresh image, makes the file system with the command make
        and mounts it with the command mount (the device, and the folder, added
        at their ends). Answers None, or the reason the first step that failed
        gives, with nothing left attached or mounted."""
        self.mount_command = list(mount)
        with open(self.image, "wb") as image:
            image.truncate(self.size)
        os.makedirs(self.mount, exist_ok=True)
        done = setup_run(["losetup", "--find", "--show", self.image])
        if done.returncode != 0:
            return failure("attach a loop device", done)
        self.loop = done.stdout.strip()
        done = setup_run(list(make) + [self.loop])
        problem = failure("make " + self.name, done) if done.returncode != 0 else self.remount()
        if problem:
            self.close()
        return problem

    def remount(self):
        """Mounts the file system (again, after unmount()); answers None or why
        it could not."""
        done = setup_run(self.mount_command + [self.loop, self.mount])
        self.mounted = done.returncode == 0
        return None if self.mounted else failure("mount " + self.name, done)

    def unmount(self):
        """Unmounts the file system, lazily when it is busy; answers whether it
        came off at once."""
        if not self.mounted:
            return True
        unmounted = setup_run(["umount", self.mount]).returncode == 0
        if not unmounted:
            setup_run(["umount", "-l", self.mount])
        self.mounted = False
        return unmounted

    def close(self):
        """Unmounts the file system and detaches its loop device."""
        self.unmount()
        if self.loop:
            setup_run(["losetup", "--detach", self.loop])
            self.loop = None
