// The Win32 side of the platform layer, run for real (under Wine in the
// Japanese locale): the ANSI code page 932, paths beyond MAX_PATH, names
// compared without regard to case, hard links, kept attributes, private
// heaps and temporary files held by a running rewrite.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/FaultPlan.h"
#include "platform/Platform.h"
#include "platform/ResultCopy.h"
#include "platform/TempName.h"
#include "walk/JobState.h"
#include "shell/Setup.h"
#include "slimmer/ProcessFile.h"
#include "walk/WalkPath.h"
#include "walk/OutputFolders.h"

namespace {

const wchar_t* W(const std::u16string& Text) { return reinterpret_cast<const wchar_t*>(Text.c_str()); }

Bytes Messy() { return Cat({Repeat(0x33, 40), Audio(1000), Id3v1Block("a"), Id3v1Block("b")}); }
Bytes Slim() { return Cat({Audio(1000), Id3v1Block("b")}); }

// Bytes of the whole file at Path, read through the platform layer itself (the
// test helpers' streams stop at MAX_PATH).
Bytes ReadThroughPlatform(const std::u16string& Path)
{
    PlatformFile File;
    if (!OpenFileExclusive(Path, &File)) return {};
    uint64_t Size = 0;
    Bytes Content;
    if (GetOpenFileSize(&File, &Size))
    {
        Content.resize((size_t)Size);
        if (!ReadFileAt(&File, Content.data(), (uint32_t)Size, 0)) Content.clear();
    }
    CloseFile(&File);
    return Content;
}

// Writes Content as a new file at Path through the platform layer.
int WriteThroughPlatform(const std::u16string& Path, const Bytes& Content)
{
    WritePiece Piece = {Content.data(), (uint32_t)Content.size()};
    return WriteNewFile(Path, &Piece, 1, nullptr, 0);
}

// The names in Folder, "." and ".." included, sorted, listed through the
// platform layer itself; none when it cannot be listed.
std::vector<std::u16string> NamesThroughPlatform(const std::u16string& Folder)
{
    FolderListing Listing;
    FolderEntry Entry;
    std::vector<std::u16string> Names;
    if (!StartFolderListing(Folder, &Listing, &Entry)) return Names;
    do Names.push_back(Entry.Name);
    while (NextFolderEntry(&Listing, &Entry));
    EndFolderListing(&Listing);
    std::sort(Names.begin(), Names.end());
    return Names;
}

// A file's index on its volume, from a name.
uint64_t FileIndexOf(const std::u16string& Path)
{
    HANDLE Handle = CreateFileW(W(Path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (Handle == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION Information = {};
    GetFileInformationByHandle(Handle, &Information);
    CloseHandle(Handle);
    return (uint64_t)Information.nFileIndexHigh << 32 | Information.nFileIndexLow;
}

}  // namespace

// --- ANSI code page -------------------------------------------------------------

// The conversions both systems share are in AnsiTest.cpp.
TEST(Win32Ansi, SystemCodePageIs932)
{
    ASSERT_EQ(932u, GetACP()) << "the tests run in the Japanese locale (LANG=ja_JP.UTF-8 under Wine)";
    // A character that code page 932 lacks becomes a stand-in, not nothing.
    Bytes Out(62, 0xEE);
    int Length = ConvertToAnsi(u"A\U0001F600B", Out.data(), 62);
    ASSERT_GE(Length, 4);
    EXPECT_EQ('A', Out[0]);
    EXPECT_EQ('B', Out[(size_t)Length - 2]);
    EXPECT_EQ(0, Out[(size_t)Length - 1]);
}

TEST(Win32Ansi, LeadBytesOf932)
{
    for (int Byte = 0; Byte < 256; Byte++)
    {
        SCOPED_TRACE(Byte);
        int Lead = (Byte >= 0x81 && Byte <= 0x9F) || (Byte >= 0xE0 && Byte <= 0xFC);
        EXPECT_EQ(Lead, IsAnsiLeadByte((uint8_t)Byte));
    }
    EXPECT_EQ(1, SelectAnsiCodePage("CP936"));  // the name is ignored: the system's code page stays
    EXPECT_EQ(1, IsAnsiLeadByte(0x81));
    EXPECT_EQ(0, IsAnsiLeadByte(0xA1));
}

// --- Paths -----------------------------------------------------------------------

TEST(Win32Paths, FullPaths)
{
    struct { const char16_t* Path; const char16_t* Full; } Cases[] = {
        {u"C:\\a\\b\\", u"C:\\a\\b"},
        {u"C:\\a\\.\\b\\..\\c", u"C:\\a\\c"},
        {u"C:/a/b", u"C:\\a\\b"},
        {u"C:\\", u"C:\\"},
        {u"C:\\..", u"C:\\"},
        {u"C:\\a\\\\", u"C:\\a"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(U8(Case.Path));
        std::u16string Full;
        ASSERT_EQ(1, MakeFullPath(Case.Path, &Full));
        EXPECT_EQ(std::u16string(Case.Full), Full);
    }
    std::u16string Relative;
    ASSERT_EQ(1, MakeFullPath(u"x\\y", &Relative));
    EXPECT_EQ(u":\\", Relative.substr(1, 2));
    EXPECT_EQ(u"\\x\\y", Relative.substr(Relative.size() - 4));
    EXPECT_EQ(0, MakeFullPath(u"", &Relative));
}

// A drive letter and colon alone is the drive's root, also while the current
// folder lies on that drive.
TEST(Win32Paths, BareDriveIsItsRoot)
{
    TempFolder Folder;
    wchar_t Saved[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, Saved), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(W(Folder.Path)));
    std::u16string Drive = Folder.Path.substr(0, 2), Full;
    EXPECT_EQ(1, MakeFullPath(Drive, &Full));
    SetCurrentDirectoryW(Saved);
    EXPECT_EQ(Drive + u"\\", Full);
}

TEST(Win32Paths, NamesCompareWithoutRegardToCase)
{
    struct { const char16_t* A; const char16_t* B; int Same; } Cases[] = {
        {u"C:\\Music\\Album", u"c:\\MUSIC\\album", 1},
        {u"C:\\Ｍｕｓｉｃ", u"C:\\ｍｕｓｉｃ", 1},  // full-width letters have case too
        {u"C:\\Music\\Album", u"C:\\Music\\Albun", 0},
        {u"C:\\音楽", u"C:\\音楽", 1},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(U8(Case.A));
        std::u16string A = Case.A, B = Case.B;
        ASSERT_EQ(A.size(), B.size());
        EXPECT_EQ(Case.Same, SamePathUnits(A.data(), B.data(), A.size()));
    }
}

TEST(Win32Paths, ResolvedPathsKeepWhatDoesNotExistYet)
{
    TempFolder Folder;
    MakeFolders(Folder.Join(u"Music/Album"));
    std::u16string Existing, Upper, Missing;
    ASSERT_EQ(1, ResolvePathForCheck(Folder.Join(u"Music/Album"), &Existing));
    std::u16string UpperName = Folder.Join(u"MUSIC/ALBUM");
    ASSERT_EQ(1, ResolvePathForCheck(UpperName, &Upper));
    EXPECT_EQ(1, Existing.size() == Upper.size() && SamePathUnits(Existing.data(), Upper.data(), Existing.size()));
    ASSERT_EQ(1, ResolvePathForCheck(Folder.Join(u"Music/Album/new/deeper"), &Missing));
    EXPECT_EQ(Existing + u"\\new\\deeper", Missing);
}

// The output-folder checks of the setup see the names as the file system does.
TEST(Win32Setup, RefusalsIgnoreLetterCase)
{
    TempFolder Folder;
    MakeFolders(Folder.Join(u"Music/Album/CD1"));
    MakeFolders(Folder.Join(u"Out"));
    static std::vector<std::u16string> Picks;
    struct Script
    {
        static int Ask(const std::u16string&) { return AnswerNo; }
        static int Browse(std::u16string* Path, int)
        {
            if (Picks.empty()) return 0;
            *Path = Picks.front();
            Picks.erase(Picks.begin());
            return 1;
        }
    };
    const SetupUser User = {Script::Ask, Script::Browse};
    std::u16string Album = Folder.Join(u"Music/Album");
    struct { const char* Name; std::u16string Pick; const char16_t* Message; } Cases[] = {
        {"ParentInCapitals", Folder.Join(u"MUSIC"), u"同じフォルダには保存できません"},
        {"TargetInCapitals", Folder.Join(u"MUSIC/ALBUM"), u"対象フォルダの内部には保存できません"},
        {"BelowTargetInSmallLetters", Folder.Join(u"music/album/cd1"), u"対象フォルダの内部には保存できません"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        ResetJobState();
        ClearHookRecord();
        Picks = {Case.Pick, Folder.Join(u"Out")};
        ASSERT_EQ(1, RunSetup(&Album, &User));
        EXPECT_EQ(std::vector<std::u16string>({Case.Message}), Hooks.Messages);
        EXPECT_EQ(Folder.Join(u"Out/Album"), Job.OutputRoot);
    }
}

// --- Paths beyond MAX_PATH ----------------------------------------------------------

struct LongTree
{
    TempFolder Folder;
    std::u16string Deep;  // a folder path of more than 259 characters
    LongTree()
    {
        Deep = Folder.Path;
        int Level = 0;
        while (Deep.size() <= 300) Deep += u"\\長いフォルダの名前_" + std::u16string(40, (char16_t)(u'a' + Level++));
    }
};

TEST(Win32LongPaths, FilesAndFoldersBeyondMaxPath)
{
    LongTree Tree;
    ASSERT_GT(Tree.Deep.size(), 259u);
    EXPECT_EQ(1, CreateDirectoryTree(Tree.Deep));
    EXPECT_TRUE(GetPathAttributes(Tree.Deep) & FILE_ATTRIBUTE_DIRECTORY_BIT);
    std::u16string Song = Tree.Deep + u"\\曲.mp3";
    ASSERT_EQ(1, WriteThroughPlatform(Song, Messy()));
    EXPECT_EQ(Messy(), ReadThroughPlatform(Song));

    EXPECT_EQ(std::vector<std::u16string>({u".", u"..", u"曲.mp3"}), NamesThroughPlatform(Tree.Deep));

    EXPECT_EQ(FileRewritten, ProcessFileAtOnce(Song, u""));
    EXPECT_EQ(Slim(), ReadThroughPlatform(Song));
    FileIdentity Identity;
    EXPECT_EQ(1, GetFolderIdentity(Tree.Deep, &Identity));
}

// In the extended-length form no component is interpreted: a name that ends
// in a dot, which the plain form would cut, keeps it.
TEST(Win32LongPaths, NamesAreTakenLiterally)
{
    LongTree Tree;
    ASSERT_EQ(1, CreateDirectoryTree(Tree.Deep));
    ASSERT_EQ(1, CreateOneFolder(Tree.Deep + u"\\ドットで終わる."));
    ASSERT_EQ(1, WriteThroughPlatform(Tree.Deep + u"\\ドットで終わる.\\a.mp3", Messy()));
    EXPECT_EQ(std::vector<std::u16string>({u".", u"..", u"ドットで終わる."}), NamesThroughPlatform(Tree.Deep));
    EXPECT_EQ(Messy(), ReadThroughPlatform(Tree.Deep + u"\\ドットで終わる.\\a.mp3"));
}

TEST(Win32LongPaths, WalkReachesFilesBeyondMaxPathAndMirrorsThem)
{
    LongTree Tree;
    ASSERT_EQ(1, CreateDirectoryTree(Tree.Deep));
    ASSERT_EQ(1, WriteThroughPlatform(Tree.Deep + u"\\a.mp3", Messy()));
    ResetJobState();
    ClearHookRecord();
    std::u16string Target = Tree.Folder.Path;
    std::u16string Out = Tree.Folder.Join(u"出力");
    Job.SourcePath = Job.SourceBaseDir = Target;
    Job.OutputRoot = Out;
    WalkPath(GetPathAttributes(Target), Target, u"");
    EXPECT_EQ(1, Job.FileCount.load());
    EXPECT_EQ(1, Job.RewrittenCount.load());
    std::u16string Mirrored = Out + Tree.Deep.substr(Target.size()) + u"\\a.mp3";
    EXPECT_GT(Mirrored.size(), 259u);
    EXPECT_EQ(Slim(), ReadThroughPlatform(Mirrored));
    EXPECT_EQ(Messy(), ReadThroughPlatform(Tree.Deep + u"\\a.mp3"));
}

// --- Rewrites in place ------------------------------------------------------------------

// Files of two names, short and long: the old contents of a long one are
// kept in a scratch file, not in memory, while it is written through.
struct LinkedCase
{
    const char* Name;
    Bytes Old, Result;
};
static std::vector<LinkedCase> LinkedCases()
{
    return {{"Short", Messy(), Slim()},
            {"Long", Cat({Repeat(0x33, 40), Audio(9u << 20), Id3v1Block("a"), Id3v1Block("b")}),
             Cat({Audio(9u << 20), Id3v1Block("b")})}};
}

TEST(Win32Rewrite, HardLinkedFileStaysOneFile)
{
    for (const LinkedCase& Case : LinkedCases())
    {
        SCOPED_TRACE(Case.Name);
        TempFolder Folder;
        std::u16string First = Folder.Join(u"a.mp3"), Second = Folder.Join(u"a-again.mp3");
        WriteWholeFile(First, Case.Old);
        ASSERT_TRUE(CreateHardLinkW(W(Second), W(First), nullptr));
        uint64_t Index = FileIndexOf(First);
        ASSERT_EQ(FileRewritten, ProcessFileAtOnce(First, u""));
        EXPECT_TRUE(Case.Result == ReadThroughPlatform(Second));
        EXPECT_EQ(Index, FileIndexOf(First));
        EXPECT_EQ(Index, FileIndexOf(Second));
        EXPECT_EQ(std::vector<std::u16string>({u"a-again.mp3", u"a.mp3"}), ListFolder(Folder.Path));
    }
}

// A write through a file of two names that fails anywhere on the way (the
// copy's writes and flush, the keeping of its old contents, the write
// through the file, its flush) leaves the old contents, under both names,
// and no copy.
TEST(Win32Rewrite, FailedWriteThroughAFileOfTwoNamesPutsItBack)
{
    for (const LinkedCase& Case : LinkedCases())
    {
        int Points = 0;
        for (int FailAt = 1; FailAt < 10; FailAt++)
        {
            SCOPED_TRACE(testing::Message() << Case.Name << ", failing at " << FailAt);
            TempFolder Folder;
            std::u16string First = Folder.Join(u"a.mp3"), Second = Folder.Join(u"a-again.mp3");
            WriteWholeFile(First, Case.Old);
            ASSERT_TRUE(CreateHardLinkW(W(Second), W(First), nullptr));
            int Outcome, Fired;
            {
                ScopedFaults Plan(FailAt, OpWrite | OpFlush);
                Outcome = ProcessFileAtOnce(First, u"");
                Fired = Plan.Fired();
            }
            if (!Fired) break;
            Points++;
            EXPECT_EQ(FileWriteFailed, Outcome);
            EXPECT_TRUE(Case.Old == ReadThroughPlatform(First));
            EXPECT_TRUE(Case.Old == ReadThroughPlatform(Second));
            EXPECT_EQ(std::vector<std::u16string>({u"a-again.mp3", u"a.mp3"}), ListFolder(Folder.Path));
        }
        EXPECT_GE(Points, 4) << Case.Name << ": the write through the file was never failed";
    }
}

// A file of two names that a stopped run left half written, its copy beside
// it: the open of the file, or the sweep of its folder, completes the write
// from the copy; a copy whose file was changed since is only removed.
struct HalfWritten : ::testing::Test
{
    TempFolder Folder;
    std::u16string First = Folder.Join(u"a.mp3"), Second = Folder.Join(u"a-again.mp3");
    Bytes Old = Cat({Repeat(0x33, 40), Audio(40000), Id3v1Block("a"), Id3v1Block("b")});
    Bytes Result = Cat({Audio(40000), Id3v1Block("b")});

    // Writes Old with two names, then leaves it as a write of Result through
    // the first name that was stopped after three blocks leaves it.
    void SetUp() override
    {
        WriteWholeFile(First, Old);
        ASSERT_TRUE(CreateHardLinkW(W(Second), W(First), nullptr));
        ASSERT_NE(u"", LeaveStoppedWriteThrough(First, First, 0, Old, Result));
    }
};

TEST_F(HalfWritten, ItsOpenCompletesTheWrite)
{
    ASSERT_EQ(3u, ListFolder(Folder.Path).size()) << "no copy beside the file";
    EXPECT_EQ(Result, ReadThroughPlatform(Second)) << "the open read a half-written file";
    EXPECT_EQ(Result, ReadThroughPlatform(First));
    EXPECT_EQ(std::vector<std::u16string>({u"a-again.mp3", u"a.mp3"}), ListFolder(Folder.Path));
}

TEST_F(HalfWritten, TheSweepOfItsFolderCompletesTheWrite)
{
    RemoveStaleTemporaryFiles(Folder.Path);
    EXPECT_EQ(std::vector<std::u16string>({u"a-again.mp3", u"a.mp3"}), ListFolder(Folder.Path));
    EXPECT_EQ(Result, ReadThroughPlatform(First));
}

TEST_F(HalfWritten, ACopyOfAFileChangedSinceIsOnlyRemoved)
{
    Bytes Changed = Cat({Repeat(0x44, 5000), Result});
    WriteWholeFile(Second, Changed);  // the same file, written through its other name
    RemoveStaleTemporaryFiles(Folder.Path);
    EXPECT_EQ(std::vector<std::u16string>({u"a-again.mp3", u"a.mp3"}), ListFolder(Folder.Path));
    EXPECT_EQ(Changed, ReadThroughPlatform(First));
}

// The same with the file's names in two folders, the copy under a later one
// of the names bound to the file (the first was taken) or beside the other
// name, through which the stopped run wrote: the open through the first name
// finds the copy and completes the write.
struct HalfWrittenInTwoFolders : HalfWritten
{
    void SetUp() override {}  // each test makes its own files

    // Makes the file Base\One\a.mp3 of Old, with a second name Base\Two\b.mp3.
    int MakeFile(const std::u16string& Base)
    {
        First = Base + u"\\One\\a.mp3";
        Second = Base + u"\\Two\\b.mp3";
        return MakeFolders(Base + u"\\One") && MakeFolders(Base + u"\\Two") && WriteWholeFile(First, Old) &&
               CreateHardLinkW(W(Second), W(First), nullptr);
    }

    // Opens the first name as a walk does; the write is complete, and no copy is left.
    void ExpectTheWriteCompleted(const std::u16string& Base)
    {
        EXPECT_EQ(FileUntouched, ProcessFileAtOnce(First, u""));
        Bytes Content;
        EXPECT_TRUE(ReadFileBytes(Second, &Content));
        EXPECT_TRUE(Content == Result) << "the file was read half written";
        EXPECT_EQ(std::vector<std::u16string>({u"a.mp3"}), ListFolder(Base + u"\\One"));
        EXPECT_EQ(std::vector<std::u16string>({u"b.mp3"}), ListFolder(Base + u"\\Two"));
    }
};

TEST_F(HalfWrittenInTwoFolders, ItsOpenFindsTheCopyUnderALaterBoundName)
{
    for (int Attempt = 1; Attempt < BoundAttempts; Attempt++)
    {
        SCOPED_TRACE(Attempt);
        std::u16string Base = Folder.Join(U16(std::to_string(Attempt).c_str()));
        ASSERT_EQ(1, MakeFile(Base));
        ASSERT_NE(u"", LeaveStoppedWriteThrough(First, First, Attempt, Old, Result));
        ExpectTheWriteCompleted(Base);
    }
}

TEST_F(HalfWrittenInTwoFolders, ItsOpenFindsTheCopyBesideItsOtherName)
{
    ASSERT_EQ(1, MakeFile(Folder.Join(u"probe")));
    if (!SystemListsBothNames(First)) GTEST_SKIP() << "this system lists no names of a file";
    for (int Attempt : {0, BoundAttempts - 1})
    {
        SCOPED_TRACE(Attempt);
        std::u16string Base = Folder.Join(U16(std::to_string(Attempt).c_str()));
        ASSERT_EQ(1, MakeFile(Base));
        ASSERT_NE(u"", LeaveStoppedWriteThrough(First, Second, Attempt, Old, Result));
        ExpectTheWriteCompleted(Base);
    }
}

// A copy under a later bound name that another program holds cannot be used
// yet: the half-written file is not read, and its next open completes it.
TEST_F(HalfWrittenInTwoFolders, AHeldCopyKeepsTheFileFromBeingRead)
{
    ASSERT_EQ(1, MakeFile(Folder.Path));
    std::u16string CopyPath = LeaveStoppedWriteThrough(First, First, 2, Old, Result);
    ASSERT_NE(u"", CopyPath);
    Bytes Stopped;
    ASSERT_TRUE(ReadFileBytes(First, &Stopped));
    HANDLE Holder = CreateFileW(W(CopyPath), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, Holder);
    PlatformFile File;
    int Opened = OpenFileExclusive(First, &File);
    CloseFile(&File);
    EXPECT_EQ(0, Opened) << "the half-written file was opened to be read";
    EXPECT_EQ(OpenRefusedInUse, File.Refusal);
    EXPECT_EQ(FileUntouched, ProcessFileAtOnce(First, u""));
    CloseHandle(Holder);
    Bytes After;
    ASSERT_TRUE(ReadFileBytes(Second, &After));
    EXPECT_TRUE(After == Stopped) << "the half-written file was rewritten";
    ExpectTheWriteCompleted(Folder.Path);
}

// The copy of another file met under a name bound to this one (the names
// bound to two files can meet) is that file's: it stays, and this file is read.
TEST_F(HalfWrittenInTwoFolders, ACopyOfAnotherFileStays)
{
    ASSERT_EQ(1, MakeFile(Folder.Path));
    std::u16string Other = Folder.Join(u"One/other.mp3");
    ASSERT_TRUE(WriteWholeFile(Other, Old));
    std::u16string OthersCopy = LeaveStoppedWriteThrough(Other, Other, 0, Old, Result);
    HANDLE File = CreateFileW(W(First), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION Information;
    ASSERT_TRUE(GetFileInformationByHandle(File, &Information));
    CloseHandle(File);
    uint32_t Number = BoundTemporaryNumber(Information.dwVolumeSerialNumber, FileIndexOf(First), TemporaryCopy, 0);
    std::u16string Met = MakeTemporaryPath(First, Number);
    ASSERT_TRUE(MoveFileW(W(OthersCopy), W(Met)));
    EXPECT_EQ(Old, ReadThroughPlatform(First));
    EXPECT_NE(NO_PATH_ATTRIBUTES, GetPathAttributes(Met)) << "the copy of another file was removed";
}

TEST(Win32Rewrite, AttributesAreKept)
{
    TempFolder Folder;
    std::u16string Song = Folder.Join(u"hidden.mp3");
    WriteWholeFile(Song, Messy());
    ASSERT_TRUE(SetFileAttributesW(W(Song), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    if (!(GetFileAttributesW(W(Song)) & FILE_ATTRIBUTE_HIDDEN)) GTEST_SKIP() << "this file system keeps no hidden attribute";
    ASSERT_EQ(FileRewritten, ProcessFileAtOnce(Song, u""));
    EXPECT_TRUE(GetFileAttributesW(W(Song)) & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(Slim(), ReadThroughPlatform(Song));
    EXPECT_EQ(std::vector<std::u16string>({u"hidden.mp3"}), ListFolder(Folder.Path));
}

TEST(Win32Rewrite, FileHeldByAnotherProgramIsLeftAlone)
{
    TempFolder Folder;
    std::u16string Song = Folder.Join(u"a.mp3");
    WriteWholeFile(Song, Messy());
    // A player that reads the file and shares it for reading only.
    HANDLE Player = CreateFileW(W(Song), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, Player);
    EXPECT_EQ(FileUntouched, ProcessFileAtOnce(Song, u""));
    CloseHandle(Player);
    Bytes After;
    ReadFileBytes(Song, &After);
    EXPECT_EQ(Messy(), After);
}

// A temporary file as a run makes it (its name bound to its own volume and
// index) stays while the run holds it, and goes once it is stale; a file
// that merely has such a name stays.
TEST(Win32Rewrite, OnlyStaleTemporaryFilesOfThisProgramAreRemoved)
{
    TempFolder Folder;
    std::u16string Made = Folder.Join(u"made");
    std::u16string LookAlike = MakeTemporaryPath(Folder.Join(u"a.mp3"), 0x9ABCDEF0);
    WriteWholeFile(LookAlike, Messy());
    WriteWholeFile(Made, Messy());
    std::u16string Temporary = MakeUnfinishedTemporary(Made);
    ASSERT_NE(Made, Temporary);
    HANDLE Writer = CreateFileW(W(Temporary), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, Writer);
    RemoveStaleTemporaryFiles(Folder.Path);
    EXPECT_NE(NO_PATH_ATTRIBUTES, GetPathAttributes(Temporary)) << "removed while a run writes it";
    CloseHandle(Writer);
    RemoveStaleTemporaryFiles(Folder.Path);
    EXPECT_EQ(NO_PATH_ATTRIBUTES, GetPathAttributes(Temporary));
    EXPECT_EQ(Messy(), ReadThroughPlatform(LookAlike)) << "a file that only looks like a temporary one was removed";
}

// A file of the messy kind, about to be replaced by its slim result with one
// planned fault on the way.
struct Win32Replace : ::testing::Test
{
    TempFolder Folder;
    std::u16string Song = Folder.Join(u"a.mp3");
    Bytes Result = Slim();
    PlatformFile File;
    PendingReplace Pending;
    int Fired = 0;

    // Begins the replace with Fault planned at its first chance; answers what
    // the begin answers.
    int BeginWith(int Fault)
    {
        WriteWholeFile(Song, Messy());
        WritePiece Piece = {Result.data(), (uint32_t)Result.size()};
        if (!OpenFileExclusive(Song, &File)) return -1;
        ScopedFaults Plan(1, Fault);
        int Answer = BeginReplaceFileContents(&File, Song, &Piece, 1, 0, &Pending);
        Fired = Plan.Fired();
        return Answer;
    }
};

// ReplaceFileW failed after it removed the old file, and the rename after it
// failed too: the new file, the only copy left, is kept, named in the answer,
// and no later sweep of stale temporary files takes it.
TEST_F(Win32Replace, DoubleFailureKeepsTheOnlyCopy)
{
    EXPECT_EQ(ReplaceFailed, BeginWith(OpStrandReplace));
    EXPECT_EQ(1, Fired);
    EXPECT_EQ(NO_PATH_ATTRIBUTES, GetPathAttributes(Song)) << "the double failure was not what the plan says";
    ASSERT_FALSE(Pending.ResultLeftAt.empty()) << "the answer does not say where the result is";
    EXPECT_EQ(Folder.Path, Pending.ResultLeftAt.substr(0, Pending.ResultLeftAt.rfind(u'\\')));
    RemoveStaleTemporaryFiles(Folder.Path);
    Bytes Kept;
    ASSERT_TRUE(ReadFileBytes(Pending.ResultLeftAt, &Kept)) << "the only copy of the file is gone";
    EXPECT_EQ(Result, Kept);
    // Its name, as that of every new file, is bound to the file itself.
    uint32_t Number = 0;
    ASSERT_TRUE(ReadTemporaryNumber(Pending.ResultLeftAt.substr(Pending.ResultLeftAt.rfind(u'\\') + 1), &Number));
    HANDLE Left = CreateFileW(W(Pending.ResultLeftAt), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, Left);
    BY_HANDLE_FILE_INFORMATION Information;
    ASSERT_TRUE(GetFileInformationByHandle(Left, &Information));
    CloseHandle(Left);
    EXPECT_TRUE(IsBoundNumber(Number, Information.dwVolumeSerialNumber,
                              (uint64_t)Information.nFileIndexHigh << 32 | Information.nFileIndexLow, TemporaryNewFile));
}

// A folder that refuses new files (access denied) leaves its file alone, as a
// read-only file is left: nothing is written, nothing left behind.
TEST_F(Win32Replace, FolderThatRefusesNewFilesLeavesTheFileAlone)
{
    EXPECT_EQ(ReplaceRefused, BeginWith(OpDenyCreate));
    EXPECT_EQ(Messy(), ReadThroughPlatform(Song));
    EXPECT_EQ(std::vector<std::u16string>({u"a.mp3"}), ListFolder(Folder.Path));
}

// --- Buffers ------------------------------------------------------------------------------

TEST(Win32Buffers, EachBufferHasItsOwnHeap)
{
    DWORD Before = GetProcessHeaps(0, nullptr);
    const uint32_t Sizes[] = {0, 1, 128, 1u << 20};
    std::vector<uint8_t*> Buffers;
    for (uint32_t Size : Sizes)
    {
        uint8_t* Buffer = ObtainBuffer(Size);
        ASSERT_NE(nullptr, Buffer);
        for (uint32_t At = 0; At < Size; At++) Buffer[At] = (uint8_t)At;  // every byte is usable
        Buffers.push_back(Buffer);
    }
    EXPECT_EQ(Before + 4, GetProcessHeaps(0, nullptr));
    for (size_t I = 0; I < Buffers.size(); I++) ReleaseBuffer(Buffers[I], Sizes[I]);
    EXPECT_EQ(Before, GetProcessHeaps(0, nullptr));
    ReleaseBuffer(nullptr, 10);
}
