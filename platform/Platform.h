// The thin layer under the engine: files, folders, buffers, ANSI text and the
// two hooks that reach the user. One folder of implementation per system
// (platform/posix/, platform/win32/); the hooks are provided by each front
// end. Every function answers 1 for done and 0 for failed unless it says
// otherwise. Paths are UTF-16 strings of any length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The separator between the components of a path: '\' on Windows, '/' elsewhere.
extern const char16_t PathSeparator;

// Attribute bits, with the values the Windows file system reports.
constexpr uint32_t FILE_ATTRIBUTE_READONLY_BIT = 0x01;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY_BIT = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL_BIT = 0x80;
// What GetPathAttributes answers for a path that names nothing.
constexpr uint32_t NO_PATH_ATTRIBUTES = 0xFFFFFFFFu;

// Identifies a file or folder on its volume, so that one met again through a
// link or under another name is known as the same one.
struct FileIdentity
{
    uint64_t Volume;
    uint64_t Index;
};

inline int SameIdentity(const FileIdentity& A, const FileIdentity& B)
{
    return A.Volume == B.Volume && A.Index == B.Index;
}

// The order of a set of identities.
inline bool operator<(const FileIdentity& A, const FileIdentity& B)
{
    return A.Volume != B.Volume ? A.Volume < B.Volume : A.Index < B.Index;
}

// The identities of a set of folders.
typedef std::set<FileIdentity> FolderIdentities;

// --- Files -------------------------------------------------------------------

// Why OpenFileExclusive failed.
enum OpenRefusal
{
    OpenRefusedNone = 0,
    OpenRefusedMissing = 1,   // no such file, or it cannot be reached
    OpenRefusedNotAFile = 2,  // a folder, device, pipe or the like, or a link that leads nowhere
    OpenRefusedReadOnly = 3,  // read-only, or on a read-only volume
    OpenRefusedInUse = 4,     // held or locked by another program
    OpenRefusedNoResources = 5,   // no descriptor or kernel memory was left (too many open files): a memory failure
    OpenRefusedReadOnlyVolume = 6,  // the file system is mounted read-only (POSIX): no file on it can be written
    OpenRefusedOtherUsersLink = 7,  // a link (a reparse point) of another user, not followed: see OpenFolderIn
    OpenRefusedForeignCopy = 8      // (POSIX) a stopped run may have left it half written, and the copy of its
                                    // result is one this run may not trust or cannot read (PlatformFile::CopyPath)
};

// An open file: a descriptor or handle, and what it was when it was opened.
// The times are in the system's own units; they are only compared and given
// to new files.
struct PlatformFile
{
    intptr_t Handle;   // -1 when not open
    uint64_t Size;     // the handle holds the file from the open on
    int64_t Modified;  // last modification
    int64_t Changed;   // last change of contents or status (POSIX), 0 where there is none
    int64_t Accessed;  // last access
    uint32_t Mode;     // permission bits (POSIX), 0 on Windows
    int Refusal;       // an OpenRefusal, when the open failed
    // POSIX: the folder the file was opened in, held with it, and its path.
    // The steps of its replace are made relative to it. -1 elsewhere.
    intptr_t Folder = -1;
    std::u16string FolderPath;
    // POSIX: what the open found of the file besides: its identity, its
    // number of names, its owner and group, and whether its name was a link.
    FileIdentity Identity = {0, 0};
    uint32_t Links = 0;
    uint32_t Owner = 0;
    uint32_t Group = 0;
    int NamedByLink = 0;
    // POSIX, on a file system whose times may not show a change (see
    // StartFileRead): the hash of the contents read, compared again before
    // the replace.
    int ContentsHashed = 0;
    uint64_t ContentsHash = 0;
    // POSIX, a file opened only to be read (OpenFileToRead): how it is held
    // against other writers until it is closed (see EndFileRead); 0 otherwise.
    int ReadHold = 0;
    // POSIX, a file opened only to be read: its extended attributes (its
    // ACL among them) as the open found them, for the new file of its
    // result (see WriteNewFile), packed by the platform; AttributesRead 0
    // when they were not read.
    int AttributesRead = 0;
    std::string Attributes = {};
    // POSIX, for OpenRefusedForeignCopy: the path of the copy that completes
    // the file.
    std::u16string CopyPath = {};
};

// Opens an existing regular file for reading and writing, shared with no one.
// Nothing else is opened on the way: a device, pipe or socket (or a link to
// one) is refused before any open for writing (POSIX).
// Fails when the file is missing, not a regular file, read-only (no write
// permission bit, also for an administrator), or in use by another program;
// File->Refusal then tells which. A write through the file that an earlier
// run began and did not end (see BeginReplaceFileContents) is completed
// first from the copy of its result, so the file is read whole, never half
// written; when that cannot be done the file counts as in use.
int OpenFileExclusive(const std::u16string& Path, PlatformFile* File);

// Answers the 64-bit size of an open file.
int GetOpenFileSize(PlatformFile* File, uint64_t* Size);

// Closes an open file; a file that is not open is left alone.
void CloseFile(PlatformFile* File);

// Reads Length bytes at offset At of an open file into Buffer, the file's
// hold and its change checks kept: a file is read in parts. Answers 1 only
// when every byte was read; a short read is a failure.
int ReadFileAt(const PlatformFile* File, uint8_t* Buffer, uint32_t Length, uint64_t At);

// Starts the read of a file in parts (ReadFileAt): on POSIX, where the file
// system's times may not show a change made right after a read (FAT, exFAT,
// FUSE, network file systems), the hash of its contents is taken first, in
// pieces, so that its replace finds a change made to any part after it, read
// or still to be copied. Answers 0 when it could not be read.
int StartFileRead(PlatformFile* File);

// Ends the read of a file read in parts before its result is written: a
// file only read stays held against other writers (its lease too) until it
// is closed, as its result's pieces are read from it. One that no lease held
// fails, counted as in use (File->Refusal), when its size or times changed
// since it was opened. Answers 1 when the read holds.
int EndFileRead(PlatformFile* File);

// Answers 1 when a file only read, whose bytes were copied since its read
// ended (see EndFileRead), is still as its read found it: its size and times
// unchanged (Linux; on Windows no writer may open it while it is open). A
// file not held to be read answers 1.
int IsSourceAsRead(const PlatformFile* File);

// One range of bytes of a result, written in order after the others: Data
// in memory, or, with Data null, Length bytes of the open file From from
// offset FromAt on, which the writers copy in bounded pieces.
struct WritePiece
{
    const uint8_t* Data;
    uint64_t Length;
    const PlatformFile* From = nullptr;
    uint64_t FromAt = 0;
};

// The bytes of a result that its writers copy through memory at a time
// from a piece of the source file.
const uint32_t SourceCopyLength = 4u << 20;

// Copies Length bytes from Skip bytes into Piece to Into: from memory, or
// read from the piece's file. Answers 1 when all were there.
int CopyPieceBytes(const WritePiece& Piece, uint64_t Skip, uint8_t* Into, uint32_t Length);

// The length of the pieces together.
inline uint64_t TotalLength(const WritePiece* Pieces, int PieceCount)
{
    uint64_t Total = 0;
    for (int I = 0; I < PieceCount; I++) Total += Pieces[I].Length;
    return Total;
}

// What the last failing call of this thread ran into, as far as the caller
// must tell it apart: a full disk or quota and a read-only volume make every
// later write fail too.
enum FailureKind
{
    FailureNone = 0,
    FailureNoSpace = 1,         // the disk is full, or a quota is reached
    FailureReadOnlyVolume = 2,  // the volume is mounted read-only
    FailureAccessDenied = 3,
    FailureOther = 4,
    FailureNoResources = 5,     // no descriptor or kernel memory was left: a memory failure, not the file's
    FailureOtherUsersLink = 6,  // a link of another user was not followed (see OpenFolderIn)
    FailureNotAFile = 7         // a copy's source is no regular file (a device, pipe or socket, or a link that
                                // leads nowhere), not opened (POSIX)
};
int LastFailureKind();
// The system's own words for the last failure of this thread; empty when none.
std::u16string LastFailureText();

// Writes the pieces as a new file that then takes the name OutputPath in one
// atomic step (an existing file there is replaced); the file is never seen
// under that name incomplete. With Source, the new file gets no wider
// permissions than the source's (POSIX): its permission bits, masked by the
// umask, and its extended attributes, its POSIX ACL among them (an inherited
// ACL the source lacks is taken away; where the ACL cannot be given, only
// the owner keeps access); with KeepTimes its modification and access times. On failure nothing of the new file is left behind and
// OutputPath is as it was.
int WriteNewFile(const std::u16string& OutputPath, const WritePiece* Pieces, int PieceCount, const PlatformFile* Source,
                 int KeepTimes);

// Copies the file at SourcePath as it is to a new file at OutputPath, with
// the promises of WriteNewFile. Both put the new file's data on the disk
// before it takes the name: after a crash the name leads to the file it led
// to before, or to the complete new one; a flush that fails is a failure.
int CopyWholeFile(const std::u16string& SourcePath, const std::u16string& OutputPath, int KeepTimes);

// Replacing the contents of an open source file by the pieces, in steps, so
// that the flushes of several files can be waited for together. The result
// keeps the source's permissions, owner, group and extended attributes (POSIX
// ACLs and security labels among them); a link is followed, so the file it
// names is replaced; a file with more than one name stays one file under all
// of them. At every moment the source is either as it was or the complete
// result, or, while a result is written through the file itself, a complete
// copy of the result lies beside it, from which a later run completes the
// write (see OpenFileExclusive, RemoveStaleTemporaryFile).
//
// What a begun replace holds until it is finished or abandoned: the
// system's own record of it (PendingState, which only the platform layer
// reads), and where a failure left the result. A default one is empty:
// nothing pending, nothing held. It is moved, never copied, and only an
// empty one is assigned over.
struct PendingState;
struct PendingReplace
{
    PendingState* State = nullptr;
    // After a failure that left the destination missing (Windows: the old
    // file was removed and the new one could not take its name), the path
    // where the complete result now is; empty otherwise. The failure is to be
    // reported under this path.
    std::u16string ResultLeftAt;

    PendingReplace() = default;
    PendingReplace(PendingReplace&& Other) noexcept : State(Other.State), ResultLeftAt(std::move(Other.ResultLeftAt))
    {
        Other.State = nullptr;
    }
    PendingReplace& operator=(PendingReplace&& Other) noexcept
    {
        State = Other.State;
        Other.State = nullptr;
        ResultLeftAt = std::move(Other.ResultLeftAt);
        return *this;
    }
    ~PendingReplace();
    PendingReplace(const PendingReplace&) = delete;
    PendingReplace& operator=(const PendingReplace&) = delete;
};

// The first step. Answers ReplacePending when the result is written to a new
// file and its write-out started: Pending is filled and the source belongs to
// it now. On POSIX a file with more than one name, or with an owner or an
// extended attribute the new file cannot carry, keeps its inode: the pending
// new file is then a copy of the result, written beside the source with what
// identifies the source, and the second step writes the result through the
// source. Answers ReplaceDone when the whole replace was done in this step,
// as it is on systems that replace in one step (Windows). Answers
// ReplaceRefused when the folder refuses new files, ReplaceChanged when the
// source is no longer what was read (as far as this step looks: on POSIX
// only a link is followed again here, and the second step looks at it all),
// ReplaceFailed on any other failure: the source is as it now is (on
// Windows, see ResultLeftAt). Except for ReplacePending the source is closed
// on return. With KeepTimes the result keeps the source's modification and
// access times.
enum ReplaceResult
{
    ReplaceFailed = 0,
    ReplacePending = 1,
    ReplaceDone = 2,
    ReplaceRefused = 3,
    ReplaceChanged = 4,
    ReplaceInUse = 5
};
int BeginReplaceFileContents(PlatformFile* Source, const std::u16string& SourcePath, const WritePiece* Pieces,
                             int PieceCount, int KeepTimes, PendingReplace* Pending);

// The second step: waits until the new file's data is on the disk, checks that
// the destination still is the file that was read, with the size and times it
// had then, and renames the new file over it; or, for a copy, names the copy,
// writes the result through the source, waits until it is on the disk and
// removes the copy. Closes both files, but for the old file of a rename,
// which Pending still holds (see SettleReplaceFileContents). Answers
// ReplaceDone, or ReplaceChanged or ReplaceFailed with the new file removed
// and the source as it now is (ReplaceChanged also when another program
// appended to the source while the result was written through it: the source
// is then as it was with the appended bytes). Where the system tells (Linux), a source that another
// program has open, or is opening, is not replaced: ReplaceInUse, the
// source as it is. That program could go on writing to the old file after
// the replace, and lose what it writes.
int FinishReplaceFileContents(PendingReplace* Pending);

// Answers 1 when the replace Pending was done by a rename whose old file it
// still holds, to be settled (see SettleReplaceFileContents), which gives
// the replace's last answer.
int IsReplaceSettling(const PendingReplace* Pending);

// The timing of the settle, which the caller decides: how old a rename is
// when its old file is let go, and how long the programs let into the old
// file may keep it open before it is let go (their appends are carried over
// once they have closed it), both in nanoseconds.
struct SettleTiming
{
    int64_t Age;
    int64_t LetInLimit;
};

// The third step, on POSIX, of a replace that FinishReplaceFileContents did
// by a rename (IsReplaceSettling). A program that found the old file under
// its name just before the rename may open it only afterwards: the rename
// cannot stop an open already under way. What it writes to the old file
// would be lost, so the old file is held, with a second name, until the
// replace is Timing.Age old; those opens wait meanwhile (Linux). Then they
// are let in, and the promise is one, whenever such a program is seen: a
// program that writes to the old file has its way. When it wrote to the old
// file (at once or once let in), or still has it open at the end of
// Timing.LetInLimit, the rename is undone: the old file, as that program
// left it, takes its name back, and the answer is ReplaceChanged (it wrote)
// or ReplaceInUse (it still has it open). A program that only read it
// changes nothing: ReplaceDone. The undo needs the second name, and the new
// file untouched since the rename: where the file system gives no second
// names, or another program wrote to the new file meanwhile too, what was
// appended to the old file is appended to the new one instead, and what was
// overwritten in it is lost (ReplaceDone).
// When the replace is younger than Timing.Age, SettleIfOld answers
// ReplacePending and does nothing, and SettleAtOnce does not wait.
// SettleAfterWaiting waits only where nothing else tells of those opens: an
// old file held with a lease (Linux) is settled at once, since its lease
// shows every open that reached it (one no open broke is let go at once,
// one whose opens wait lets them in at once); one held without a lease
// waits until the replace is old enough. Else Pending is settled and
// emptied, and its answer given. A Pending that is not settling answers
// ReplaceDone at once. An open whose lookup came before the rename and that
// reaches the lease only after the old file was let go (its way there takes
// microseconds, unless the opener is kept from running meanwhile) is not
// seen: the hold until Timing.Age, which SettleIfOld keeps while the caller
// has other work, covers those too; a settle that does not wait does not.
enum SettleWhen
{
    SettleIfOld = 0,
    SettleAfterWaiting = 1,
    SettleAtOnce = 2
};
int SettleReplaceFileContents(PendingReplace* Pending, int When, const SettleTiming& Timing);

// Gives a pending replace up: the new file is removed and the source, as it
// was, closed. A replace that is settling is settled at once (SettleAtOnce),
// no program let in, and its answer dropped.
void AbandonReplaceFileContents(PendingReplace* Pending);

// A replace still pending when its record goes (a walk left by an exception,
// when an allocation failed) is given up, so that no new file or second name
// of it stays behind.
inline PendingReplace::~PendingReplace()
{
    if (State) AbandonReplaceFileContents(this);
}

// Answers the attributes of the file or folder at Path, NO_PATH_ATTRIBUTES
// when the path names nothing. A link answers for what it names.
uint32_t GetPathAttributes(const std::u16string& Path);

// Creates one folder; its parent must exist. Answers 1 also when a folder of
// that name exists already (it is left as it is). On POSIX a new folder gets
// the permission bits of ModelFolder (the source folder it mirrors), masked
// by the umask, never wider: set-id and sticky bits are not given, and only
// the owner's write and search bits are added when the model lacks them, so
// that the run can fill the folder. Without a model, or one that cannot be
// read, 0777 masked by the umask. Nor does it get the group's or others'
// bits where a folder above the model, up to the root, does not let them
// search it (a folder reached only through a 0700 one gets none), and it
// gets the model's extended attributes, its access and default ACLs among
// them, as WriteNewFile gives a new file its source's. Windows ignores the
// model: a new folder takes the permissions its parent passes on.
int CreateOneFolder(const std::u16string& Path, const std::u16string& ModelFolder = std::u16string());

// --- Folders -----------------------------------------------------------------

// One entry of a folder listing: its attributes and its long name. A link
// has the attributes of what it leads to (a link to a folder has the folder
// bit; one that leads nowhere, those of a file) and IsLink set.
struct FolderEntry
{
    uint32_t Attributes;
    std::u16string Name;
    int IsLink = 0;
};

// An open listing of one folder.
struct FolderListing
{
    void* Handle;
};

// Starts listing the folder at FolderPath and delivers its first entry; "."
// and ".." are delivered like other entries. Answers 0 when the folder cannot
// be listed; LastFailureKind then tells FailureNoResources when no
// descriptor or memory was left for the listing, which is no fault of the
// folder.
int StartFolderListing(const std::u16string& FolderPath, FolderListing* Listing, FolderEntry* First);

// Delivers the next entry; answers 0 at the end of the folder and on any error.
int NextFolderEntry(FolderListing* Listing, FolderEntry* Entry);

// Ends a listing.
void EndFolderListing(FolderListing* Listing);

// A folder held open while a walk is in it. Its entries are reached by name
// in it: on POSIX every call is made relative to its descriptor and a link
// is followed only when the caller asks, so a folder swapped for a link
// meanwhile cannot redirect a step; on Windows the handle keeps the folder
// from being renamed or removed while it is held, and its entries are
// reached by its path. The folder's path is the caller's to keep (a walk
// holds one path for all its folders): each call below that may need it is
// given it, for messages and, on Windows, for the calls themselves.
struct PlatformFolder
{
    intptr_t Handle = -1;             // -1 when not open
    FileIdentity Identity = {0, 0};
    // POSIX: the group and other permission bits (of 0077) that the folders
    // above it, up to the root, leave open to reach it, as a folder made
    // after it takes them (see CreateFolderIn); -1 while not known.
    int32_t OpenAbove = -1;
};

// Opens the folder at Path, links in it followed (a walk's target). Answers 0
// when it is no folder or cannot be opened; LastFailureKind then tells
// FailureNoResources when no descriptor or memory was left.
int OpenFolder(const std::u16string& Path, PlatformFolder* Folder);

// Opens the folder Name of Parent, Path being its path; a link named Name
// is followed only with FollowLink, else it is refused.
// The link rule, for every link this layer follows in an entry of a held
// folder (folders here, files in OpenFileExclusiveIn, OpenFileToRead and
// CopyWholeFile): a link is followed only when its owner is the running
// user, an administrator (root), or the owner of what it leads to; a link of
// another user is refused, LastFailureKind then FailureOtherUsersLink, a
// file's Refusal OpenRefusedOtherUsersLink. On Windows the same holds for
// reparse points (symbolic links, junctions) and their owners.
int OpenFolderIn(const PlatformFolder* Parent, const std::u16string& Name, const std::u16string& Path, int FollowLink,
                 PlatformFolder* Folder);

// Opens the parent of the folder Child again, its path being ParentPath, and
// answers 1 only when it is still the folder Expected.
int ReopenParentFolder(const PlatformFolder* Child, std::u16string_view ParentPath, const FileIdentity& Expected,
                       PlatformFolder* Parent);

// Closes a held folder; one that is not open is left alone.
void CloseFolder(PlatformFolder* Folder);

// Lists the folder at Path, held as Folder, whole, "." and ".." left out, in
// the order the system gives. Answers 0 when it cannot be listed (see
// OpenFolder for the failure).
int ListFolder(const PlatformFolder* Folder, const std::u16string& Path, std::vector<FolderEntry>* Entries);

// OpenFileExclusive for the entry Name of Folder, its path being FilePath;
// a link named Name is followed to the file it leads to, which is the one
// opened and replaced.
int OpenFileExclusiveIn(const PlatformFolder* Folder, const std::u16string& Name, const std::u16string& FilePath,
                        PlatformFile* File);

// OpenFileExclusive(In) for a source that is only read, its result going into
// an output folder; with Folder, the file is the entry of that held folder
// that the last component of FilePath names. On POSIX it is opened for
// reading only, so that a read-only file, another user's file that may be
// read and a file on a read-only volume are read too, and held against other
// writers until it is closed: shared locks of both kinds, and a
// read lease (Linux), under which others' opens for writing wait. It is
// refused as in use when another program holds a lock to write it or has it
// open for writing, or when a write through it that a stopped run left
// unfinished cannot be completed through a descriptor that only reads.
// Windows: OpenFileExclusive, for writing, in both modes.
int OpenFileToRead(const PlatformFolder* Folder, const std::u16string& FilePath, PlatformFile* File);

// RemoveStaleTemporaryFiles for the folder at Path, held as Folder.
void RemoveStaleTemporaryFilesIn(const PlatformFolder* Folder, const std::u16string& Path);

// CreateOneFolder for the folder Name, of the path Path, directly in the
// held folder Parent. Its permissions come from the held folder Model, or
// are those of a folder without a model when Model is null. Answers 1 also
// when a folder of that name is there already. On POSIX, as in
// CreateOneFolder, the new folder gets no group or other bits that the
// folders above the model, up to the root, do not let through to it, and the
// model's extended attributes (its access and default ACLs).
int CreateFolderIn(const PlatformFolder* Parent, const std::u16string& Name, const std::u16string& Path,
                   const PlatformFolder* Model);

// A second hold of the same folder, closed on its own.
int DuplicateFolder(const PlatformFolder* Folder, PlatformFolder* Copy);

// The identity of the entry at Path, directly in the held folder Folder, a
// link followed; 0 when there is none.
int GetIdentityIn(const PlatformFolder* Folder, const std::u16string& Path, FileIdentity* Identity);

// IsFolderWithin for the held folder Folder, whose path is Path.
int IsHeldFolderWithin(const PlatformFolder* Folder, const std::u16string& Path, const FileIdentity& Ancestor,
                       FolderIdentities* Outside = nullptr);

// WriteNewFile and CopyWholeFile for an OutputPath directly in the held
// folder Folder: the new file is made, named and renamed in it.
int WriteNewFileIn(const PlatformFolder* Folder, const std::u16string& OutputPath, const WritePiece* Pieces,
                   int PieceCount, const PlatformFile* Source, int KeepTimes);
int CopyWholeFileIn(const PlatformFolder* Folder, const std::u16string& SourcePath, const std::u16string& OutputPath,
                    int KeepTimes);

// WriteNewFileIn in steps, as a replace in place, so that the flushes of
// several new files are waited for together: this first step writes the
// pieces to a new file in Folder, without its name, starts its write-out and
// answers ReplacePending, Pending holding the new file (the caller holds
// Folder open until the replace is finished or abandoned); then
// FinishReplaceFileContents puts its data on the disk and names it
// OutputPath, in place of a file there (ReplaceDone, or ReplaceFailed with
// the new file removed), and AbandonReplaceFileContents removes it. On a
// failure of this step, ReplaceFailed and nothing is left; ReplaceChanged
// when a file that pieces were copied from changed meanwhile (see
// IsSourceAsRead). Windows writes the file whole in this step: ReplaceDone.
int BeginNewFileIn(const PlatformFolder* Folder, const std::u16string& OutputPath, const WritePiece* Pieces,
                   int PieceCount, const PlatformFile* Source, int KeepTimes, PendingReplace* Pending);

// CopyWholeFileIn in BeginNewFileIn's steps: the file at SourcePath copied,
// in the kernel where it can, as it was when it was opened, to a new file in
// Folder, to be named OutputPath by FinishReplaceFileContents. Answers as
// BeginNewFileIn; a source that is no regular file, or that a link of
// another user leads to, is a failure of the kinds CopyWholeFile tells.
int BeginCopyIn(const PlatformFolder* Folder, const std::u16string& SourcePath, const std::u16string& OutputPath,
                int KeepTimes, PendingReplace* Pending);

int GetFolderIdentity(const std::u16string& FolderPath, FileIdentity* Identity);


// Answers 1 when the folder at FolderPath is the folder Ancestor or lies
// below it, its parents taken as the file system links them (a link to a
// folder is followed to where it leads); 0 when not, or when it cannot tell.
// Outside, when given, holds folders found before not to lie within
// Ancestor: on POSIX the way up stops at the first of them, and a folder
// found outside adds the folders it passed.
int IsFolderWithin(const std::u16string& FolderPath, const FileIdentity& Ancestor,
                   FolderIdentities* Outside = nullptr);

// Answers 1 when Name has the form of the name of a temporary file that this
// program writes beside a result before it replaces the destination. The
// name alone does not make a file one of them.
int IsTemporaryName(const std::u16string& Name);

// Removes a temporary file left behind by an earlier run that was stopped,
// unless a running program still holds it. On POSIX only a file that this
// program made is touched: a regular file of the running user whose name is
// bound to its own identity, or a copy of a result (it begins with the
// copy's header); any other file of such a name stays. A copy first
// completes the write through its target that it was made for, when the
// target is still that file, untouched or written as far as that write came;
// else it is only removed. A copy whose target is busy stays.
void RemoveStaleTemporaryFile(const std::u16string& Path);

// Does so for every file of a temporary name directly inside Folder. A folder
// that cannot be listed is left as it is.
void RemoveStaleTemporaryFiles(const std::u16string& Folder);

// --- Paths -------------------------------------------------------------------

// Answers the folder part of Path: everything before its last separator,
// searched down to index 1; the root "/" for a name directly in it; the
// whole path when there is no separator.
std::u16string FolderOf(const std::u16string& Path);

// Makes Path absolute (against the current folder), removes "." and ".."
// components and a trailing separator; a root keeps its separator. A ".."
// leads where the system takes it: on POSIX to the parent of the folder that
// the path before it reaches, links followed ("link/../x" is beside the
// link's target, not beside the link).
int MakeFullPath(const std::u16string& Path, std::u16string* Full);

// Answers 1 when the full path Path may not be a target: on POSIX the root
// folder of the file system ("/", however it is named); on Windows any path
// of 3 characters or fewer, a drive root among them.
int FallsUnderRootRule(const std::u16string& Path);

// As MakeFullPath, then with every link resolved as far as the path exists,
// so two names of one folder compare equal.
int ResolvePathForCheck(const std::u16string& Path, std::u16string* Resolved);

// Answers 1 when the first Length units of A and B name the same thing as the
// file system compares names (without regard to case on Windows).
int SamePathUnits(const char16_t* A, const char16_t* B, size_t Length);

// --- Buffers -----------------------------------------------------------------

// Obtains a buffer of exactly Size bytes, contents undefined; null on failure.
uint8_t* ObtainBuffer(uint32_t Size);

// Releases a buffer from ObtainBuffer; null is ignored.
void ReleaseBuffer(uint8_t* Buffer, uint32_t Size);

// Answers the most memory, in bytes, that the run may take: the lower of the
// limits of its address space and of its data (RLIMIT_AS, RLIMIT_DATA) where
// one is set; UINT64_MAX where none is, and always on Windows.
uint64_t MemoryLimit();

// Answers how many descriptors the run may hold open at once: the soft limit
// of open files (RLIMIT_NOFILE), at most 1 << 20. Windows sets no such limit
// for its handles: 1 << 20.
size_t DescriptorBudget();

// --- ANSI text ---------------------------------------------------------------

// Selects the code page for ConvertToAnsi by name (an iconv name such as
// CP932). Answers 0 for a code page this system cannot convert to. On
// Windows only the system's ANSI code page is used and the name is ignored.
int SelectAnsiCodePage(const char* Name);

// Converts the zero-terminated UTF-16 Text to the ANSI code page into Out
// (OutSize bytes), the terminator included; characters the code page lacks
// become its default character. Answers the bytes written, terminator
// included, or 0 when the output did not fit.
int ConvertToAnsi(const char16_t* Text, uint8_t* Out, int OutSize);

// Answers 1 when Byte is the first byte of a double-byte character of the
// ANSI code page.
int IsAnsiLeadByte(uint8_t Byte);

// Answers the bytes that the character of the ANSI code page beginning at
// Text[0] takes, 1 for a byte that begins none. Reads at most Length bytes
// (Length >= 1); a character whose last bytes lie beyond them answers more
// than Length.
int AnsiCharacterLength(const uint8_t* Text, int Length);

// --- The user --------------------------------------------------------

// Message flags, with the values of the Windows message box.
constexpr uint32_t MESSAGE_PLAIN = 0x00;    // MB_OK
constexpr uint32_t MESSAGE_WARNING = 0x30;  // MB_OK | MB_ICONWARNING
constexpr uint32_t MESSAGE_QUESTION = 0x23; // MB_YESNOCANCEL | MB_ICONQUESTION

// Shows a message to the user and returns once it was seen. Provided by the
// front end.
void ShowUserMessage(const std::u16string& Text, uint32_t Flags);

// Shows Text on the progress line. Provided by the front end; called from the
// worker thread.
void SetProgressText(const std::u16string& Text);

// --- Text at the system's edges ---------------------------------------------------

// UTF-8 to UTF-16 and back. Bytes that are not UTF-8 become the units DC80 to
// DCFF and come back as the same bytes, so every file name round-trips.
std::u16string Utf8ToPath(const std::string& Text);
std::string PathToUtf8(const std::u16string& Path);
