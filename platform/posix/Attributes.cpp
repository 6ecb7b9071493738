// Times, permission bits, owners and extended attributes: what an open file
// tells of itself, whether it is still what it was, and how a new file that
// takes its place is given all of it.
#include "platform/posix/Attributes.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/FaultPlan.h"
#include "platform/posix/Calls.h"
#include "platform/posix/Io.h"

// --- Times -------------------------------------------------------------------

int64_t Nanoseconds(const struct timespec& Time) { return (int64_t)Time.tv_sec * 1000000000 + Time.tv_nsec; }

static struct timespec TimeOf(int64_t Nanoseconds)
{
    struct timespec Time;
    Time.tv_sec = (time_t)(Nanoseconds / 1000000000);
    Time.tv_nsec = (long)(Nanoseconds % 1000000000);
    if (Time.tv_nsec < 0)
    {
        Time.tv_sec--;
        Time.tv_nsec += 1000000000;
    }
    return Time;
}

void DescribeOpenFile(PlatformFile* File, const struct stat& Status)
{
    File->Size = (uint64_t)Status.st_size;
    File->Modified = Nanoseconds(ModifiedTimeOf(Status));
    File->Changed = Nanoseconds(ChangedTimeOf(Status));
    File->Accessed = Nanoseconds(AccessedTimeOf(Status));
    File->Mode = (uint32_t)Status.st_mode & 07777;
    File->Identity = IdentityOf(Status);
    File->Links = (uint32_t)Status.st_nlink;
    File->Owner = (uint32_t)Status.st_uid;
    File->Group = (uint32_t)Status.st_gid;
}

int IsStatusUnchanged(const struct stat& Status, const PlatformFile* File)
{
    return (uint64_t)Status.st_size == File->Size && Nanoseconds(ModifiedTimeOf(Status)) == File->Modified &&
           Nanoseconds(ChangedTimeOf(Status)) == File->Changed;
}

int IsUnchanged(int Fd, const PlatformFile* File)
{
    struct stat Status;
    return fstat(Fd, &Status) == 0 && IsStatusUnchanged(Status, File);
}

int IsUnwritten(int Fd, const PlatformFile* File)
{
    struct stat Status;
    return fstat(Fd, &Status) == 0 && (uint64_t)Status.st_size == File->Size &&
           Nanoseconds(ModifiedTimeOf(Status)) == File->Modified;
}

int SetTimes(int Fd, int64_t Accessed, int64_t Modified)
{
    struct timespec Times[2] = {TimeOf(Accessed), TimeOf(Modified)};
    return futimens(Fd, Times) == 0 || Remember();
}

int KeepTimesOf(int Fd, const PlatformFile* Source) { return SetTimes(Fd, Source->Accessed, Source->Modified); }

// --- Permission bits ---------------------------------------------------------

// Where the system shows it, the umask is read; else it is set and set
// back, which no other thread of this program races, as only the walk's
// worker makes files.
mode_t CurrentUmask()
{
    if (SystemShowsUmask)
    {
        if (FILE* Status = std::fopen("/proc/self/status", "re"))
        {
            char Line[256];
            unsigned Mask = 0;
            int Found = 0;
            while (!Found && std::fgets(Line, sizeof Line, Status)) Found = std::sscanf(Line, "Umask: %o", &Mask) == 1;
            std::fclose(Status);
            if (Found) return (mode_t)Mask;
        }
    }
    mode_t Mask = umask(077);
    umask(Mask);
    return Mask;
}

// --- Extended attributes -----------------------------------------------------

// Answers 1 when the error says that the file system keeps no extended
// attributes at all.
static int KeepsNoAttributes(int Error) { return Error == ENOTSUP || Error == EOPNOTSUPP; }

// Fills *Names with the names of the extended attributes of Fd, each ended by
// a zero byte. Answers 0 when they cannot be listed; a system or file system
// without them has none.
static int ListAttributeNames(int Fd, std::vector<char>* Names)
{
    // Most files have a few or none, which one call into room for some
    // names lists.
    Names->resize(256);
    ssize_t First = ListAttributes(Fd, Names->data(), Names->size());
    Names->resize(First > 0 ? (size_t)First : 0);
    if (First >= 0) return 1;
    if (errno != ERANGE) return KeepsNoAttributes(errno) || Remember();
    for (int Attempt = 0; Attempt < 8; Attempt++)
    {
        ssize_t Length = ListAttributes(Fd, nullptr, 0);
        if (Length < 0) return KeepsNoAttributes(errno) || Remember();
        if (Length == 0) return 1;
        Names->resize((size_t)Length);
        Length = ListAttributes(Fd, Names->data(), Names->size());
        if (Length >= 0)
        {
            Names->resize((size_t)Length);
            return 1;
        }
        if (errno != ERANGE) return Remember();  // ERANGE: one was added meanwhile
    }
    return 0;
}

int HasAttributes(int Fd) { return ListAttributes(Fd, nullptr, 0) > 0; }

int MarkRootTemporary(int Fd, uid_t RunOwner, uid_t Owner)
{
    return RootTemporaryMarkName && RunOwner == 0 && Owner != 0 &&
           SetAttribute(Fd, RootTemporaryMarkName, "1", 1) == 0;
}

void UnmarkRootTemporary(int Fd)
{
    if (RootTemporaryMarkName) RemoveAttribute(Fd, RootTemporaryMarkName);
}

int IsRootTemporary(int Fd)
{
    return RootTemporaryMarkName && geteuid() == 0 && GetAttribute(Fd, RootTemporaryMarkName, nullptr, 0) >= 0;
}

// Answers 1 for the marks this program gives a file while it writes it (the
// copy's path, a root run's temporary file): they tell of that file alone,
// and are never carried to another nor taken from one.
static int IsOwnMark(const char* Name)
{
    return std::strcmp(Name, CopyMarkName) == 0 ||
           (RootTemporaryMarkName && std::strcmp(Name, RootTemporaryMarkName) == 0);
}

// Answers 1 when Name is one of the zero-ended names in Names.
static int IsListed(const std::vector<char>& Names, const char* Name)
{
    for (size_t At = 0; At < Names.size(); At += std::strlen(Names.data() + At) + 1)
        if (std::strcmp(Names.data() + At, Name) == 0) return 1;
    return 0;
}

// Gives NewFd the attribute Name of SourceFd, its value read into *Value.
static int CarryAttribute(int SourceFd, int NewFd, const char* Name, std::vector<uint8_t>* Value)
{
    ssize_t Length = -1;
    for (int Attempt = 0; Attempt < 8 && Length < 0; Attempt++)
    {
        Length = GetAttribute(SourceFd, Name, nullptr, 0);
        if (Length < 0) return Remember();
        Value->resize((size_t)Length + 1);  // never empty, so that data() is a pointer
        Length = GetAttribute(SourceFd, Name, Value->data(), Value->size());
        if (Length < 0 && errno != ERANGE) return Remember();
    }
    return (Length >= 0 && SetAttribute(NewFd, Name, Value->data(), (size_t)Length) == 0) || Remember();
}

// Gives the new file NewFd every extended attribute of the source SourceFd,
// and takes from it any the source lacks (a default ACL of its folder hands
// one to every new file), but for this program's own marks. Answers 0 when one cannot be carried, so that the
// new file cannot take the source's place.
static int CarryAttributes(int SourceFd, int NewFd)
{
    std::vector<char> Names, Present;
    if (!ListAttributeNames(SourceFd, &Names) || !ListAttributeNames(NewFd, &Present)) return 0;
    std::vector<uint8_t> Value;
    for (size_t At = 0; At < Names.size(); At += std::strlen(Names.data() + At) + 1)
        if (!IsOwnMark(Names.data() + At) && !CarryAttribute(SourceFd, NewFd, Names.data() + At, &Value)) return 0;
    for (size_t At = 0; At < Present.size(); At += std::strlen(Present.data() + At) + 1)
    {
        const char* Name = Present.data() + At;
        if (!IsOwnMark(Name) && !IsListed(Names, Name) && RemoveAttribute(NewFd, Name) != 0 &&
            errno != NoSuchAttribute)
            return Remember();
    }
    return 1;
}

// --- Carrying all of it ------------------------------------------------------

// Answers 1 when the error of a call that gives a file permission bits says
// that the file system refuses the call itself, whatever the bits: FAT and
// exFAT keep none per file. Through FUSE they answer ENOSYS; the kernel's
// drivers answer EPERM for bits they cannot store; others EOPNOTSUPP.
static int IsRefusedByFileSystem(int Error)
{
    return Error == EPERM || Error == ENOSYS || Error == EOPNOTSUPP || Error == ENOTSUP;
}

// Gives the new file NewFd the permission bits Mode. Where the file system
// refuses the change, the new file may have them already (FAT shows the
// same bits for every file of the volume): then nothing is lost. Answers 0
// when the new file is left without them.
static int CarryMode(int NewFd, mode_t Mode)
{
    if (FaultPlanHit(OpRefuseMode))
        errno = Faults.Error;
    else if (fchmod(NewFd, Mode) == 0)
        return 1;
    int Error = errno;
    struct stat NewStatus;
    if (IsRefusedByFileSystem(Error) && fstat(NewFd, &NewStatus) == 0 && (NewStatus.st_mode & 07777) == Mode)
        return 1;
    errno = Error;
    return Remember();
}

// Owner and group first: changing them may clear the set-id bits that the
// permissions then put back; the extended attributes last, since a POSIX
// ACL sets the group bits as its mask. What the file system has for no file
// (FAT: one owner for the volume, no extended attributes) the source has
// not either, and is not asked for. A new file is made with the run's
// owner.
int CarryFileIdentity(const PlatformFile* Source, int NewFd, uid_t* RunOwner, int* Marked)
{
    struct stat NewStatus;
    *Marked = 0;
    if (fstat(NewFd, &NewStatus) != 0) return CarryImpossible;
    *RunOwner = NewStatus.st_uid;
    *Marked = MarkRootTemporary(NewFd, NewStatus.st_uid, Source->Owner);  // before it takes another owner
    int OwnerKept = (NewStatus.st_uid == Source->Owner && NewStatus.st_gid == Source->Group) ||
                    fchown(NewFd, Source->Owner, Source->Group) == 0;
    if (!OwnerKept) return CarryImpossible;
    if (!CarryMode(NewFd, Source->Mode)) return CarryFailed;
    return CarryAttributes(Descriptor(Source), NewFd) ? CarriedAll : CarryImpossible;
}

// --- Attributes of an output file --------------------------------------------

static const char AccessAclName[] = "system.posix_acl_access";

int PackAttributes(int Fd, std::string* Packed)
{
    Packed->clear();
    std::vector<char> Names;
    if (!ListAttributeNames(Fd, &Names)) return 0;
    std::vector<uint8_t> Value;
    for (size_t At = 0; At < Names.size(); At += std::strlen(Names.data() + At) + 1)
    {
        const char* Name = Names.data() + At;
        ssize_t Length = -1;
        for (int Attempt = 0; Attempt < 8 && Length < 0; Attempt++)
        {
            Length = GetAttribute(Fd, Name, nullptr, 0);
            if (Length < 0 && errno == NoSuchAttribute) break;  // removed meanwhile
            if (Length < 0) return Remember();
            Value.resize((size_t)Length + 1);
            Length = GetAttribute(Fd, Name, Value.data(), Value.size());
            if (Length < 0 && errno != ERANGE && errno != NoSuchAttribute) return Remember();
        }
        if (Length < 0) continue;
        uint32_t Size = (uint32_t)Length;
        Packed->append(Name, std::strlen(Name) + 1);
        Packed->append(reinterpret_cast<const char*>(&Size), 4);
        Packed->append(reinterpret_cast<const char*>(Value.data()), (size_t)Length);
    }
    return 1;
}

// Answers 1 when Packed holds an attribute of the name Name.
static int IsPacked(const std::string& Packed, const char* Name)
{
    for (size_t At = 0; At < Packed.size();)
    {
        size_t NameEnd = Packed.find('\0', At);
        if (NameEnd == std::string::npos || Packed.size() - NameEnd - 1 < 4) return 0;
        uint32_t Size;
        std::memcpy(&Size, Packed.data() + NameEnd + 1, 4);
        if (Packed.compare(At, NameEnd - At, Name) == 0 && std::strlen(Name) == NameEnd - At) return 1;
        if (Packed.size() - NameEnd - 5 < Size) return 0;
        At = NameEnd + 5 + Size;
    }
    return 0;
}

int GiveOutputAttributes(int NewFd, const std::string& Packed, mode_t Mode)
{
    int Narrow = 0, Changed = 0;
    for (size_t At = 0; At < Packed.size();)
    {
        size_t NameEnd = Packed.find('\0', At);
        if (NameEnd == std::string::npos || Packed.size() - NameEnd - 1 < 4) break;
        uint32_t Size;
        std::memcpy(&Size, Packed.data() + NameEnd + 1, 4);
        if (Packed.size() - NameEnd - 5 < Size) break;
        const char* Name = Packed.c_str() + At;
        if (std::strcmp(Name, CopyMarkName) == 0)
            ;
        else if (SetAttribute(NewFd, Name, Packed.data() + NameEnd + 5, Size) == 0)
            Changed = 1;
        else if (std::strcmp(Name, AccessAclName) == 0)
            Narrow = 1;
        At = NameEnd + 5 + Size;
    }
    std::vector<char> Present;
    if (!ListAttributeNames(NewFd, &Present)) Present.clear();
    for (size_t At = 0; At < Present.size(); At += std::strlen(Present.data() + At) + 1)
    {
        const char* Name = Present.data() + At;
        if (std::strcmp(Name, CopyMarkName) != 0 && IsPacked(Packed, Name)) continue;
        if (RemoveAttribute(NewFd, Name) == 0)
            Changed = 1;
        else if (errno != NoSuchAttribute && std::strcmp(Name, AccessAclName) == 0)
            Narrow = 1;
    }
    // An ACL given or taken away set the group bits; a file system that
    // keeps no permission bits (FAT) refuses them, and then has no ACL to
    // narrow either.
    if (!Changed && !Narrow) return 1;
    if (fchmod(NewFd, (Narrow ? Mode & 0700 : Mode) & ~CurrentUmask()) == 0) return 1;
    return !Narrow && IsRefusedByFileSystem(errno) ? 1 : Remember();
}
