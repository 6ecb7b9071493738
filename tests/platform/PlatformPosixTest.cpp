// The POSIX platform layer against the world around it: other users, other
// programs, extended attributes, paths too long for the system, descriptors
// running out and runs cut short by SIGKILL. The tests run as root; where a
// case needs an ordinary user it runs in a child as nobody.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PosixTestSupport.h"
#include "TestSupport.h"
#include "platform/FaultPlan.h"
#include "platform/Platform.h"
#include "platform/TempName.h"
#include "slimmer/ProcessFile.h"
#include "walk/OutputFolders.h"
#include "walk/WriteQueue.h"

namespace {

// Old contents and a shorter result that differ in every block.
Bytes OldBytes(size_t Length) { return Cat({Text("ID3"), Repeat(0x11, Length - 3)}); }
Bytes NewBytes(size_t Length) { return Cat({Text("ID3"), Repeat(0x22, Length - 3)}); }

// Replaces the contents of Path by Result in both steps; answers what the
// second step answered, or what the first did when nothing was pending.
int ReplaceInTwoSteps(const std::u16string& Path, const Bytes& Result, int* Begun = nullptr)
{
    PlatformFile File;
    if (!OpenFileExclusive(Path, &File)) return -1;
    WritePiece Piece = {Result.data(), (uint32_t)Result.size()};
    PendingReplace Pending;
    int First = BeginReplaceFileContents(&File, Path, &Piece, 1, 0, &Pending);
    if (Begun) *Begun = First;
    if (First != ReplacePending) return First;
    int Second = FinishReplaceFileContents(&Pending);
    SettleReplaceFileContents(&Pending, SettleAfterWaiting, WalkSettleTiming);
    return Second;
}

// Runs Body in a child process as the user nobody; answers its exit code,
// or -1 when there is no such user or the child could not become it.
int RunAsNobody(int (*Body)(const std::u16string&), const std::u16string& Path)
{
    const passwd* Nobody = getpwnam("nobody");
    if (!Nobody) return -1;
    pid_t Child = fork();
    if (Child == 0)
    {
        if (setgid(Nobody->pw_gid) != 0 || setuid(Nobody->pw_uid) != 0) _exit(99);
        _exit(Body(Path));
    }
    int Status = 0;
    waitpid(Child, &Status, 0);
    return WIFEXITED(Status) && WEXITSTATUS(Status) != 99 ? WEXITSTATUS(Status) : -1;
}

void GiveToNobody(const std::u16string& Path)
{
    const passwd* Nobody = getpwnam("nobody");
    ASSERT_NE(nullptr, Nobody);
    ASSERT_EQ(0, chown(U8(Path).c_str(), Nobody->pw_uid, Nobody->pw_gid));
}

// --- A write through a file of more than one name -------------------------------

// A file of two names, a.mp3 and b.mp3, whose replace by a result was begun.
struct LinkedFile : ::testing::Test
{
    TempFolder Folder;
    std::u16string First = Folder.Join(u"a.mp3"), Second = Folder.Join(u"b.mp3");
    PlatformFile File;
    PendingReplace Pending;

    // Answers what the first step answers.
    int Begin(const Bytes& Old, const Bytes& Result)
    {
        WriteWholeFile(First, Old);
        if (link(U8(First).c_str(), U8(Second).c_str()) != 0 || !OpenFileExclusive(First, &File)) return -1;
        WritePiece Piece = {Result.data(), (uint32_t)Result.size()};
        return BeginReplaceFileContents(&File, First, &Piece, 1, 0, &Pending);
    }
};

// A file of two names keeps its inode: its result is written through it in
// the second step, after a copy was written beside it, and it may wait in
// the group until then like any other.
TEST_F(LinkedFile, WaitsInTheGroupAndStaysOneFile)
{
    Bytes Old = OldBytes(50000), Result = NewBytes(30000);
    ASSERT_EQ(ReplacePending, Begin(Old, Result));
    ino_t Inode = StatusOf(First).st_ino;
    EXPECT_EQ(Old, ContentOf(Second)) << "written before the second step";
    EXPECT_EQ(ReplaceDone, FinishReplaceFileContents(&Pending));
    EXPECT_EQ(Result, ContentOf(First));
    EXPECT_EQ(Result, ContentOf(Second));
    EXPECT_EQ(Inode, StatusOf(First).st_ino);
    EXPECT_EQ(std::vector<std::u16string>({u"a.mp3", u"b.mp3"}), ListFolder(Folder.Path)) << "the copy was left";
}

// Another program that appends to a linked file while its result waits: the
// file is left as it now is, the append kept.
TEST_F(LinkedFile, ChangedWhileItWaitsKeepsTheChange)
{
    Bytes Old = OldBytes(20000), Result = NewBytes(9000), Appended = Text("appended by another program");
    ASSERT_EQ(ReplacePending, Begin(Old, Result));
    int Fd = open(U8(Second).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(Fd, 0);
    ASSERT_EQ((ssize_t)Appended.size(), write(Fd, Appended.data(), Appended.size()));
    close(Fd);
    EXPECT_EQ(ReplaceChanged, FinishReplaceFileContents(&Pending));
    EXPECT_EQ(Cat({Old, Appended}), ContentOf(First));
    EXPECT_EQ(std::vector<std::u16string>({u"a.mp3", u"b.mp3"}), ListFolder(Folder.Path));
}

// A write through a file of two names whose result is read from the file
// itself, as a result's audio is: its old contents are kept in memory when
// short and in a file without a name beside it when long, and a write that
// fails puts them back from there; one that succeeds gives the result.
TEST_F(LinkedFile, OldContentsArePutBackFromMemoryOrFromAFile)
{
    struct SizeCase { const char* Name; size_t Size; };
    const SizeCase Cases[] = {{"InMemory", 50000}, {"InAFile", 12u << 20}};
    for (const SizeCase& Case : Cases)
    {
        for (int Fails = 0; Fails < 2; Fails++)
        {
            SCOPED_TRACE(testing::Message() << Case.Name << (Fails ? ", failing" : ", succeeding"));
            unlink(U8(First).c_str());
            unlink(U8(Second).c_str());
            // Bytes that differ from place to place: a part put back or copied
            // from the wrong place shows.
            Bytes Old(Case.Size), Head = Text("a new head");
            for (size_t I = 0; I < Old.size(); I++) Old[I] = (uint8_t)(I * 7 + I / 4093);
            WriteWholeFile(First, Old);
            ASSERT_EQ(0, link(U8(First).c_str(), U8(Second).c_str()));
            ASSERT_EQ(1, OpenFileExclusive(First, &File));
            // The new head, then the file's bytes from 1000 on, read from it.
            WritePiece Pieces[2] = {{Head.data(), Head.size()}, {nullptr, Old.size() - 1000, &File, 1000}};
            ASSERT_EQ(ReplacePending, BeginReplaceFileContents(&File, First, Pieces, 2, 0, &Pending));
            ino_t Inode = StatusOf(First).st_ino;
            {
                ScopedFaults Plan(Fails, OpReplace);  // after the part over the old bytes is written
                EXPECT_EQ(Fails ? ReplaceFailed : ReplaceDone, FinishReplaceFileContents(&Pending));
            }
            Bytes Want = Fails ? Old : Cat({Head, Bytes(Old.begin() + 1000, Old.end())});
            EXPECT_TRUE(Want == ContentOf(First));
            EXPECT_TRUE(Want == ContentOf(Second));
            EXPECT_EQ(Inode, StatusOf(First).st_ino);
            EXPECT_EQ(std::vector<std::u16string>({u"a.mp3", u"b.mp3"}), ListFolder(Folder.Path));
        }
    }
}

// Starts the replace of Path by Result in a child and kills it (SIGKILL) as
// soon as the file's bytes begin to change. Answers 1 when the child was
// killed before it was done.
int KillDuringWriteThrough(const std::u16string& Path, const Bytes& Result)
{
    struct stat Before = StatusOf(Path);
    pid_t Child = fork();
    if (Child == 0) _exit(ReplaceInTwoSteps(Path, Result) == ReplaceDone ? 0 : 1);
    int Killed = 0, Status = 0;
    for (;;)
    {
        struct stat Now;
        if (stat(U8(Path).c_str(), &Now) == 0 &&
            (Now.st_mtim.tv_sec != Before.st_mtim.tv_sec || Now.st_mtim.tv_nsec != Before.st_mtim.tv_nsec))
        {
            Killed = kill(Child, SIGKILL) == 0;
            break;
        }
        if (waitpid(Child, &Status, WNOHANG) == Child) return 0;
    }
    waitpid(Child, &Status, 0);
    return Killed && WIFSIGNALED(Status);
}

// Writes Old to a.mp3 in Folder, with the second name Second (b.mp3 beside
// it unless given), and kills a replace of it by Result inside its write
// through the file. Answers 1 when the file was left cut short (neither Old
// nor Result), 0 when the kill fell before or after the write itself.
int CutAWriteThroughShort(const TempFolder& Folder, const Bytes& Old, const Bytes& Result,
                          std::u16string Second = std::u16string())
{
    std::u16string First = Folder.Join(u"a.mp3");
    if (Second.empty()) Second = Folder.Join(u"b.mp3");
    WriteWholeFile(First, Old);
    if (link(U8(First).c_str(), U8(Second).c_str()) != 0)
    {
        ADD_FAILURE() << "no second name: " << std::strerror(errno);
        return 0;
    }
    if (!KillDuringWriteThrough(First, Result)) return 0;
    Bytes Now = ContentOf(First);
    return Now != Old && Now != Result;
}

// The ways a later run meets what a killed write through left.
struct RecoveryCase
{
    const char* Name;
    int ByOpen;       // 1: the file's open completes it; 0: the sweep of its folder
    int Elsewhere;    // the second name lies in another folder, without the copy, and is opened
};

// A run killed while it writes a result through a file of two names: the
// next run that opens the file, under either name, or that sweeps its
// folder, completes the write from the copy, under both names, and the copy
// goes.
TEST(PlatformPosix, WriteThroughCutShortIsCompletedFromItsCopy)
{
    const RecoveryCase Cases[] = {{"ByOpen", 1, 0}, {"ByOpenOfTheNameInAnotherFolder", 1, 1}, {"BySweep", 0, 0}};
    Bytes Old = OldBytes(48 << 20), Result = NewBytes(40 << 20);
    for (const RecoveryCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        int CutShort = 0;
        for (int Attempt = 0; Attempt < 10 && !CutShort; Attempt++)
        {
            TempFolder Folder;
            std::u16string First = Folder.Join(u"a.mp3"), Second = Folder.Join(u"b.mp3");
            if (Case.Elsewhere)
            {
                ASSERT_TRUE(MakeFolders(Folder.Join(u"other")));
                Second = Folder.Join(u"other/b.mp3");
            }
            if (!CutAWriteThroughShort(Folder, Old, Result, Second)) continue;
            CutShort = 1;
            ASSERT_EQ(3u, ListFolder(Folder.Path).size()) << "no copy beside a half-written file";
            if (Case.ByOpen)
            {
                PlatformFile File;
                ASSERT_EQ(1, OpenFileExclusive(Second, &File));
                Bytes Read(Result.size());
                EXPECT_EQ(Result.size(), File.Size);
                EXPECT_EQ(1, ReadFileAt(&File, Read.data(), (uint32_t)Read.size(), 0));
                EXPECT_EQ(Result, Read) << "the open read a half-written file";
                CloseFile(&File);
            }
            else
            {
                RemoveStaleTemporaryFiles(Folder.Path);
            }
            EXPECT_EQ(Result, ContentOf(First));
            EXPECT_EQ(Result, ContentOf(Second));
            EXPECT_EQ(std::vector<std::u16string>({u"a.mp3", Case.Elsewhere ? u"other" : u"b.mp3"}),
                      ListFolder(Folder.Path));
        }
        EXPECT_EQ(1, CutShort) << "no kill fell inside the write: nothing was tested";
    }
}

// A copy whose target another program changed after the kill, or that no
// longer names its file, is only removed: the file stays as it now is.
TEST(PlatformPosix, CopyOfAFileChangedSinceIsOnlyRemoved)
{
    Bytes Old = OldBytes(48 << 20), Result = NewBytes(40 << 20);
    const char* const Changes[] = {"appended", "replaced"};
    for (const char* Change : Changes)
    {
        SCOPED_TRACE(Change);
        int CutShort = 0;
        for (int Attempt = 0; Attempt < 10 && !CutShort; Attempt++)
        {
            TempFolder Folder;
            std::u16string First = Folder.Join(u"a.mp3");
            if (!CutAWriteThroughShort(Folder, Old, Result)) continue;
            CutShort = 1;
            Bytes Changed = Cat({ContentOf(First), Text("more")});
            if (std::strcmp(Change, "appended") == 0)
            {
                int Fd = open(U8(First).c_str(), O_WRONLY | O_APPEND);
                ASSERT_EQ(4, write(Fd, "more", 4));
                close(Fd);
            }
            else
            {
                ASSERT_EQ(0, unlink(U8(First).c_str()));
                WriteWholeFile(First, Changed);
            }
            RemoveStaleTemporaryFiles(Folder.Path);
            EXPECT_EQ(Changed, ContentOf(First));
            EXPECT_EQ(std::vector<std::u16string>({u"a.mp3", u"b.mp3"}), ListFolder(Folder.Path));
        }
        EXPECT_EQ(1, CutShort);
    }
}

// --- Temporary files ---------------------------------------------------------------

// Gives the file at Path the temporary name bound to its own identity, as a
// run stopped before its rename leaves a new file; answers the new path.
std::u16string AsStaleTemporaryFile(const std::u16string& Path)
{
    struct stat Status = StatusOf(Path);
    std::u16string Stale =
        MakeTemporaryPath(Path, BoundTemporaryNumber((uint64_t)Status.st_dev, (uint64_t)Status.st_ino, TemporaryNewFile, 0));
    EXPECT_EQ(0, rename(U8(Path).c_str(), U8(Stale).c_str()));
    return Stale;
}

struct StaleCase
{
    const char* Name;
    int Bound;        // its name carries its own identity's number
    int OtherUser;    // owned by nobody, read-only
    int Held;         // a running program holds it
    int Removed;
};

// Only a temporary file this program made is removed: a regular file of the
// running user whose name is bound to its own identity, held by no one. A
// file that only looks like one stays, above all a read-only file of
// another user.
TEST(PlatformPosix, OnlyTemporaryFilesOfThisProgramAreRemoved)
{
    const StaleCase Cases[] = {
        {"BoundToItself", 1, 0, 0, 1},
        {"RandomNumber", 0, 0, 0, 0},
        {"AnotherUsersReadOnlyFile", 1, 1, 0, 0},
        {"AnotherUsersFileOfARandomNumber", 0, 1, 0, 0},
        {"HeldByARunningProgram", 1, 0, 1, 0},
    };
    for (int OneByOne = 0; OneByOne < 2; OneByOne++)
    {
        for (const StaleCase& Case : Cases)
        {
            SCOPED_TRACE(std::string(Case.Name) + (OneByOne ? ", one file" : ", its folder"));
            TempFolder Folder;
            std::u16string Path = Folder.Join(u"made.mp3");
            WriteWholeFile(Path, Repeat(3, 500));
            std::u16string Stale = Case.Bound ? AsStaleTemporaryFile(Path) : MakeTemporaryPath(Path, 0x0123abcd);
            if (!Case.Bound)
            {
                ASSERT_EQ(0, rename(U8(Path).c_str(), U8(Stale).c_str()));
            }
            if (Case.OtherUser)
            {
                GiveToNobody(Stale);
                ASSERT_EQ(0, chmod(U8(Stale).c_str(), 0444));
            }
            int Holder = -1;
            if (Case.Held)
            {
                Holder = open(U8(Stale).c_str(), O_RDONLY);
                ASSERT_EQ(0, flock(Holder, LOCK_EX | LOCK_NB));
            }
            if (OneByOne)
                RemoveStaleTemporaryFile(Stale);
            else
                RemoveStaleTemporaryFiles(Folder.Path);
            if (Holder >= 0) close(Holder);
            EXPECT_EQ(Case.Removed, GetPathAttributes(Stale) == NO_PATH_ATTRIBUTES);
            // What the sweep makes to learn whether the file system keeps
            // permission bits goes again.
            std::vector<std::u16string> Left = ListFolder(Folder.Path);
            EXPECT_EQ(Case.Removed ? 0u : 1u, Left.size());
        }
    }
}

// --- Extended attributes -----------------------------------------------------------

// The system.posix_acl_access value of "u::rw-,u:<User>:r--,g::---,m::r--,o::---".
Bytes AclOfUser(uint32_t User) { return AccessAcl(6, User, 4, 0, 4, 0); }

// In place the new file carries every extended attribute of the old one
// before it takes its place: the ACL that gives one named user read access
// and takes it from the group, and user attributes. A default ACL of the
// folder does not give the result an ACL the file did not have.
TEST(PlatformPosix, ReplaceKeepsEveryExtendedAttribute)
{
    TempFolder Folder;
    std::u16string Path = Folder.Join(u"private.mp3"), Plain = Folder.Join(u"plain.mp3");
    WriteWholeFile(Path, OldBytes(6000));
    WriteWholeFile(Plain, OldBytes(6000));
    ASSERT_EQ(0, chmod(U8(Path).c_str(), 0640));
    Bytes Acl = AclOfUser(65534);
    SetAttributeOf(Path, "system.posix_acl_access", Acl);
    SetAttributeOf(Path, "user.first", Text("one"));
    SetAttributeOf(Path, "user.second", Repeat(0xAB, 3000));
    SetAttributeOf(Folder.Path, "system.posix_acl_default", AclOfUser(1));
    ino_t Inode = StatusOf(Path).st_ino;

    EXPECT_EQ(ReplaceDone, ReplaceInTwoSteps(Path, NewBytes(4000)));
    EXPECT_NE(Inode, StatusOf(Path).st_ino) << "not the replace by a new file";
    EXPECT_EQ(NewBytes(4000), ContentOf(Path));
    EXPECT_EQ(Acl, AttributeOf(Path, "system.posix_acl_access"));
    EXPECT_EQ(Text("one"), AttributeOf(Path, "user.first"));
    EXPECT_EQ(Repeat(0xAB, 3000), AttributeOf(Path, "user.second"));
    EXPECT_EQ(0640u, StatusOf(Path).st_mode & 07777);

    EXPECT_EQ(ReplaceDone, ReplaceInTwoSteps(Plain, NewBytes(4000)));
    EXPECT_EQ(Bytes(), AttributeOf(Plain, "system.posix_acl_access")) << "the folder's default ACL was taken";
}

int ReplaceAndAnswer(const std::u16string& Path) { return ReplaceInTwoSteps(Path, NewBytes(4000)); }

// An attribute a new file cannot be given (a security attribute, for a user
// other than root): the file keeps its inode and with it every attribute,
// and is rewritten through itself.
TEST(PlatformPosix, AttributeANewFileCannotCarryKeepsTheFile)
{
    TempFolder Folder;
    std::u16string Path = Folder.Join(u"labelled.mp3");
    WriteWholeFile(Path, OldBytes(6000));
    if (setxattr(U8(Path).c_str(), "security.plumora-test", "label", 5, 0) != 0)
        GTEST_SKIP() << "this system keeps no security attributes: " << std::strerror(errno);
    GiveToNobody(Path);
    GiveToNobody(Folder.Path);
    ino_t Inode = StatusOf(Path).st_ino;
    int Answer = RunAsNobody(ReplaceAndAnswer, Path);
    if (Answer < 0) GTEST_SKIP() << "cannot run as nobody";
    EXPECT_EQ(ReplaceDone, Answer);
    EXPECT_EQ(Inode, StatusOf(Path).st_ino);
    EXPECT_EQ(NewBytes(4000), ContentOf(Path));
    EXPECT_EQ(Text("label"), AttributeOf(Path, "security.plumora-test"));
    EXPECT_EQ(std::vector<std::u16string>({u"labelled.mp3"}), ListFolder(Folder.Path));
}

// --- Sources that are only read -------------------------------------------------

// Leases, which hold off other programs' opens for writing, are Linux's; the
// portable stand-ins have none.
#if defined(__linux__) && !defined(PLUMORA_PORTABLE_POSIX)
constexpr int SystemHasLeases = 1;
#else
constexpr int SystemHasLeases = 0;
#endif

// A source whose result goes elsewhere is opened for reading only: a
// read-only file is read, and until it is closed (its audio is copied from
// it after its read), other programs' opens for writing wait (refused here,
// as these open without waiting); once closed, they are let in.
TEST(PlatformPosix, SourceOnlyReadHoldsOffWritersUntilItIsClosed)
{
    TempFolder Folder;
    std::u16string Path = Folder.Join(u"a.mp3");
    WriteWholeFile(Path, OldBytes(3000));
    ASSERT_EQ(0, chmod(U8(Path).c_str(), 0444));
    PlatformFile File;
    ASSERT_EQ(1, OpenFileToRead(nullptr, Path, &File));
    EXPECT_EQ(0444u, File.Mode);
    if (!SystemHasLeases)
    {
        CloseFile(&File);
        GTEST_SKIP() << "no leases on this system";
    }
    int Writer = open(U8(Path).c_str(), O_WRONLY | O_NONBLOCK);
    int Error = errno;
    if (Writer >= 0) close(Writer);
    EXPECT_EQ(-1, Writer) << "a writer got in before the read";
    EXPECT_EQ(EWOULDBLOCK, Error);
    // So is the open of a run in place, for writing, before it looks further.
    PlatformFile InPlace;
    EXPECT_EQ(0, OpenFileExclusive(Path, &InPlace));
    EXPECT_EQ(OpenRefusedInUse, InPlace.Refusal);
    Bytes Read(File.Size);
    EXPECT_EQ(1, StartFileRead(&File));
    EXPECT_EQ(1, ReadFileAt(&File, Read.data(), (uint32_t)Read.size(), 0));
    EXPECT_EQ(1, EndFileRead(&File));
    EXPECT_EQ(OldBytes(3000), Read);
    Writer = open(U8(Path).c_str(), O_WRONLY | O_NONBLOCK);
    Error = errno;
    if (Writer >= 0) close(Writer);
    EXPECT_EQ(-1, Writer) << "a writer got in after the read, before the copy";
    EXPECT_EQ(EWOULDBLOCK, Error);
    EXPECT_EQ(1, IsSourceAsRead(&File));
    CloseFile(&File);
    Writer = open(U8(Path).c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_LE(0, Writer) << std::strerror(errno);
    if (Writer >= 0) close(Writer);
    EXPECT_EQ(OldBytes(3000), ContentOf(Path));
}

// The old file of a rename in place is held while the caller has other
// work (SettleIfOld), but a settle that waits (SettleAfterWaiting) lets it
// go at once when its lease shows that no open came: no wait would tell
// more. Here the hold is 10 s.
TEST(PlatformPosix, OldFileNoOneOpenedIsLetGoWithoutWaiting)
{
    TempFolder Folder;
    std::u16string Path = Folder.Join(u"a.mp3");
    WriteWholeFile(Path, OldBytes(3000));
    int Probe = open(U8(Path).c_str(), O_RDWR);
    int Leases = SystemHasLeases && Probe >= 0 && fcntl(Probe, F_SETLEASE, F_WRLCK) == 0;
    if (Probe >= 0) close(Probe);
    if (!Leases) GTEST_SKIP() << "this file system grants no leases";
    PlatformFile File;
    ASSERT_EQ(1, OpenFileExclusive(Path, &File));
    Bytes Result = NewBytes(2000);
    WritePiece Piece = {Result.data(), Result.size()};
    PendingReplace Pending;
    ASSERT_EQ(ReplacePending, BeginReplaceFileContents(&File, Path, &Piece, 1, 0, &Pending));
    ASSERT_EQ(ReplaceDone, FinishReplaceFileContents(&Pending));
    ASSERT_EQ(1, IsReplaceSettling(&Pending));
    const SettleTiming Long = {(int64_t)10 * 1000000000, 100000000};
    EXPECT_EQ(ReplacePending, SettleReplaceFileContents(&Pending, SettleIfOld, Long));
    EXPECT_EQ(2u, ListFolder(Folder.Path).size()) << "the old file was let go while the caller had other work";
    auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReplaceDone, SettleReplaceFileContents(&Pending, SettleAfterWaiting, Long));
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5)) << "the settle waited for the hold";
    EXPECT_EQ(0, IsReplaceSettling(&Pending));
    EXPECT_EQ(NewBytes(2000), ContentOf(Path));
    EXPECT_EQ(std::vector<std::u16string>({u"a.mp3"}), ListFolder(Folder.Path)) << "the second name was left";
}

// A source another program writes, or holds locked to write, is refused as
// in use: what is read could be torn.
TEST(PlatformPosix, SourceOnlyReadIsRefusedWhileAnotherProgramWritesIt)
{
    TempFolder Folder;
    std::u16string Path = Folder.Join(u"a.mp3");
    WriteWholeFile(Path, OldBytes(3000));
    struct Holder
    {
        const char* Name;
        int Flags;
        int Lock;  // a flock to take, or 0
    };
    const Holder Holders[] = {
        {"open for writing", O_WRONLY, 0},
        {"locked with flock", O_RDONLY, LOCK_EX},
    };
    for (const Holder& Case : Holders)
    {
        SCOPED_TRACE(Case.Name);
        if (Case.Flags != O_RDONLY && !SystemHasLeases) continue;  // an opener is seen by its lease
        int Held = open(U8(Path).c_str(), Case.Flags);
        ASSERT_LE(0, Held);
        if (Case.Lock)
        {
            ASSERT_EQ(0, flock(Held, Case.Lock | LOCK_NB));
        }
        PlatformFile File;
        EXPECT_EQ(0, OpenFileToRead(nullptr, Path, &File));
        EXPECT_EQ(OpenRefusedInUse, File.Refusal);
        close(Held);
        ASSERT_EQ(1, OpenFileToRead(nullptr, Path, &File));
        CloseFile(&File);
    }
}

// Where no lease can be had (another user's file, for a user other than
// root), the read fails as in use when the file changed after the open; an
// unchanged one is read.
int ReadOnceChangedOrNot(const std::u16string& Path)
{
    int Answers = 0;
    for (int Change = 0; Change < 2; Change++)
    {
        PlatformFile File;
        if (!OpenFileToRead(nullptr, Path, &File)) return 10 + File.Refusal;
        if (Change)
        {
            int Writer = open(U8(Path).c_str(), O_WRONLY | O_APPEND);
            if (Writer < 0 || write(Writer, "x", 1) != 1) return 20;
            close(Writer);
        }
        Bytes Read(File.Size);
        int Got = StartFileRead(&File) && ReadFileAt(&File, Read.data(), (uint32_t)Read.size(), 0) &&
                  EndFileRead(&File);
        if (Got != !Change || (Change && File.Refusal != OpenRefusedInUse)) return 30 + Change;
        Answers += Got;
        CloseFile(&File);
    }
    return Answers == 1 ? 0 : 40;
}

TEST(PlatformPosix, SourceOnlyReadWithoutALeaseIsCheckedAfterTheRead)
{
    TempFolder Folder;
    std::u16string Path = Folder.Join(u"a.mp3");
    WriteWholeFile(Path, OldBytes(3000));
    ASSERT_EQ(0, chmod(U8(Path).c_str(), 0666));  // root's file, which nobody may write but not lease
    GiveToNobody(Folder.Path);
    int Answer = RunAsNobody(ReadOnceChangedOrNot, Path);
    if (Answer < 0) GTEST_SKIP() << "cannot run as nobody";
    EXPECT_EQ(0, Answer);
}

// --- File systems that keep no permission bits ------------------------------------

struct RefusedModeCase
{
    const char* Name;
    int Error;      // what the file system answers a permission change
    mode_t Source;  // the source's bits; the new file shows 0600 before it is given them
    int Answer;
};

// FAT and exFAT keep no permission bits per file and refuse to change them:
// the kernel's drivers with EPERM for bits they cannot store, FAT through
// FUSE with ENOSYS for every change. A new file that shows the source's
// bits already has lost nothing, and takes the file's place; one that lacks
// them leaves the file as it is, as any other failure does.
TEST(PlatformPosix, RefusedPermissionChangeLosesNothingTheNewFileShows)
{
    const RefusedModeCase Cases[] = {
        {"KernelFatRefusesBitsItShowsAlready", EPERM, 0600, ReplaceDone},
        {"FuseFatRefusesEveryChange", ENOSYS, 0600, ReplaceDone},
        {"RefusedAsUnsupported", EOPNOTSUPP, 0600, ReplaceDone},
        {"RefusedBitsTheNewFileLacks", EPERM, 0644, ReplaceFailed},
        {"FailureThatIsNoRefusal", EIO, 0600, ReplaceFailed},
    };
    mode_t Saved = umask(022);
    for (const RefusedModeCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        TempFolder Folder;
        std::u16string Path = Folder.Join(u"song.mp3");
        WriteWholeFile(Path, OldBytes(6000));
        ASSERT_EQ(0, chmod(U8(Path).c_str(), Case.Source));
        ino_t Inode = StatusOf(Path).st_ino;
        ScopedFaults Refusal(1, OpRefuseMode, Case.Error);
        EXPECT_EQ(Case.Answer, ReplaceInTwoSteps(Path, NewBytes(4000)));
        EXPECT_EQ(1, Refusal.Fired());
        int Done = Case.Answer == ReplaceDone;
        EXPECT_EQ(Done ? NewBytes(4000) : OldBytes(6000), ContentOf(Path));
        EXPECT_EQ(Done, StatusOf(Path).st_ino != Inode) << "replaced by a new file, or not at all";
        EXPECT_EQ(Case.Source, StatusOf(Path).st_mode & 07777);
        EXPECT_EQ(std::vector<std::u16string>({u"song.mp3"}), ListFolder(Folder.Path));
    }
    umask(Saved);
}

// --- Permissions of what an output folder receives --------------------------------

struct ModeCase
{
    const char* Name;
    mode_t Umask;
    mode_t Source;
    mode_t Folder;  // what a folder made after a source folder of that mode gets
    mode_t File;    // what a file written after a source file of that mode gets
};

// A folder or file made for the output tree gets its source's permission
// bits masked by the umask: never wider, never set-id, sticky or executable
// (a folder keeps the owner's write and search bits, so that it can be
// filled).
TEST(PlatformPosix, OutputFoldersAndFilesAreNoWiderThanTheirSources)
{
    const ModeCase Cases[] = {
        {"Private", 022, 0700, 0700, 0600},
        {"GroupReadable", 022, 0750, 0750, 0640},
        {"Open", 022, 0777, 0755, 0644},
        {"SetIdAndSticky", 022, 07775, 0755, 0644},
        {"ReadOnlyForTheOwner", 022, 0500, 0700, 0400},
        {"StrictUmask", 077, 0755, 0700, 0600},
        {"NoUmask", 0, 0751, 0751, 0640},
    };
    mode_t Saved = umask(0);
    for (const ModeCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        TempFolder Folder;
        std::u16string Model = Folder.Join(u"source"), Made = Folder.Join(u"made"), Output = Folder.Join(u"out.mp3");
        ASSERT_EQ(0, mkdir(U8(Model).c_str(), 0700));
        ASSERT_EQ(0, chmod(U8(Model).c_str(), Case.Source));
        umask(Case.Umask);
        EXPECT_EQ(1, CreateOneFolder(Made, Model));
        PlatformFile Source = {};
        Source.Mode = Case.Source;
        Bytes Result = NewBytes(100);
        WritePiece Piece = {Result.data(), (uint32_t)Result.size()};
        EXPECT_EQ(1, WriteNewFile(Output, &Piece, 1, &Source, 0));
        umask(0);
        EXPECT_EQ(Case.Folder, StatusOf(Made).st_mode & 07777);
        EXPECT_EQ(Case.File, StatusOf(Output).st_mode & 07777);
        chmod(U8(Model).c_str(), 0700);
    }
    umask(Saved);
}

// A folder tree made for an output folder takes its modes level by level
// from the source folders it mirrors (a folder below one that shuts others
// out is shut too: see tests/platform/OtherUsersTest.cpp).
TEST(PlatformPosix, FolderTreeTakesEachLevelsModeFromItsModel)
{
    TempFolder Folder;
    mode_t Saved = umask(022);
    ASSERT_TRUE(MakeFolders(Folder.Join(u"Music/Album/CD1")));
    ASSERT_EQ(0, chmod(U8(Folder.Path).c_str(), 0755));
    ASSERT_EQ(0, chmod(U8(Folder.Join(u"Music/Album")).c_str(), 0711));
    ASSERT_EQ(0, chmod(U8(Folder.Join(u"Music/Album/CD1")).c_str(), 0750));
    ASSERT_TRUE(MakeFolders(Folder.Join(u"Out")));
    EXPECT_EQ(1, CreateDirectoryTree(Folder.Join(u"Out/Album/CD1"), Folder.Join(u"Music/Album/CD1")));
    umask(Saved);
    EXPECT_EQ(0711u, StatusOf(Folder.Join(u"Out/Album")).st_mode & 07777);
    EXPECT_EQ(0750u, StatusOf(Folder.Join(u"Out/Album/CD1")).st_mode & 07777);
}

// --- Paths -------------------------------------------------------------------------

// ".." after a link is the parent of the link's target, as the system takes it.
// Folders found outside the target stop later climbs; a link that leads into
// the target is still found within it, whatever the set holds.
TEST(PlatformPosix, FolderWithinStopsAtFoldersFoundOutside)
{
    TempFolder Folder;
    std::u16string Target = Folder.Join(u"Music"), Out = Folder.Join(u"Out");
    ASSERT_TRUE(MakeFolders(Target + u"/sub"));
    ASSERT_TRUE(MakeFolders(Out + u"/a/b"));
    ASSERT_EQ(0, symlink(U8(Target + u"/sub").c_str(), U8(Out + u"/a/link").c_str()));
    FileIdentity Music, Outer;
    ASSERT_TRUE(GetFolderIdentity(Target, &Music));
    ASSERT_TRUE(GetFolderIdentity(Out + u"/a", &Outer));
    FolderIdentities Outside;
    EXPECT_EQ(0, IsFolderWithin(Out + u"/a", Music, &Outside));
    EXPECT_EQ(1u, Outside.count(Outer));
    size_t Known = Outside.size();
    EXPECT_EQ(0, IsFolderWithin(Out + u"/a/b", Music, &Outside));
    EXPECT_EQ(Known + 1, Outside.size()) << "the climb went past the folder known outside";
    EXPECT_EQ(1, IsFolderWithin(Out + u"/a/link", Music, &Outside));
    EXPECT_EQ(1, IsFolderWithin(Target + u"/sub", Music, &Outside));
    EXPECT_EQ(Known + 1, Outside.size());
}

TEST(PlatformPosix, FullPathTakesDotDotAfterTheLinkIsFollowed)
{
    TempFolder Folder;
    ASSERT_TRUE(MakeFolders(Folder.Join(u"real/inner")));
    ASSERT_TRUE(MakeFolders(Folder.Join(u"Album")));
    ASSERT_EQ(0, symlink(U8(Folder.Join(u"real/inner")).c_str(), U8(Folder.Join(u"link")).c_str()));
    struct { const char16_t* Path; const char16_t* Full; } Cases[] = {
        {u"link/../Album", u"real/Album"},
        {u"link/./../../Album", u"Album"},
        {u"real/inner/../Album", u"real/Album"},
        {u"missing/../Album", u"Album"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(U8(Case.Path));
        std::u16string Full;
        ASSERT_EQ(1, MakeFullPath(Folder.Join(Case.Path), &Full));
        EXPECT_EQ(Folder.Join(Case.Full), Full);
    }
}

// The root rule on POSIX: the root folder itself, however it is named, and
// nothing else, however short.
TEST(PlatformPosix, OnlyTheRootFallsUnderTheRootRule)
{
    TempFolder Folder;
    std::u16string Link = Folder.Join(u"root");
    ASSERT_EQ(0, symlink("/", U8(Link).c_str()));
    struct { std::u16string Path; int Root; } Cases[] = {
        {u"/", 1}, {Link, 1}, {u"/ab", 0}, {u"", 0}, {u"/a", 0}, {u"/tmp", 0},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(U8(Case.Path));
        EXPECT_EQ(Case.Root, FallsUnderRootRule(Case.Path));
    }
}

// Every call that takes a path reaches a file whose path is longer than
// the system takes in one call (PATH_MAX).
TEST(PlatformPosix, PathsLongerThanPathMaxAreReached)
{
    TempFolder Folder;
    std::u16string Deep = Folder.Path;
    std::u16string Component(200, u'd');
    while (U8(Deep).size() < 2 * PATH_MAX)
    {
        Deep += u"/" + Component;
        ASSERT_EQ(1, CreateOneFolder(Deep)) << U8(Deep).size() << " bytes";
    }
    std::u16string File = Deep + u"/a.mp3", Copy = Deep + u"/b.mp3";
    Bytes Old = OldBytes(3000), Result = NewBytes(2000);
    WritePiece Piece = {Old.data(), (uint32_t)Old.size()};
    EXPECT_TRUE(GetPathAttributes(Deep) & FILE_ATTRIBUTE_DIRECTORY_BIT);
    ASSERT_EQ(1, WriteNewFile(File, &Piece, 1, nullptr, 0));
    EXPECT_EQ(FILE_ATTRIBUTE_NORMAL_BIT, GetPathAttributes(File));
    EXPECT_EQ(1, CopyWholeFile(File, Copy, 0));
    EXPECT_EQ(ReplaceDone, ReplaceInTwoSteps(File, Result));

    PlatformFile Open;
    ASSERT_EQ(1, OpenFileExclusive(Copy, &Open));
    Bytes Read(Old.size());
    EXPECT_EQ(1, ReadFileAt(&Open, Read.data(), (uint32_t)Read.size(), 0));
    EXPECT_EQ(Old, Read);
    CloseFile(&Open);
    ASSERT_EQ(1, OpenFileExclusive(File, &Open));
    Read.resize(Result.size());
    EXPECT_EQ(1, ReadFileAt(&Open, Read.data(), (uint32_t)Read.size(), 0));
    EXPECT_EQ(Result, Read);
    CloseFile(&Open);

    FolderListing Listing;
    FolderEntry Entry;
    std::vector<std::u16string> Names;
    ASSERT_EQ(1, StartFolderListing(Deep, &Listing, &Entry));
    do
    {
        Names.push_back(Entry.Name);
    } while (NextFolderEntry(&Listing, &Entry));
    EndFolderListing(&Listing);
    std::sort(Names.begin(), Names.end());
    EXPECT_EQ(std::vector<std::u16string>({u".", u"..", u"a.mp3", u"b.mp3"}), Names);

    FileIdentity Top;
    ASSERT_EQ(1, GetFolderIdentity(Folder.Path, &Top));
    EXPECT_EQ(1, IsFolderWithin(Deep, Top));
    FileIdentity Bottom;
    EXPECT_EQ(1, GetFolderIdentity(Deep, &Bottom));
    // The whole chain goes with a tool that walks by descriptors too.
    EXPECT_EQ(0, std::system(("rm -rf '" + U8(Folder.Path) + "/" + U8(Component) + "'").c_str()));
}

// --- Descriptors running out -------------------------------------------------------

// With no descriptor left an open or a listing fails as a lack of resources,
// never as a file that is missing or a folder that cannot be listed.
TEST(PlatformPosix, RunningOutOfDescriptorsIsNoFaultOfTheFile)
{
    TempFolder Folder;
    std::u16string Path = Folder.Join(u"a.mp3");
    WriteWholeFile(Path, OldBytes(100));
    struct rlimit Saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &Saved));
    struct rlimit Low = Saved;
    Low.rlim_cur = 256;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &Low));
    std::vector<int> Held;
    for (int Fd; (Fd = dup(2)) >= 0;) Held.push_back(Fd);
    PlatformFile File;
    int Opened = OpenFileExclusive(Path, &File);
    int Refusal = File.Refusal;
    FolderListing Listing;
    FolderEntry Entry;
    int Listed = StartFolderListing(Folder.Path, &Listing, &Entry);
    int Kind = LastFailureKind();
    for (int Fd : Held) close(Fd);
    setrlimit(RLIMIT_NOFILE, &Saved);
    EXPECT_EQ(0, Opened);
    EXPECT_EQ(OpenRefusedNoResources, Refusal);
    EXPECT_EQ(0, Listed);
    EXPECT_EQ(FailureNoResources, Kind);
    ASSERT_EQ(1, OpenFileExclusive(Path, &File));
    CloseFile(&File);
}

}  // namespace
