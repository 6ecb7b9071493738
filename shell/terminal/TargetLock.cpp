#include "shell/terminal/TargetLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Platform.h"
#include "platform/posix/Io.h"

// How often a lock is taken again after its file was removed by the holder
// between our open and our lock.
static const int LockTries = 8;

int OpenOwnFolder(const std::string& Path)
{
    // mkdir never follows a link of that name; the umask can only narrow 0700.
    if (mkdir(Path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    int Folder = open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (Folder < 0) return -1;
    struct stat Status;
    if (fstat(Folder, &Status) != 0 || !S_ISDIR(Status.st_mode) || Status.st_uid != geteuid() ||
        (Status.st_mode & 077) != 0)
    {
        close(Folder);
        errno = EPERM;
        return -1;
    }
    // Narrowed by the umask: the owner must be able to make files in it.
    if ((Status.st_mode & 0700) != 0700 && fchmod(Folder, 0700) != 0)
    {
        close(Folder);
        return -1;
    }
    return Folder;
}

int OpenLockFolder()
{
    const unsigned long long User = (unsigned long long)geteuid();
    // Only root can make a folder in /run: no other user can have taken
    // root's name there first. The others' folders are in shared folders,
    // where a name taken by another user is passed over.
    if (User == 0)
    {
        int Folder = OpenOwnFolder("/run/plumora");
        if (Folder >= 0 || IsOutOfResources(errno)) return Folder;
    }
    static const char* const Shared[] = {"/run/lock", "/var/lock", "/tmp"};
    for (const char* Parent : Shared)
    {
        int Folder = OpenOwnFolder(std::string(Parent) + "/plumora-" + std::to_string(User));
        if (Folder >= 0 || IsOutOfResources(errno)) return Folder;
    }
    return -1;
}

// Fills *Name with the name of the lock file of Target; answers 0 when Target
// cannot be looked at.
static int LockNameOf(const std::u16string& Target, std::string* Name)
{
    struct stat Status;
    if (stat(PathToUtf8(Target).c_str(), &Status) != 0) return 0;
    *Name = "plumora-" + std::to_string((unsigned long long)Status.st_dev) + "-" +
            std::to_string((unsigned long long)Status.st_ino) + ".lock";
    return 1;
}

// Answers 1 when the file open as Descriptor is a lock file this user may
// trust: a regular file of the running user's.
static int IsOwnLockFile(int Descriptor)
{
    struct stat Status;
    return fstat(Descriptor, &Status) == 0 && S_ISREG(Status.st_mode) && Status.st_uid == geteuid();
}

// Opens the lock file Name in Folder for writing, creating it when it is
// not there; answers its descriptor, or -1 with errno set. The file is
// nothing but its name and its lock: it is never written.
static int OpenLockFile(int Folder, const std::string& Name)
{
    int Descriptor = openat(Folder, Name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (Descriptor < 0 || IsOwnLockFile(Descriptor)) return Descriptor;
    close(Descriptor);
    errno = EPERM;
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

// Answers 1 when the descriptor and the name Name in Folder are one file.
static int IsStillNamed(int Descriptor, int Folder, const std::string& Name)
{
    struct stat Opened, Named;
    return fstat(Descriptor, &Opened) == 0 && fstatat(Folder, Name.c_str(), &Named, AT_SYMLINK_NOFOLLOW) == 0 &&
           Opened.st_dev == Named.st_dev && Opened.st_ino == Named.st_ino;
}

int FindTargetLockHolder(const std::u16string& Target, long* Holder)
{
    std::string Name;
    if (!LockNameOf(Target, &Name)) return 0;
    int Folder = OpenLockFolder();
    if (Folder < 0) return 0;
    int Descriptor = openat(Folder, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    close(Folder);
    if (Descriptor < 0) return 0;
    int Held = IsOwnLockFile(Descriptor) && QueryHolder(Descriptor, Holder);
    close(Descriptor);
    return Held;
}

// Takes the lock of the file Name in the lock folder Folder; as TakeTargetLock.
static int TakeLockIn(int Folder, const std::string& Name, int* Taken, long* Holder)
{
    for (int Try = 0; Try < LockTries; Try++)
    {
        int Descriptor = OpenLockFile(Folder, Name);
        if (Descriptor < 0) return IsOutOfResources(errno) ? LockNoResources : LockNotPossible;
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
        if (IsStillNamed(Descriptor, Folder, Name))
        {
            *Taken = Descriptor;
            return LockTaken;
        }
        close(Descriptor);
    }
    return LockNotPossible;
}

int TakeTargetLock(const std::u16string& Target, TargetLock* Lock, long* Holder)
{
    Lock->Descriptor = -1;
    Lock->Folder = -1;
    if (!LockNameOf(Target, &Lock->Name)) return LockNotPossible;
    int Folder = OpenLockFolder();
    if (Folder < 0) return IsOutOfResources(errno) ? LockNoResources : LockNotPossible;
    int State = TakeLockIn(Folder, Lock->Name, &Lock->Descriptor, Holder);
    if (State == LockTaken)
        Lock->Folder = Folder;
    else
        close(Folder);
    return State;
}

void ReleaseTargetLock(TargetLock* Lock)
{
    if (Lock->Descriptor < 0) return;
    if (IsStillNamed(Lock->Descriptor, Lock->Folder, Lock->Name)) unlinkat(Lock->Folder, Lock->Name.c_str(), 0);
    close(Lock->Descriptor);  // lets the record lock go
    close(Lock->Folder);
    Lock->Descriptor = -1;
    Lock->Folder = -1;
}
