// Open, read, write and close: the exclusive open of a source file, the one
// pair of read and write helpers that says once what an interrupted call and
// a short read are, the copy of a range between files, and the last failure
// of the thread with the system's words for it.
#include "platform/posix/Io.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/FaultPlan.h"
#include "platform/ResultCopy.h"
#include "platform/posix/Attributes.h"
#include "platform/posix/Calls.h"
#include "platform/posix/Paths.h"
#include "platform/posix/Recovery.h"

// --- Failures ----------------------------------------------------------------

thread_local int SavedError;

int Remember()
{
    SavedError = errno;
    return 0;
}

int PlannedFailure(int Op)
{
    if (!FaultPlanHit(Op)) return 0;
    SavedError = EIO;
    return 1;
}

int IsOutOfResources(int Error) { return Error == EMFILE || Error == ENFILE || Error == ENOMEM; }

void CloseKeepingError(int Fd)
{
    int Error = errno;
    close(Fd);
    errno = Error;
}

int LastFailureKind()
{
    switch (SavedError)
    {
    case 0:
        return FailureNone;
    case ENOSPC:
    case EDQUOT:
        return FailureNoSpace;
    case EROFS:
        return FailureReadOnlyVolume;
    case EACCES:
    case EPERM:
        return FailureAccessDenied;
    case LinkOfOtherUser:
        return FailureOtherUsersLink;
    case NotARegularFile:
        return FailureNotAFile;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        return FailureNoResources;
    default:
        return FailureOther;
    }
}

std::u16string LastFailureText()
{
    if (SavedError == 0) return std::u16string();
    if (SavedError == LinkOfOtherUser) return u"Link of another user";
    if (SavedError == NotARegularFile) return u"Not a regular file";
    return Utf8ToPath(std::strerror(SavedError));
}

// --- Reads and writes --------------------------------------------------------

// Reads into Data[0, Length) from offset At of Fd (AtPosition: from where it
// stands) until it is full or the file ends; *Got tells how far it came, also
// on failure. An interrupted call is made again.
static int ReadUpTo(int Fd, uint8_t* Data, size_t Length, uint64_t At, int PlannedOp, size_t* Got)
{
    *Got = 0;
    while (*Got < Length)
    {
        if (PlannedOp && PlannedFailure(PlannedOp)) return 0;
        size_t Left = Length - *Got;
        ssize_t Moved =
            At == AtPosition ? read(Fd, Data + *Got, Left) : pread(Fd, Data + *Got, Left, (off_t)(At + *Got));
        if (Moved < 0 && errno == EINTR) continue;
        if (Moved < 0) return Remember();
        if (Moved == 0) break;  // the end of the file
        *Got += (size_t)Moved;
    }
    return 1;
}

int ReadAt(int Fd, uint8_t* Data, size_t Length, uint64_t At, int PlannedOp)
{
    size_t Got;
    if (!ReadUpTo(Fd, Data, Length, At, PlannedOp, &Got)) return 0;
    if (Got == Length) return 1;
    SavedError = EIO;  // the file ended early: a short read is a failure
    return 0;
}

// Fills Vector with the pieces from Pieces[0], Skip bytes into it, on, as
// many as it holds; answers how many it took.
static int GatherPieces(const WritePiece* Pieces, int PieceCount, uint64_t Skip, struct iovec* Vector, int VectorSize)
{
    int Count = 0;
    for (; Count < PieceCount && Count < VectorSize; Count++)
    {
        uint64_t Skipped = Count == 0 ? Skip : 0;
        Vector[Count].iov_base = const_cast<uint8_t*>(Pieces[Count].Data) + Skipped;
        Vector[Count].iov_len = Pieces[Count].Length - Skipped;
    }
    return Count;
}

// Moves *First and *Done, the first of Pieces not yet written whole and
// the bytes of it written, past Put more bytes written.
static void AdvancePieces(const WritePiece* Pieces, int* First, uint64_t* Done, size_t Put)
{
    for (size_t Left = Put; Left > 0;)
    {
        size_t Rest = Pieces[*First].Length - *Done;
        if (Left < Rest)
        {
            *Done += Left;
            return;
        }
        Left -= Rest;
        ++*First;
        *Done = 0;
    }
}

// One call: the gathered ranges where the descriptor stands, or, at an
// offset, the first of them, as a positioned write takes one range; the
// caller goes on with the next.
static ssize_t WriteOnce(int Fd, const struct iovec* Vector, int Count, uint64_t At)
{
    if (At == AtPosition) return writev(Fd, Vector, Count);
    return pwrite(Fd, Vector[0].iov_base, Vector[0].iov_len, (off_t)At);
}

// WritePiecesAt for pieces that are all in memory.
static int WriteMemoryPiecesAt(int Fd, const WritePiece* Pieces, int PieceCount, uint64_t At, int PlannedOp,
                               uint64_t* Written)
{
    int First = 0;      // the first piece not yet written whole
    uint64_t Done = 0;  // bytes of it written already
    uint64_t Total = 0;
    if (Written) *Written = 0;
    for (;;)
    {
        while (First < PieceCount && Done == Pieces[First].Length)
        {
            First++;
            Done = 0;
        }
        if (First == PieceCount) return 1;
        struct iovec Vector[8];
        int Count = GatherPieces(Pieces + First, PieceCount - First, Done, Vector, 8);
        if (PlannedOp && PlannedFailure(PlannedOp)) return 0;
        ssize_t Put = WriteOnce(Fd, Vector, Count, At == AtPosition ? AtPosition : At + Total);
        if (Put < 0 && errno == EINTR) continue;
        if (Put == 0) errno = ENOSPC;  // nothing written, and no error: no room
        if (Put <= 0) return Remember();
        Total += (uint64_t)Put;
        if (Written) *Written = Total;
        AdvancePieces(Pieces, &First, &Done, (size_t)Put);
    }
}

// Copies Length bytes from offset FromAt of From to To, at At (AtPosition:
// where it stands), in the kernel where it can (Linux), up to 1 GiB a call;
// answers 1 when all were copied, 0 with errno set when it failed, -1 when
// the kernel cannot copy between these files, having copied nothing.
// *Copied tells how far it came.
static int CopyInKernel(int From, uint64_t FromAt, int To, uint64_t At, uint64_t Length, int PlannedOp,
                        uint64_t* Copied)
{
    *Copied = 0;
#if defined(__linux__)
    while (*Copied < Length)
    {
        if (PlannedOp && PlannedFailure(PlannedOp)) return 0;
        loff_t In = (loff_t)(FromAt + *Copied);
        loff_t Out = (loff_t)(At + *Copied);
        size_t Take = (size_t)std::min<uint64_t>(Length - *Copied, (uint64_t)1 << 30);
        ssize_t Moved = copy_file_range(From, &In, To, At == AtPosition ? nullptr : &Out, Take, 0);
        if (Moved < 0 && errno == EINTR) continue;
        if (Moved < 0 && *Copied == 0 &&
            (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF))
            return -1;
        if (Moved == 0) errno = EIO;  // the source ended early
        if (Moved <= 0) return Remember();
        *Copied += (uint64_t)Moved;
    }
    return 1;
#else
    (void)From; (void)FromAt; (void)To; (void)At; (void)Length; (void)PlannedOp;
    return -1;
#endif
}

// Writes the piece of the source file Piece at At of Fd (AtPosition: where
// it stands): in the kernel, or through a buffer of SourceCopyLength bytes.
static int WriteSourcePieceAt(int Fd, const WritePiece& Piece, uint64_t At, int PlannedOp, uint64_t* Written)
{
    uint64_t Copied = 0;
    int InKernel = CopyInKernel(Descriptor(Piece.From), Piece.FromAt, Fd, At, Piece.Length, PlannedOp, &Copied);
    *Written = Copied;
    if (InKernel >= 0) return InKernel;
    uint32_t ChunkLength = (uint32_t)std::min<uint64_t>(Piece.Length, SourceCopyLength);
    uint8_t* Chunk = ObtainBuffer(ChunkLength);
    if (!Chunk)
    {
        SavedError = ENOMEM;
        return 0;
    }
    int Done = 1;
    while (Done && *Written < Piece.Length)
    {
        uint32_t Take = (uint32_t)std::min<uint64_t>(Piece.Length - *Written, ChunkLength);
        WritePiece Part = {Chunk, Take};
        uint64_t Put = 0;
        Done = ReadAt(Descriptor(Piece.From), Chunk, Take, Piece.FromAt + *Written) &&
               WriteMemoryPiecesAt(Fd, &Part, 1, At == AtPosition ? AtPosition : At + *Written, PlannedOp, &Put);
        *Written += Put;
    }
    ReleaseBuffer(Chunk, ChunkLength);
    return Done;
}

int WritePiecesAt(int Fd, const WritePiece* Pieces, int PieceCount, uint64_t At, int PlannedOp, uint64_t* Written)
{
    uint64_t Total = 0;
    if (Written) *Written = 0;
    for (int First = 0; First < PieceCount;)
    {
        // The pieces in memory up to the next piece of a file go together.
        int End = First;
        while (End < PieceCount && Pieces[End].Data) End++;
        uint64_t Put = 0;
        int Done = End > First ? WriteMemoryPiecesAt(Fd, Pieces + First, End - First,
                                                     At == AtPosition ? AtPosition : At + Total, PlannedOp, &Put)
                               : WriteSourcePieceAt(Fd, Pieces[First], At == AtPosition ? AtPosition : At + Total,
                                                    PlannedOp, &Put);
        Total += Put;
        if (Written) *Written = Total;
        if (!Done) return 0;
        First = End > First ? End : First + 1;
    }
    return 1;
}

int WriteAt(int Fd, const uint8_t* Data, size_t Length, uint64_t At, uint64_t* Written)
{
    WritePiece Piece = {Data, Length};
    return WritePiecesAt(Fd, &Piece, 1, At, 0, Written);
}

void ReadToEnd(int Fd, std::string* Text)
{
    int Error = SavedError;
    uint8_t Chunk[8192];
    for (;;)
    {
        size_t Got;
        int Read = ReadUpTo(Fd, Chunk, sizeof Chunk, AtPosition, 0, &Got);
        Text->append(reinterpret_cast<const char*>(Chunk), Got);
        if (!Read || Got < sizeof Chunk) break;
    }
    SavedError = Error;
}

int CopyBytes(int From, uint64_t FromAt, int To, uint64_t ToAt, uint64_t Length, int Planned)
{
    const size_t ChunkLength = (size_t)1 << 20;
    uint8_t* Chunk = Planned ? ObtainBuffer((uint32_t)ChunkLength) : static_cast<uint8_t*>(malloc(ChunkLength));
    if (!Chunk)
    {
        SavedError = ENOMEM;
        return 0;
    }
    int Done = 1;
    for (uint64_t At = 0; At < Length;)
    {
        size_t Take = Length - At < ChunkLength ? (size_t)(Length - At) : ChunkLength;
        size_t Got = Take;
        Done = Length == UntilEnd ? ReadUpTo(From, Chunk, Take, FromAt + At, 0, &Got)
                                  : ReadAt(From, Chunk, Take, FromAt + At);
        if (!Done || Got == 0) break;
        WritePiece Piece = {Chunk, (uint32_t)Got};
        Done = WritePiecesAt(To, &Piece, 1, ToAt == AtPosition ? AtPosition : ToAt + At, Planned ? OpWrite : 0);
        if (!Done) break;
        At += Got;
        if (Got < Take) break;  // the end of From
    }
    if (Planned)
        ReleaseBuffer(Chunk, (uint32_t)ChunkLength);
    else
        free(Chunk);
    return Done;
}


// --- Locks -------------------------------------------------------------------

// Takes a lock of the POSIX record kind over the whole file, the lock that
// programs other than flock users hold: Type F_WRLCK to write, F_RDLCK to
// read. Answers 0 only when another program holds a lock of that kind that
// this one cannot share; a file system without such locks passes.
static int LockRecords(int Fd, short Type)
{
    struct flock Lock = {};
    Lock.l_type = Type;
    Lock.l_whence = SEEK_SET;  // from offset 0, length 0: the whole file
    if (fcntl(Fd, SetRecordLock, &Lock) == 0) return 1;
    return errno != EAGAIN && errno != EACCES;
}

int HoldFile(int Fd) { return flock(Fd, LOCK_EX | LOCK_NB) == 0 && LockRecords(Fd, F_WRLCK); }

// Holds the file Fd, open for reading only, against other writers until it
// is read: shared locks of both kinds keep out the programs that lock, and
// a read lease (Linux) makes the others' opens for writing wait. Answers
// ReadLeased, ReadUnleased where no lease can be had (a file system without
// leases, another user's file), or 0 when another program holds a lock to
// write or has the file open for writing.
static int HoldFileToRead(int Fd)
{
    if (flock(Fd, LOCK_SH | LOCK_NB) != 0 || !LockRecords(Fd, F_RDLCK)) return 0;
    if (AnnounceLeaseBreaks(Fd) == 0 && TakeReadLease(Fd) == 0) return ReadLeased;
    return errno == EAGAIN ? 0 : ReadUnleased;
}

// --- Source files ------------------------------------------------------------

// Answers why an open failed with the error Error.
static int RefusalOf(int Error)
{
    switch (Error)
    {
    case EACCES:
    case EPERM:
        return OpenRefusedReadOnly;
    case EROFS:
        return OpenRefusedReadOnlyVolume;
    case EISDIR:
    case ENXIO:
    case ENODEV:
        return OpenRefusedNotAFile;
    case ETXTBSY:
    case EAGAIN:
    case EBUSY:
        return OpenRefusedInUse;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        return OpenRefusedNoResources;
    case LinkOfOtherUser:
        return OpenRefusedOtherUsersLink;
    default:
        return OpenRefusedMissing;
    }
}

// Answers why the file just opened as Fd from Path, of the status *Status
// (NamedByLink: through a link), cannot be read for a rewrite,
// OpenRefusedNone when it can: it is then held, and *Status is its status.
// A file opened only to be read (OnlyRead) is held as HoldFileToRead says,
// in File->ReadHold.
static int RefusalOfOpenFile(int Fd, const std::string& Path, int NamedByLink, int OnlyRead, struct stat* Status,
                             PlatformFile* File)
{
    if (!S_ISREG(Status->st_mode)) return OpenRefusedNotAFile;
    if (OnlyRead)
    {
        File->ReadHold = HoldFileToRead(Fd);
        if (File->ReadHold == 0) return OpenRefusedInUse;
        if (fstat(Fd, Status) != 0) return OpenRefusedMissing;  // its status once held: what the read is to find
    }
    else
    {
        // No write permission bit: read-only, also for root.
        if ((Status->st_mode & 0222) == 0) return OpenRefusedReadOnly;
        if (!HoldFile(Fd)) return OpenRefusedInUse;
    }
    // Through a descriptor that only reads, a write through the file that a
    // stopped run left half done cannot be completed: the file is then in use.
    std::string ForeignCopy;
    int Refusal = FinishInterruptedWrite(Fd, Path, NamedByLink, Status, &ForeignCopy);
    File->CopyPath = Utf8ToPath(ForeignCopy);
    return Refusal;
}

// Answers 1 when the entry Name of FolderFd, which could not be looked at
// for Error, is a link that leads nowhere or round in a loop.
static int IsLinkLeadingNowhere(int FolderFd, const char* Name, int Error)
{
    struct stat Status;
    return (Error == ENOENT || Error == ELOOP) && fstatat(FolderFd, Name, &Status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(Status.st_mode);
}

// Opens the entry Name of FolderFd for reading and writing (for reading
// only, with OnlyRead) when it is a regular file, a link followed; answers the descriptor, or -1 with *Refusal
// set. Nothing else is ever opened: a device, pipe or socket, or a link to
// one, is looked at without an open, which could wait on it or act on it as
// an open of a device for writing can, and refused as no file, as is a link
// that leads nowhere. The open is non-blocking, so that nothing can hang it;
// it stays so, which changes nothing for a regular file. *Status is the
// status of the file opened, and *WasLink tells whether Name was a link.
static int OpenRegularFileAt(int FolderFd, const char* Name, int OnlyRead, int* Refusal, struct stat* Status,
                             int* WasLink)
{
    const int Flags = (OnlyRead ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    struct stat& Looked = *Status;
    *WasLink = 0;
    int Look = LookOnlyFlags >= 0 ? OpenByLinkRule(FolderFd, Name, LookOnlyFlags, WasLink, &Looked) : -1;
    if (LookOnlyFlags < 0) errno = ENOSYS;
    int Seen = Look >= 0 ? 0 : errno == ENOSYS ? fstatat(FolderFd, Name, &Looked, 0) : -1;
    if (Seen != 0 || !S_ISREG(Looked.st_mode))
    {
        if (Seen != 0) Remember();
        if (Look >= 0) close(Look);
        *Refusal = Seen == 0 || IsLinkLeadingNowhere(FolderFd, Name, SavedError) ? OpenRefusedNotAFile
                                                                                : RefusalOf(SavedError);
        return -1;
    }
    int Fd = Look >= 0 ? ReopenLooked(Look, Flags) : -1;
    int Reopened = Look >= 0 && (Fd >= 0 || errno != ENOENT);
    if (Look >= 0) CloseKeepingError(Look);
    if (!Reopened)
    {
        // Nothing that only looks, or no /proc to open what it holds: the
        // name is opened again, not through a link when it was none, and
        // only the file looked at is taken.
        struct stat Entry;
        int EntrySeen = fstatat(FolderFd, Name, &Entry, AT_SYMLINK_NOFOLLOW) == 0;
        int NoFollow = EntrySeen && !S_ISLNK(Entry.st_mode);
        *WasLink = !NoFollow;
        if (EntrySeen && !NoFollow && !MayFollowLink(Entry.st_uid, Looked.st_uid))
        {
            *Refusal = OpenRefusedOtherUsersLink;
            return -1;
        }
        Fd = openat(FolderFd, Name, Flags | (NoFollow ? O_NOFOLLOW : 0));
        struct stat Opened;
        if (Fd >= 0 && (fstat(Fd, &Opened) != 0 || Opened.st_dev != Looked.st_dev || Opened.st_ino != Looked.st_ino))
        {
            close(Fd);
            *Refusal = OpenRefusedMissing;  // another file has the name now
            return -1;
        }
        if (Fd >= 0) Looked = Opened;
    }
    if (Fd < 0)
    {
        Remember();
        *Refusal = RefusalOf(SavedError);
    }
    return Fd;
}

int OpenSourceToCopy(const std::string& Path)
{
    PathAt At;
    if (!ReachPath(Path, &At))
    {
        Remember();
        return -1;
    }
    int Refusal = OpenRefusedMissing, WasLink;
    struct stat Status;
    int Fd = OpenRegularFileAt(At.Folder, At.Name.c_str(), 1, &Refusal, &Status, &WasLink);
    if (Fd < 0 && Refusal == OpenRefusedOtherUsersLink) SavedError = LinkOfOtherUser;
    if (Fd < 0 && Refusal == OpenRefusedNotAFile) SavedError = NotARegularFile;
    LeavePath(At);
    return Fd;
}

// Opens the file Name of the folder FolderFd, whose path is Path, as
// OpenFileExclusive does, or as OpenFileToRead does with OnlyRead. The file
// keeps a descriptor of that folder of its own: what the open completes of
// an earlier write, and later its replace, is done relative to it.
static int OpenExclusiveAt(int FolderFd, const std::string& Name, const std::string& Path, int OnlyRead,
                           PlatformFile* File)
{
    File->Handle = -1;
    File->Refusal = OpenRefusedMissing;
    File->ReadHold = 0;
    if (PlannedFailure(OpOpen)) return 0;
    int Refusal = OpenRefusedMissing, WasLink;
    struct stat Status;
    int Fd = OpenRegularFileAt(FolderFd, Name.c_str(), OnlyRead, &Refusal, &Status, &WasLink);
    int Held = Fd < 0 ? -1 : fcntl(FolderFd, F_DUPFD_CLOEXEC, 0);
    if (Held < 0)
    {
        if (Fd >= 0)
        {
            Remember();
            close(Fd);
            Refusal = RefusalOf(SavedError);
        }
        File->Refusal = Refusal;
        return 0;
    }
    std::string FolderPath = FolderPart(Path);
    UseHeldFolder(Held, FolderPath);
    Refusal = RefusalOfOpenFile(Fd, Path, WasLink, OnlyRead, &Status, File);
    LeaveHeldFolder();
    if (Refusal != OpenRefusedNone)
    {
        close(Fd);
        close(Held);
        File->Refusal = Refusal;
        File->ReadHold = 0;
        return 0;
    }
    File->Handle = Fd;
    File->Folder = Held;
    File->FolderPath = Utf8ToPath(FolderPath);
    DescribeOpenFile(File, Status);
    File->NamedByLink = WasLink;
    // What the new file of its result in an output folder is to carry.
    File->AttributesRead = OnlyRead && PackAttributes(Fd, &File->Attributes);
    return 1;
}

// OpenExclusiveAt for the file at Path, in the folder its path names.
static int OpenExclusiveByPath(const std::u16string& Path, int OnlyRead, PlatformFile* File)
{
    std::string Name = PathToUtf8(Path);
    File->Handle = -1;
    File->Refusal = OpenRefusedMissing;
    File->ReadHold = 0;
    int FolderFd = OpenPath(FolderPart(Name), FolderOnlyFlags);
    if (FolderFd < 0)
    {
        Remember();
        File->Refusal = RefusalOf(errno);
        return 0;
    }
    int Opened = OpenExclusiveAt(FolderFd, LastComponent(Name), Name, OnlyRead, File);
    close(FolderFd);
    return Opened;
}

int OpenFileExclusive(const std::u16string& Path, PlatformFile* File) { return OpenExclusiveByPath(Path, 0, File); }

int OpenFileExclusiveIn(const PlatformFolder* Folder, const std::u16string& Name, const std::u16string& FilePath,
                        PlatformFile* File)
{
    return OpenExclusiveAt((int)Folder->Handle, PathToUtf8(Name), PathToUtf8(FilePath), 0, File);
}

int OpenFileToRead(const PlatformFolder* Folder, const std::u16string& FilePath, PlatformFile* File)
{
    if (!Folder) return OpenExclusiveByPath(FilePath, 1, File);
    std::string Path = PathToUtf8(FilePath);
    return OpenExclusiveAt((int)Folder->Handle, LastComponent(Path), Path, 1, File);
}

int GetOpenFileSize(PlatformFile* File, uint64_t* Size)
{
    if (PlannedFailure(OpSize)) return 0;
    *Size = File->Size;  // the open read it; the file is locked since
    return 1;
}

int ReadFileAt(const PlatformFile* File, uint8_t* Buffer, uint32_t Length, uint64_t At)
{
    return ReadAt(Descriptor(File), Buffer, Length, At, OpRead);
}

// The hash of the first Size bytes of Fd, read in pieces as FoldContents
// takes them; 0 with *Hashed 0 when a read failed or no piece could be had.
static uint64_t HashFileContents(int Fd, uint64_t Size, int* Hashed)
{
    *Hashed = 0;
    uint32_t PieceLength = (uint32_t)std::min<uint64_t>(ContentPieceLength, Size);
    uint8_t* Piece = ObtainBuffer(PieceLength > 0 ? PieceLength : 1);
    if (!Piece)
    {
        SavedError = ENOMEM;
        return 0;
    }
    uint64_t Hash = 0;
    int Read = 1;
    for (uint64_t At = 0; Read && At < Size; At += PieceLength)
    {
        size_t Length = (size_t)std::min<uint64_t>(PieceLength, Size - At);
        Read = ReadAt(Fd, Piece, Length, At);
        if (Read) Hash = FoldContents(Hash, Piece, Length);
    }
    ReleaseBuffer(Piece, PieceLength > 0 ? PieceLength : 1);
    *Hashed = Read;
    return Hash;
}

// TimesMayHideChanges for the file system of File, asked once for each
// volume in turn: a walk meets one volume file after file.
static int TimesMayHideChangesOf(const PlatformFile* File, int Fd)
{
    thread_local uint64_t KnownVolume = 0;
    thread_local int KnownAnswer = 0;
    if (File->Identity.Volume == 0) return TimesMayHideChanges(Fd);  // the open did not tell it
    if (KnownVolume != File->Identity.Volume)
    {
        KnownAnswer = TimesMayHideChanges(Fd);
        KnownVolume = File->Identity.Volume;
    }
    return KnownAnswer;
}

int StartFileRead(PlatformFile* File)
{
    int Fd = Descriptor(File);
    int Read = 1;
    // Before any part is read: a change made after the hash, to the parts
    // read or to those copied later, shows in the contents then.
    if (!File->ContentsHashed && TimesMayHideChangesOf(File, Fd))
    {
        File->ContentsHash = HashFileContents(Fd, File->Size, &Read);
        File->ContentsHashed = Read;
    }
    return Read;
}

int EndFileRead(PlatformFile* File)
{
    int Fd = Descriptor(File);
    int Read = 1;
    // A lease stays until the file is closed: the copy of its audio, after
    // this, reads it too, and IsSourceAsRead checks it again after the copy.
    if (File->ReadHold == ReadUnleased && !IsUnchanged(Fd, File))
    {
        SavedError = EAGAIN;
        File->Refusal = OpenRefusedInUse;
        Read = 0;
    }
    return Read;
}

int IsSourceAsRead(const PlatformFile* File)
{
    // A lease let go before the copy ended (its break timed out) may have
    // let a writer in: the size and times tell, with or without a lease.
    return !File->ReadHold || File->Handle < 0 || IsUnchanged(Descriptor(File), File);
}

int IsAsRead(int Fd, const PlatformFile* File)
{
    if (!File->ContentsHashed) return 1;
    int Hashed = 0;
    uint64_t Hash = HashFileContents(Fd, File->Size, &Hashed);
    return Hashed && Hash == File->ContentsHash;
}

void CloseFile(PlatformFile* File)
{
    if (File->Folder >= 0) close((int)File->Folder);
    File->Folder = -1;
    File->ReadHold = 0;
    if (File->Handle < 0) return;
    close(Descriptor(File));
    File->Handle = -1;
}
