#include "shell/terminal/TargetLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Platform.h"

// How often a lock is taken again after its file was removed by the holder
// between our open and our lock.
static const int LockTries = 8;

std::string LockFolder()
{
    static const char* const Candidates[] = {"/run/lock", "/var/lock", "/tmp"};
    for (const char* Folder : Candidates)
    {
        struct stat Status;
        if (stat(Folder, &Status) == 0 && S_ISDIR(Status.st_mode) && access(Folder, W_OK | X_OK) == 0) return Folder;
    }
    return "/tmp";
}

// Fills *Path with the lock file of Target; answers 0 when Target cannot be
// looked at.
static int LockPathOf(const std::u16string& Target, std::string* Path)
{
    struct stat Status;
    if (stat(PathToUtf8(Target).c_str(), &Status) != 0) return 0;
    *Path = LockFolder() + "/plumora-" + std::to_string((unsigned long long)Status.st_dev) + "-" +
            std::to_string((unsigned long long)Status.st_ino) + ".lock";
    return 1;
}

static int IsOutOfResources(int Error) { return Error == EMFILE || Error == ENFILE || Error == ENOMEM; }

// Opens the lock file at Path for writing, creating it when it is not there;
// answers its descriptor, or -1 with errno set. The file is nothing but its
// name and its lock: it is never written, so a file planted under that name
// comes to no harm. Every user may open it (the lock folder is shared).
static int OpenLockFile(const std::string& Path)
{
    const int Flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    for (int Try = 0; Try < 2; Try++)
    {
        int Descriptor = open(Path.c_str(), Flags);
        if (Descriptor >= 0 || errno != ENOENT) return Descriptor;
        Descriptor = open(Path.c_str(), Flags | O_CREAT | O_EXCL, 0666);
        if (Descriptor >= 0)
        {
            fchmod(Descriptor, 0666);  // past the umask
            return Descriptor;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Answers 1 with *Holder set when a process other than this one holds a
// lock on the file open as Descriptor.
static int QueryHolder(int Descriptor, long* Holder)
{
    struct flock Region = {};
    Region.l_type = F_WRLCK;
    Region.l_whence = SEEK_SET;
    if (fcntl(Descriptor, F_GETLK, &Region) != 0 || Region.l_type == F_UNLCK) return 0;
    *Holder = (long)Region.l_pid;
    return 1;
}

// Answers 1 when the descriptor and the path are one regular file.
static int IsStillNamed(int Descriptor, const std::string& Path)
{
    struct stat Opened, Named;
    return fstat(Descriptor, &Opened) == 0 && S_ISREG(Opened.st_mode) && stat(Path.c_str(), &Named) == 0 &&
           Opened.st_dev == Named.st_dev && Opened.st_ino == Named.st_ino;
}

int FindTargetLockHolder(const std::u16string& Target, long* Holder)
{
    std::string Path;
    if (!LockPathOf(Target, &Path)) return 0;
    int Descriptor = open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (Descriptor < 0) return 0;
    struct stat Status;
    int Held = fstat(Descriptor, &Status) == 0 && S_ISREG(Status.st_mode) && QueryHolder(Descriptor, Holder);
    close(Descriptor);
    return Held;
}

int TakeTargetLock(const std::u16string& Target, TargetLock* Lock, long* Holder)
{
    Lock->Descriptor = -1;
    if (!LockPathOf(Target, &Lock->Path)) return LockNotPossible;
    for (int Try = 0; Try < LockTries; Try++)
    {
        int Descriptor = OpenLockFile(Lock->Path);
        if (Descriptor < 0)
        {
            if (IsOutOfResources(errno)) return LockNoResources;
            // A file of another user's that this one may not write: it can
            // still tell whether its lock is held.
            return FindTargetLockHolder(Target, Holder) ? LockHeld : LockNotPossible;
        }
        struct flock Region = {};
        Region.l_type = F_WRLCK;
        Region.l_whence = SEEK_SET;
        if (fcntl(Descriptor, F_SETLK, &Region) != 0)
        {
            int Error = errno;
            int Held = (Error == EACCES || Error == EAGAIN) && QueryHolder(Descriptor, Holder);
            close(Descriptor);
            if (Held) return LockHeld;
            if (Error == EACCES || Error == EAGAIN) continue;  // let go between the two calls
            return IsOutOfResources(Error) ? LockNoResources : LockNotPossible;
        }
        // A holder removes the file before it lets go: a lock on a file that
        // no longer has the name is no lock.
        if (IsStillNamed(Descriptor, Lock->Path))
        {
            Lock->Descriptor = Descriptor;
            return LockTaken;
        }
        close(Descriptor);
    }
    return LockNotPossible;
}

void ReleaseTargetLock(TargetLock* Lock)
{
    if (Lock->Descriptor < 0) return;
    if (IsStillNamed(Lock->Descriptor, Lock->Path)) unlink(Lock->Path.c_str());
    close(Lock->Descriptor);  // lets the record lock go
    Lock->Descriptor = -1;
}
