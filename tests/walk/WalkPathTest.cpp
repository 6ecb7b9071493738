#include <gtest/gtest.h>

#include <algorithm>

#include "TestSupport.h"
#include "platform/FaultPlan.h"
#include "platform/Platform.h"
#include "walk/JobState.h"
#include "walk/WalkPath.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif
#ifdef __linux__
#include <sys/mount.h>
#endif

namespace {

Bytes Messy() { return Cat({Repeat(0x33, 40), Audio(1000), Id3v1Block("a"), Id3v1Block("b")}); }
Bytes Slim() { return Cat({Audio(1000), Id3v1Block("b")}); }

struct WalkTest : EngineTest
{
    // Walks a folder target the way the job does, with the given output root.
    void WalkFolder(const std::u16string& Target, const std::u16string& OutputRoot)
    {
        Job.SourcePath = Target;
        Job.SourceBaseDir = Target;
        Job.OutputRoot = OutputRoot;
        Job.ShowsProgress = 1;
        WalkPath(GetPathAttributes(Target), Target, u"");
    }
    void ExpectCounts(int32_t Files, int32_t Mp3s, int32_t Rewritten)
    {
        EXPECT_EQ(Files, Job.FileCount.load());
        EXPECT_EQ(Mp3s, Job.Mp3Count.load());
        EXPECT_EQ(Rewritten, Job.RewrittenCount.load());
    }
};

// A cancel that lands while results wait to be put in place (in place they
// are flushed and renamed as a group; into an output folder a writer may
// write them behind the walk): once the walk has returned, its counts are
// the files on the disk, each file written counted, none counted unwritten.
int SettledBeforeCancel = 0;
int CancelAfter = 0;
void CancelAtSettledFile(const FileResult*)
{
    if (++SettledBeforeCancel == CancelAfter) Job.AbortRequested = 1;
}

TEST_F(WalkTest, CountsAfterACancelAreTheFilesOnTheDisk)
{
    const int FileCount = 12;
    for (int InPlace = 0; InPlace <= 1; InPlace++)
        for (int WriteBehind = 0; WriteBehind <= 1; WriteBehind++)
            for (CancelAfter = 1; CancelAfter <= FileCount; CancelAfter += 3)
            {
                SCOPED_TRACE(std::string(InPlace ? "in place" : "output") + (WriteBehind ? ", written behind" : "") +
                             ", cancelled at file " + std::to_string(CancelAfter));
                TempFolder Run;
                std::u16string Album = Run.Join(u"Album"), Out = InPlace ? u"" : Run.Join(u"Out/Album");
                for (int Index = 0; Index < FileCount; Index++)
                {
                    std::u16string Name = U16(("CD" + std::to_string(Index % 3) + "/" + std::to_string(Index) + ".mp3").c_str());
                    MakeFolders(Run.Join(u"Album/CD" + U16(std::to_string(Index % 3).c_str())));
                    WriteWholeFile(Run.Join(u"Album/" + Name), Messy());
                }
                ResetJobState();
                Job.Options.WriteBehind = WriteBehind;
                Job.FileSettled = CancelAtSettledFile;
                SettledBeforeCancel = 0;
                WalkFolder(Album, Out);
                int OnDisk = 0;
                for (int Cd = 0; Cd < 3; Cd++)
                {
                    std::u16string Written = Run.Join((InPlace ? u"Album/CD" : u"Out/Album/CD") + U16(std::to_string(Cd).c_str()));
                    for (const std::u16string& Name : ListFolder(Written))
                    {
                        Bytes Content;
                        ASSERT_TRUE(ReadFileBytes(Written + PathSeparator + Name, &Content));
                        OnDisk += Content == Slim();
                    }
                }
                EXPECT_EQ(1, Job.AbortRequested.load());
                EXPECT_EQ(OnDisk, Job.RewrittenCount.load());
                EXPECT_GE(OnDisk, CancelAfter);
                EXPECT_LE(Job.RewrittenCount.load(), Job.Mp3Count.load());
            }
    Job.FileSettled = nullptr;
}

TEST(ShortenForDisplay, Lengths)
{
    std::u16string Fifty(50, u'a'), FiftyOne = u"123456789" + std::u16string(2, u'x') + std::u16string(40, u'z');
    std::u16string Shown;
    ShortenForDisplay(&Shown, Fifty);
    EXPECT_EQ(Fifty, Shown);
    ShortenForDisplay(&Shown, FiftyOne);
    EXPECT_EQ(u"123456789 ... " + std::u16string(40, u'z'), Shown);
    EXPECT_EQ(54u, Shown.size());
}

TEST_F(WalkTest, MirrorsTheTreeUnderTheOutputRoot)
{
    std::u16string Album = Folder.Join(u"Music/Album");
    MakeFolders(Folder.Join(u"Music/Album/CD1"));
    MakeFolders(Folder.Join(u"Music/Album/.hidden"));
    WriteWholeFile(Folder.Join(u"Music/Album/CD1/a.mp3"), Messy());
    WriteWholeFile(Folder.Join(u"Music/Album/.hidden/b.MP3"), Messy());
    WriteWholeFile(Folder.Join(u"Music/Album/cover.jpg"), Repeat(1, 10));
    WriteWholeFile(Folder.Join(u"Music/Album/notes.txt"), Repeat(2, 10));
    WalkFolder(Album, Folder.Join(u"Out/Album"));
    ExpectCounts(4, 2, 2);
    Bytes Written;
    ASSERT_TRUE(ReadFileBytes(Folder.Join(u"Out/Album/CD1/a.mp3"), &Written));
    EXPECT_EQ(Slim(), Written);
    ASSERT_TRUE(ReadFileBytes(Folder.Join(u"Out/Album/.hidden/b.MP3"), &Written));
    EXPECT_EQ(Slim(), Written);
    EXPECT_EQ(std::vector<std::u16string>({u".hidden", u"CD1"}), ListFolder(Folder.Join(u"Out/Album")));
    // Every file met is shown, other kinds too.
    ASSERT_EQ(4u, Hooks.ProgressTexts.size());
    for (const std::u16string& Shown : Hooks.ProgressTexts) EXPECT_LE(Shown.size(), 54u);
}

// What a walk into an output folder settled, counted, showed and wrote.
struct OutputWalk
{
    std::vector<std::u16string> Settled;  // "<outcome> <path>" of each MP3 file, in the order settled
    std::vector<int32_t> Counts;          // files, MP3 files, rewritten, failed, copied, left alone, stopped
    std::vector<std::u16string> Messages;
    std::vector<std::pair<std::u16string, Bytes>> Written;  // the output tree's files and contents
};
std::vector<std::u16string>* SettledOrder;
void RecordSettled(const FileResult* Result)
{
    SettledOrder->push_back(std::u16string(1, (char16_t)(u'0' + Result->Outcome)) + u" " + Result->FilePath);
}

void CollectFiles(const std::u16string& Folder, const std::u16string& Relative,
                  std::vector<std::pair<std::u16string, Bytes>>* Files)
{
    for (const std::u16string& Name : ListFolder(Folder))
    {
        std::u16string Path = Folder + PathSeparator + Name;
        if (GetPathAttributes(Path) & FILE_ATTRIBUTE_DIRECTORY_BIT)
        {
            CollectFiles(Path, Relative + Name + u"/", Files);
            continue;
        }
        Bytes Content;
        ReadFileBytes(Path, &Content);
        Files->push_back({Relative + Name, Content});
    }
}

// Walks Target into the fresh output folder Out with results written behind
// the walk or at once, and answers what came of it.
OutputWalk WalkIntoOutput(const std::u16string& Target, const std::u16string& Out, int WriteBehind, int KeepGoing,
                          int CopyOthers)
{
    ResetJobState();
    ClearHookRecord();
    OutputWalk Walk;
    SettledOrder = &Walk.Settled;
    MakeFolders(Out);
    Job.SourcePath = Job.SourceBaseDir = Target;
    Job.OutputRoot = Out;
    Job.Options.WriteBehind = WriteBehind;
    Job.Options.KeepGoing = KeepGoing;
    Job.Options.CopyOthers = CopyOthers;
    Job.FileSettled = RecordSettled;
    WalkPath(GetPathAttributes(Target), Target, u"");
    int32_t LeftAlone = 0;
    for (const std::atomic<int32_t>& Count : Job.LeftAlone) LeftAlone += Count;
    Walk.Counts = {Job.FileCount, Job.Mp3Count, Job.RewrittenCount, Job.FailedCount, Job.CopiedCount, LeftAlone,
                   Job.StoppedByFailure};
    Walk.Messages = Hooks.Messages;
    CollectFiles(Out, u"", &Walk.Written);
    return Walk;
}

// Results written behind the walk by a thread of their own come back as the
// files were walked: the same files settled in the same order, the same
// counts and the same output tree as when each is written at once, with
// files that are only copied or left alone between them.
TEST_F(WalkTest, WriteBehindGivesWhatWritingAtOnceGives)
{
    std::u16string Target = Folder.Join(u"Music");
    MakeFolders(Folder.Join(u"Music/A"));
    MakeFolders(Folder.Join(u"Music/B"));
    for (const char16_t* Name : {u"Music/A/1.mp3", u"Music/A/2.mp3", u"Music/A/4.mp3", u"Music/B/5.mp3", u"Music/B/6.mp3"})
        WriteWholeFile(Folder.Join(Name), Messy());
    WriteWholeFile(Folder.Join(u"Music/A/3.mp3"), Text("RIFF and no tag"));  // left alone, copied as it is
    WriteWholeFile(Folder.Join(u"Music/A/cover.jpg"), Repeat(7, 100));
    WriteWholeFile(Folder.Join(u"Music/B/big.mp3"), Cat({Repeat(0x33, 40), Audio(3 << 20), Id3v1Block("b")}));
    for (int CopyOthers = 0; CopyOthers < 2; CopyOthers++)
    {
        std::u16string Out = Folder.Join(CopyOthers ? u"Copied" : u"Slimmed");
        OutputWalk AtOnce = WalkIntoOutput(Target, Out + u"AtOnce", 0, 1, CopyOthers);
        OutputWalk Behind = WalkIntoOutput(Target, Out + u"Behind", 1, 1, CopyOthers);
        // Results that wait in a group are settled when it is put in place,
        // after files settled at once: the same results, in another order.
        std::sort(AtOnce.Settled.begin(), AtOnce.Settled.end());
        std::sort(Behind.Settled.begin(), Behind.Settled.end());
        EXPECT_EQ(AtOnce.Settled, Behind.Settled);
        EXPECT_EQ(AtOnce.Counts, Behind.Counts);
        EXPECT_EQ(AtOnce.Written, Behind.Written);
        EXPECT_EQ(std::vector<int32_t>({8, 7, 6, 0, CopyOthers ? 2 : 0, 1, 0}), Behind.Counts);
        EXPECT_EQ(7u, Behind.Settled.size());
        ASSERT_EQ(CopyOthers ? 8u : 6u, Behind.Written.size());
        for (const auto& File : Behind.Written)
        {
            if (File.first == u"A/1.mp3" || File.first == u"B/6.mp3")
            {
                EXPECT_EQ(Slim(), File.second);
            }
        }
    }
}

// A write that fails behind the walk stops the job where a failure written
// at once stops it: the same message, the files walked after it neither
// written nor counted, whatever was read of them meanwhile. Copies of other
// files, behind the walk too, stop it the same way.
TEST_F(WalkTest, FailureBehindTheWalkStopsItWhereWritingAtOnceStops)
{
    for (int CopyOthers = 0; CopyOthers < 2; CopyOthers++)
    {
        std::u16string Target = Folder.Join(CopyOthers ? u"Copied" : u"Music");
        MakeFolders(Target);
        for (const char16_t* Name : {u"/a.mp3", u"/b.mp3", u"/c.mp3", u"/d.mp3", u"/e.mp3"})
            WriteWholeFile(Target + Name, Messy());
        if (CopyOthers)
            for (const char16_t* Name : {u"/b cover.jpg", u"/c notes.txt", u"/e.cue"})
                WriteWholeFile(Target + Name, Repeat(7, 3000));
        for (int FailAt = 1; FailAt <= (CopyOthers ? 8 : 5); FailAt++)
        {
            SCOPED_TRACE(testing::Message() << "CopyOthers " << CopyOthers << ", failing at " << FailAt);
            OutputWalk AtOnce, Behind;
            std::u16string Out = Target + u"Out" + (char16_t)(u'0' + FailAt);
            {
                ScopedFaults Plan(FailAt, OpCreateFile);  // the new files alone: the writer's calls
                AtOnce = WalkIntoOutput(Target, Out + u"AtOnce", 0, 0, CopyOthers);
            }
            {
                ScopedFaults Plan(FailAt, OpCreateFile);
                Behind = WalkIntoOutput(Target, Out + u"Behind", 1, 0, CopyOthers);
                EXPECT_TRUE(Plan.Fired());
            }
            if (!CopyOthers)
            {
                EXPECT_EQ(std::vector<int32_t>({FailAt, FailAt, FailAt - 1, 1, 0, 0, 1}), Behind.Counts);
            }
            EXPECT_EQ(AtOnce.Counts, Behind.Counts);
            // A copy made at once is settled before the results that wait in
            // the group: the same results, in another order.
            if (CopyOthers)
            {
                std::sort(AtOnce.Settled.begin(), AtOnce.Settled.end());
                std::sort(Behind.Settled.begin(), Behind.Settled.end());
            }
            EXPECT_EQ(AtOnce.Settled, Behind.Settled);
            EXPECT_EQ(AtOnce.Written, Behind.Written);
            EXPECT_EQ((size_t)FailAt - 1, Behind.Written.size());
            ASSERT_EQ(1u, Behind.Messages.size());
            EXPECT_EQ(AtOnce.Messages, Behind.Messages);
        }
    }
}

TEST_F(WalkTest, InPlaceAndWithoutProgress)
{
    std::u16string Target = Folder.Join(u"t");
    MakeFolders(Target);
    WriteWholeFile(Folder.Join(u"t/a.mp3"), Messy());
    Job.SourcePath = Job.SourceBaseDir = Target;
    WalkPath(GetPathAttributes(Target), Target, u"");
    ExpectCounts(1, 1, 1);
    Bytes After;
    ReadFileBytes(Folder.Join(u"t/a.mp3"), &After);
    EXPECT_EQ(Slim(), After);
    EXPECT_TRUE(Hooks.ProgressTexts.empty());
}

TEST_F(WalkTest, EmptyFolderAndOtherKinds)
{
    MakeFolders(Folder.Join(u"empty"));
    WalkFolder(Folder.Join(u"empty"), u"");
    ExpectCounts(0, 0, 0);
    MakeFolders(Folder.Join(u"docs"));
    WriteWholeFile(Folder.Join(u"docs/a.txt"), Messy());
    WriteWholeFile(Folder.Join(u"docs/b.mp3.bak"), Messy());
    WalkFolder(Folder.Join(u"docs"), u"");
    ExpectCounts(2, 0, 0);
    EXPECT_EQ(2u, Hooks.ProgressTexts.size());
}

TEST_F(WalkTest, FileTargetGoesIntoTheOutputRoot)
{
    MakeFolders(Folder.Join(u"in"));
    std::u16string File = Folder.Join(u"in/song.mp3");
    WriteWholeFile(File, Messy());
    Job.SourcePath = File;
    Job.SourceBaseDir = Folder.Join(u"in");
    Job.OutputRoot = Folder.Join(u"out");
    WalkPath(GetPathAttributes(File), File, u"");
    ExpectCounts(1, 1, 1);
    Bytes Written;
    EXPECT_TRUE(ReadFileBytes(Folder.Join(u"out/song.mp3"), &Written));
}

// A file of the tree lands under the output root by one separator, whether
// the base folder or the output root is the root of the system or not.
TEST(OutputPathOf, JoinsByOneSeparator)
{
    struct { const char16_t *Base, *Root, *File, *Output; } Cases[] = {
#ifdef _WIN32
        {u"C:\\Music", u"D:\\Out\\Music", u"C:\\Music\\a\\b.mp3", u"D:\\Out\\Music\\a\\b.mp3"},
        {u"C:\\Music", u"E:", u"C:\\Music\\b.mp3", u"E:\\b.mp3"},
        {u"C:", u"D:\\Out", u"C:\\b.mp3", u"D:\\Out\\b.mp3"},
#else
        {u"/music", u"/out/music", u"/music/a/b.mp3", u"/out/music/a/b.mp3"},
        {u"/music", u"/out", u"/music/b.mp3", u"/out/b.mp3"},
        {u"/", u"/out", u"/b.mp3", u"/out/b.mp3"},
        {u"/music", u"/", u"/music/b.mp3", u"/b.mp3"},
#endif
    };
    for (const auto& Case : Cases)
    {
        ResetJobState();
        Job.SourceBaseDir = Case.Base;
        Job.OutputRoot = Case.Root;
        EXPECT_EQ(std::u16string(Case.Output), OutputPathOf(Case.File)) << U8(Case.File);
    }
    ResetJobState();
}

TEST_F(WalkTest, MemoryFailureStopsTheWalk)
{
    MakeFolders(Folder.Join(u"t"));
    for (const char16_t* Name : {u"t/a.mp3", u"t/b.mp3", u"t/c.mp3"}) WriteWholeFile(Folder.Join(Name), Messy());
    ScopedFaults Plan(1, OpObtainBuffer);
    WalkFolder(Folder.Join(u"t"), u"");
    ExpectCounts(1, 1, 0);
    EXPECT_EQ(1, Job.AbortRequested.load());
    EXPECT_EQ(1u, Hooks.Messages.size());
}

TEST_F(WalkTest, AbortedJobWalksNothing)
{
    MakeFolders(Folder.Join(u"t"));
    WriteWholeFile(Folder.Join(u"t/a.mp3"), Messy());
    Job.AbortRequested = 1;
    WalkFolder(Folder.Join(u"t"), u"");
    ExpectCounts(0, 0, 0);
}

TEST_F(WalkTest, FolderThatCannotBeListedIsSkipped)
{
    MakeFolders(Folder.Join(u"t/one"));
    MakeFolders(Folder.Join(u"t/two"));
    WriteWholeFile(Folder.Join(u"t/one/a.mp3"), Messy());
    WriteWholeFile(Folder.Join(u"t/two/b.mp3"), Messy());
    ScopedFaults Plan(2, OpListFolder);  // the target itself is the first listing
    WalkFolder(Folder.Join(u"t"), u"");
    EXPECT_EQ(1, Plan.Fired());
    ExpectCounts(1, 1, 1);
    EXPECT_EQ(0, Job.AbortRequested.load());
}

TEST_F(WalkTest, StaleTemporaryFileIsRemovedNotCounted)
{
    MakeFolders(Folder.Join(u"t"));
    WriteWholeFile(Folder.Join(u"t/.~plumora-0123abcd.partial"), Repeat(1, 100));
    MakeUnfinishedTemporary(Folder.Join(u"t/.~plumora-0123abcd.partial"));
    WriteWholeFile(Folder.Join(u"t/a.mp3"), Messy());
    WalkFolder(Folder.Join(u"t"), u"");
    ExpectCounts(1, 1, 1);
    EXPECT_EQ(std::vector<std::u16string>({u"a.mp3"}), ListFolder(Folder.Join(u"t")));
}

#ifndef _WIN32
TEST_F(WalkTest, LinkBackIntoTheTreeIsNotFollowed)
{
    MakeFolders(Folder.Join(u"t/sub"));
    WriteWholeFile(Folder.Join(u"t/sub/a.mp3"), Messy());
    ASSERT_EQ(0, symlink("..", U8(Folder.Join(u"t/sub/up")).c_str()));
    ASSERT_EQ(0, symlink(U8(Folder.Join(u"t/sub")).c_str(), U8(Folder.Join(u"t/again")).c_str()));
    WalkFolder(Folder.Join(u"t"), u"");
    // The link up to t is skipped; t/again leads to a folder that is not one
    // the walk is inside, so it is entered, and finds the file slim already.
    ExpectCounts(2, 2, 1);
}

TEST_F(WalkTest, NamesThatAreNotUtf8KeepTheirBytes)
{
    MakeFolders(Folder.Join(u"t"));
    std::string Raw = U8(Folder.Join(u"t")) + "/\xff\xfe name.mp3";
    int Fd = open(Raw.c_str(), O_WRONLY | O_CREAT, 0644);
    Bytes Content = Messy();
    ASSERT_EQ((ssize_t)Content.size(), write(Fd, Content.data(), Content.size()));
    close(Fd);
    WalkFolder(Folder.Join(u"t"), Folder.Join(u"o"));
    ExpectCounts(1, 1, 1);
    std::string RawOut = U8(Folder.Join(u"o")) + "/\xff\xfe name.mp3";
    EXPECT_EQ(0, access(RawOut.c_str(), F_OK));
}

// Into an output folder the source tree is only read: a link in the output
// tree that leads back into the target gets the write message for each file
// it would take, and nothing is written into the target.
TEST_F(WalkTest, OutputLinkBackIntoTheTargetWritesNothingThere)
{
    MakeFolders(Folder.Join(u"t/sub"));
    MakeFolders(Folder.Join(u"o/t"));
    WriteWholeFile(Folder.Join(u"t/sub/a.mp3"), Messy());
    ASSERT_EQ(0, symlink(U8(Folder.Join(u"t/sub")).c_str(), U8(Folder.Join(u"o/t/sub")).c_str()));
    Job.SourceAttributes = FILE_ATTRIBUTE_DIRECTORY_BIT;
    WalkFolder(Folder.Join(u"t"), Folder.Join(u"o/t"));
    ExpectCounts(1, 1, 0);
    Bytes After;
    ASSERT_TRUE(ReadFileBytes(Folder.Join(u"t/sub/a.mp3"), &After));
    EXPECT_EQ(Messy(), After);
    EXPECT_EQ(std::vector<std::u16string>({u"a.mp3"}), ListFolder(Folder.Join(u"t/sub")));
    ASSERT_EQ(1u, Hooks.Messages.size());
    EXPECT_EQ(Folder.Join(u"t/sub/a.mp3") + u"　\n\n書き込みに失敗しました　", Hooks.Messages[0]);
}

#ifdef __linux__
// A bind mount in the output tree that shows a folder of the target: ".."
// from the mount's root leads back into the output tree, yet every file
// under it is a file of the target. A disc whose mirrored folder shows
// another disc must not write its tracks over that disc's tracks of the same
// names.
TEST_F(WalkTest, OutputFolderThatShowsATargetFolderWritesNothingThere)
{
    MakeFolders(Folder.Join(u"t/CD1"));
    MakeFolders(Folder.Join(u"t/CD2"));
    MakeFolders(Folder.Join(u"o/t/CD2"));
    Bytes First = Cat({Repeat(0x31, 40), Audio(1000), Id3v1Block("one")});
    WriteWholeFile(Folder.Join(u"t/CD1/01.mp3"), First);
    WriteWholeFile(Folder.Join(u"t/CD2/01.mp3"), Messy());
    if (mount(U8(Folder.Join(u"t/CD1")).c_str(), U8(Folder.Join(u"o/t/CD2")).c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
    Job.SourceAttributes = FILE_ATTRIBUTE_DIRECTORY_BIT;
    Job.Options.KeepGoing = 1;  // whichever disc comes first, both are met
    WalkFolder(Folder.Join(u"t"), Folder.Join(u"o/t"));
    umount(U8(Folder.Join(u"o/t/CD2")).c_str());
    Bytes After;
    ASSERT_TRUE(ReadFileBytes(Folder.Join(u"t/CD1/01.mp3"), &After));
    EXPECT_EQ(First, After);
    EXPECT_EQ(std::vector<std::u16string>({u"01.mp3"}), ListFolder(Folder.Join(u"t/CD1")));
    ASSERT_EQ(1u, Hooks.Messages.size());
    EXPECT_EQ(Folder.Join(u"t/CD2/01.mp3") + u"　\n\n書き込みに失敗しました　", Hooks.Messages[0]);
    // The other disc is written where it belongs.
    EXPECT_EQ(std::vector<std::u16string>({u"01.mp3"}), ListFolder(Folder.Join(u"o/t/CD1")));
}
#endif

// A link inside the target that leads to the output folder is not followed:
// the walk does not meet its own output.
TEST_F(WalkTest, OutputReachedFromInsideTheTargetIsSkipped)
{
    MakeFolders(Folder.Join(u"t"));
    MakeFolders(Folder.Join(u"o/t"));
    WriteWholeFile(Folder.Join(u"t/a.mp3"), Messy());
    WriteWholeFile(Folder.Join(u"o/t/old.mp3"), Messy());
    ASSERT_EQ(0, symlink(U8(Folder.Join(u"o")).c_str(), U8(Folder.Join(u"t/out")).c_str()));
    ASSERT_EQ(0, symlink(U8(Folder.Join(u"o/t")).c_str(), U8(Folder.Join(u"t/root")).c_str()));
    Job.SourceAttributes = FILE_ATTRIBUTE_DIRECTORY_BIT;
    WalkFolder(Folder.Join(u"t"), Folder.Join(u"o/t"));
    // t/a.mp3 only: t/root is the output root, and t/out leads to it.
    ExpectCounts(1, 1, 1);
    EXPECT_EQ(std::vector<std::u16string>({u"a.mp3", u"old.mp3"}), ListFolder(Folder.Join(u"o/t")));
}

// A file's status: its inode and modification time.
struct stat StatusOf(const std::u16string& Path)
{
    struct stat Status = {};
    stat(U8(Path).c_str(), &Status);
    return Status;
}

// A dry run reads and judges every file as a real run does and writes
// nothing at all: no file, no folder, no removal.
TEST_F(WalkTest, DryRunWritesNothing)
{
    MakeFolders(Folder.Join(u"t/sub"));
    WriteWholeFile(Folder.Join(u"t/a.mp3"), Messy());
    WriteWholeFile(Folder.Join(u"t/sub/b.mp3"), Slim());
    WriteWholeFile(Folder.Join(u"t/sub/.~plumora-0123abcd.partial"), Repeat(1, 10));
    WriteWholeFile(Folder.Join(u"t/cover.jpg"), Repeat(2, 10));
    for (int ToOutput = 0; ToOutput <= 1; ToOutput++)
    {
        SCOPED_TRACE(ToOutput);
        ResetJobState();
        Job.Options.DryRun = 1;
        Job.Options.CopyOthers = 1;
        WalkFolder(Folder.Join(u"t"), ToOutput ? Folder.Join(u"o/t") : u"");
        ExpectCounts(3, 2, ToOutput ? 2 : 1);
        EXPECT_EQ(ToOutput ? 0 : 1, Job.LeftAlone[LeftAlreadySlim].load());
        EXPECT_EQ(NO_PATH_ATTRIBUTES, GetPathAttributes(Folder.Join(u"o")));
        Bytes After;
        ReadFileBytes(Folder.Join(u"t/a.mp3"), &After);
        EXPECT_EQ(Messy(), After);
        EXPECT_EQ(std::vector<std::u16string>({u".~plumora-0123abcd.partial", u"b.mp3"}), ListFolder(Folder.Join(u"t/sub")));
        EXPECT_EQ(std::vector<std::u16string>({u"a.mp3", u"cover.jpg", u"sub"}), ListFolder(Folder.Join(u"t")));
    }
}

// A whole copy: into an output folder every file not rewritten is copied as
// it is; without it, such files are counted as left out.
TEST_F(WalkTest, CopyOthersMakesTheOutputAWholeCopy)
{
    MakeFolders(Folder.Join(u"t/sub"));
    WriteWholeFile(Folder.Join(u"t/a.mp3"), Messy());
    Bytes V24 = Cat({Id3v2Header(4, 0, 0), Audio(900), Id3v1Block("v24")});
    WriteWholeFile(Folder.Join(u"t/sub/v24.mp3"), V24);
    WriteWholeFile(Folder.Join(u"t/sub/list.m3u"), Text("a.mp3\n"));
    for (int Copy = 0; Copy <= 1; Copy++)
    {
        SCOPED_TRACE(Copy);
        ResetJobState();
        Job.Options.CopyOthers = Copy;
        std::u16string Out = Folder.Join(Copy ? u"copy/t" : u"mirror/t");
        WalkFolder(Folder.Join(u"t"), Out);
        ExpectCounts(3, 2, 1);
        EXPECT_EQ(Copy ? 2 : 0, Job.CopiedCount.load());
        EXPECT_EQ(Copy ? 0 : 2, Job.NotInOutputCount.load());
        EXPECT_EQ(1, Job.LeftAlone[LeftId3v24].load());
        Bytes Written;
        EXPECT_EQ(Copy, ReadFileBytes(Out + u"/sub/v24.mp3", &Written));
        if (Copy)
        {
            EXPECT_EQ(V24, Written);
        }
        EXPECT_EQ(Copy, ReadFileBytes(Out + u"/sub/list.m3u", &Written));
        ASSERT_TRUE(ReadFileBytes(Out + u"/a.mp3", &Written));
        EXPECT_EQ(Slim(), Written);
    }
}

// A second run in place changes nothing: a file that already is its result
// is not written (its inode and times stay), and is counted as the first run
// counted it.
TEST_F(WalkTest, SecondRunInPlaceLeavesSlimFilesUnwritten)
{
    MakeFolders(Folder.Join(u"t"));
    Bytes Tagged = Cat({Id3v2Header(3, 0, 20), Frame("TIT2", Cat({Bytes{0}, Text("Song")})), Frame("TXXX", Bytes{0, 'x'}),
                        Audio(2000), Id3v1Block("a"), Id3v1Block("b")});
    WriteWholeFile(Folder.Join(u"t/a.mp3"), Tagged);
    Job.Options.Slim.SkipIdentical = 1;
    WalkFolder(Folder.Join(u"t"), u"");
    ExpectCounts(1, 1, 1);
    EXPECT_EQ(0, Job.IdenticalCount.load());
    struct stat First = StatusOf(Folder.Join(u"t/a.mp3"));
    Bytes Once;
    ReadFileBytes(Folder.Join(u"t/a.mp3"), &Once);
    usleep(30000);
    ResetJobState();
    Job.Options.Slim.SkipIdentical = 1;
    WalkFolder(Folder.Join(u"t"), u"");
    ExpectCounts(1, 1, 1);
    EXPECT_EQ(1, Job.IdenticalCount.load());
    EXPECT_EQ(0, Job.BytesSaved.load());
    struct stat Second = StatusOf(Folder.Join(u"t/a.mp3"));
    EXPECT_EQ(First.st_ino, Second.st_ino);
    EXPECT_EQ(First.st_mtim.tv_nsec, Second.st_mtim.tv_nsec);
    EXPECT_EQ(First.st_mtim.tv_sec, Second.st_mtim.tv_sec);
    Bytes Twice;
    ReadFileBytes(Folder.Join(u"t/a.mp3"), &Twice);
    EXPECT_EQ(Once, Twice);
}

// With KeepTimes every file written keeps its source's modification time,
// in place (grouped, and written through a file with two names) and into
// an output folder, copies included.
TEST_F(WalkTest, KeptTimesInBothModes)
{
    MakeFolders(Folder.Join(u"t"));
    WriteWholeFile(Folder.Join(u"t/a.mp3"), Messy());
    WriteWholeFile(Folder.Join(u"t/linked.mp3"), Messy());
    WriteWholeFile(Folder.Join(u"t/cover.jpg"), Repeat(3, 100));
    ASSERT_EQ(0, link(U8(Folder.Join(u"t/linked.mp3")).c_str(), U8(Folder.Join(u"second-name")).c_str()));
    struct timespec Old[2] = {{1000000000, 123456789}, {1200000000, 987654321}};  // access, modification
    for (const char16_t* Name : {u"t/a.mp3", u"t/linked.mp3", u"t/cover.jpg"})
        ASSERT_EQ(0, utimensat(AT_FDCWD, U8(Folder.Join(Name)).c_str(), Old, 0));
    Job.Options.Slim.KeepTimes = 1;
    Job.Options.CopyOthers = 1;
    WalkFolder(Folder.Join(u"t"), Folder.Join(u"o/t"));
    for (const char16_t* Name : {u"o/t/a.mp3", u"o/t/linked.mp3", u"o/t/cover.jpg"})
    {
        SCOPED_TRACE(U8(Name));
        struct stat Status = StatusOf(Folder.Join(Name));
        EXPECT_EQ(Old[1].tv_sec, Status.st_mtim.tv_sec);
        EXPECT_EQ(Old[1].tv_nsec, Status.st_mtim.tv_nsec);
    }
    // Reading the sources moved their access times on.
    for (const char16_t* Name : {u"t/a.mp3", u"t/linked.mp3"})
        ASSERT_EQ(0, utimensat(AT_FDCWD, U8(Folder.Join(Name)).c_str(), Old, 0));
    ResetJobState();
    Job.Options.Slim.KeepTimes = 1;
    WalkFolder(Folder.Join(u"t"), u"");
    ExpectCounts(3, 2, 2);
    for (const char16_t* Name : {u"t/a.mp3", u"t/linked.mp3"})
    {
        SCOPED_TRACE(U8(Name));
        struct stat Status = StatusOf(Folder.Join(Name));
        EXPECT_EQ(Old[1].tv_sec, Status.st_mtim.tv_sec);
        EXPECT_EQ(Old[1].tv_nsec, Status.st_mtim.tv_nsec);
        EXPECT_EQ(Old[0].tv_sec, Status.st_atim.tv_sec);
    }
}

// Into an output folder a private file stays private: each file gets its
// source's permission bits and each folder the run makes its source folder's,
// masked by the umask.
TEST_F(WalkTest, OutputKeepsPrivateFilesPrivate)
{
    MakeFolders(Folder.Join(u"t/Private"));
    WriteWholeFile(Folder.Join(u"t/Private/a.mp3"), Messy());
    ASSERT_EQ(0, chmod(U8(Folder.Join(u"t/Private/a.mp3")).c_str(), 0600));
    ASSERT_EQ(0, chmod(U8(Folder.Join(u"t/Private")).c_str(), 0700));
    ASSERT_EQ(0, chmod(U8(Folder.Join(u"t")).c_str(), 0750));
    mode_t Old = umask(022);
    WalkFolder(Folder.Join(u"t"), Folder.Join(u"o/t"));
    umask(Old);
    ExpectCounts(1, 1, 1);
    EXPECT_EQ(0600u, StatusOf(Folder.Join(u"o/t/Private/a.mp3")).st_mode & 07777);
    EXPECT_EQ(0700u, StatusOf(Folder.Join(u"o/t/Private")).st_mode & 07777);
    EXPECT_EQ(0750u, StatusOf(Folder.Join(u"o/t")).st_mode & 07777);
}

// A read that fails (EIO, as a failing disk gives it) is a failure with the
// system's reason where the job goes on past failures; where it stops at its
// first failure, the file stays as it is without a word, as one that cannot
// be opened. Either way the file keeps its bytes and the walk goes on.
TEST_F(WalkTest, ReadErrorIsAFailureWithTheSystemsReason)
{
    for (int KeepGoing = 0; KeepGoing <= 1; KeepGoing++)
    {
        SCOPED_TRACE(KeepGoing);
        ResetJobState();
        ClearHookRecord();
        std::u16string Target = Folder.Join(KeepGoing ? u"going" : u"stopping");
        MakeFolders(Target);
        WriteWholeFile(Target + u"/a.mp3", Messy());
        WriteWholeFile(Target + u"/b.mp3", Messy());
        Job.Options.KeepGoing = KeepGoing;
        ScopedFaults Plan(1, OpRead);
        WalkFolder(Target, u"");
        EXPECT_EQ(1, Plan.Fired());
        ExpectCounts(2, 2, 1);
        EXPECT_EQ(0, Job.AbortRequested.load());
        Bytes A, B;
        ReadFileBytes(Target + u"/a.mp3", &A);
        ReadFileBytes(Target + u"/b.mp3", &B);
        ASSERT_TRUE((A == Messy()) != (B == Messy())) << "not one file as it was and one rewritten";
        std::u16string Failed = Target + (A == Messy() ? u"/a.mp3" : u"/b.mp3");
        EXPECT_EQ(KeepGoing, Job.FailedCount.load());
        EXPECT_EQ(KeepGoing ? 0 : 1, Job.LeftAlone[LeftUnreadable].load());
        if (KeepGoing)
        {
            ASSERT_EQ(1u, Hooks.Messages.size());
            EXPECT_EQ(Failed + u"　\n\n読み込みに失敗しました　(" + U16(std::strerror(EIO)) + u")", Hooks.Messages[0]);
        }
        else
        {
            EXPECT_TRUE(Hooks.Messages.empty());
        }
    }
}

// What is no regular file under an .mp3 name (a pipe, a socket, a link to a
// device or a pipe, a link that leads nowhere) is left alone once, as no
// file, in every mode: not opened for writing, so nothing waits on it, not
// copied, not a failure.
TEST_F(WalkTest, SpecialFilesAreLeftAloneOnce)
{
    std::u16string Target = Folder.Join(u"t");
    MakeFolders(Target);
    WriteWholeFile(Target + u"/a.mp3", Messy());
    std::string Raw = U8(Target);
    ASSERT_EQ(0, mkfifo((Raw + "/y.mp3").c_str(), 0644));
    ASSERT_EQ(0, symlink("/dev/null", (Raw + "/x.mp3").c_str()));
    ASSERT_EQ(0, symlink("y.mp3", (Raw + "/z.mp3").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (Raw + "/gone.mp3").c_str()));
    // Others than MP3 files, which a whole copy would copy.
    ASSERT_EQ(0, mkfifo((Raw + "/list.m3u").c_str(), 0644));
    ASSERT_EQ(0, symlink("/dev/null", (Raw + "/cover.jpg").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (Raw + "/notes.txt").c_str()));
    // A reader of the pipe sees a writer come and go: it would hang up.
    int Reader = open((Raw + "/y.mp3").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(Reader, 0);
    struct Mode
    {
        const char* Name;
        const char16_t* Output;
        int CopyOthers;
    };
    const Mode Modes[] = {{"InPlace", nullptr, 0}, {"Output", u"o1/t", 0}, {"WholeCopy", u"o2/t", 1}};
    for (const Mode& Case : Modes)
    {
        SCOPED_TRACE(Case.Name);
        ResetJobState();
        ClearHookRecord();
        WriteWholeFile(Target + u"/a.mp3", Messy());
        Job.Options.KeepGoing = 1;
        Job.Options.CopyOthers = Case.CopyOthers;
        WalkFolder(Target, Case.Output ? Folder.Join(Case.Output) : u"");
        ExpectCounts(8, 5, 1);
        EXPECT_EQ(Case.CopyOthers ? 7 : 4, Job.LeftAlone[LeftNotAFile].load());
        EXPECT_EQ(0, Job.FailedCount.load());
        EXPECT_EQ(0, Job.CopiedCount.load());
        EXPECT_EQ(Case.Output && !Case.CopyOthers ? 3 : 0, Job.NotInOutputCount.load());
        EXPECT_TRUE(Hooks.Messages.empty());
        if (Case.Output)
        {
            EXPECT_EQ(std::vector<std::u16string>({u"a.mp3"}), ListFolder(Folder.Join(Case.Output)));
        }
        struct pollfd Poll = {Reader, POLLIN, 0};
        EXPECT_EQ(0, poll(&Poll, 1, 0)) << "the pipe was opened for writing";
    }
    close(Reader);
}

// A file met again under another name in the same run, while its result
// still waits in the queue (the second name of a file, a folder met again
// through a link), is done under that name too once the result is in place:
// in place it is the slim file then, with nothing to change, never in use
// (as a second run finds it); into an output folder each name gets its
// result. Still one file, saved once.
TEST_F(WalkTest, FileMetAgainIsDoneUnderEachName)
{
    MakeFolders(Folder.Join(u"t/real"));
    WriteWholeFile(Folder.Join(u"t/real/a.mp3"), Messy());
    ASSERT_EQ(0, link(U8(Folder.Join(u"t/real/a.mp3")).c_str(), U8(Folder.Join(u"t/real/b.mp3")).c_str()));
    WriteWholeFile(Folder.Join(u"t/real/c.mp3"), Messy());
    ASSERT_EQ(0, symlink("real", U8(Folder.Join(u"t/again")).c_str()));
    const int64_t Saving = (int64_t)Messy().size() - (int64_t)Slim().size();
    Job.Options.Slim.SkipIdentical = 1;
    Job.Options.KeepGoing = 1;
    WalkFolder(Folder.Join(u"t"), u"");
    ExpectCounts(6, 6, 2);
    EXPECT_EQ(4, Job.LeftAlone[LeftAlreadySlim].load());
    EXPECT_EQ(0, Job.LeftAlone[LeftUnreadable].load());
    EXPECT_EQ(2 * Saving, Job.BytesSaved.load());
    for (const char16_t* Name : {u"t/real/a.mp3", u"t/real/b.mp3", u"t/real/c.mp3"})
    {
        Bytes After;
        ReadFileBytes(Folder.Join(Name), &After);
        EXPECT_EQ(Slim(), After) << U8(Name);
    }
    EXPECT_EQ(2u, StatusOf(Folder.Join(u"t/real/a.mp3")).st_nlink);
    EXPECT_EQ(StatusOf(Folder.Join(u"t/real/a.mp3")).st_ino, StatusOf(Folder.Join(u"t/real/b.mp3")).st_ino);

    for (int WriteBehind = 0; WriteBehind <= 1; WriteBehind++)
    {
        SCOPED_TRACE(WriteBehind);
        WriteWholeFile(Folder.Join(u"t/real/a.mp3"), Messy());  // through the file: both names
        WriteWholeFile(Folder.Join(u"t/real/c.mp3"), Messy());
        std::u16string Out = Folder.Join(WriteBehind ? u"behind" : u"once");
        OutputWalk Walk = WalkIntoOutput(Folder.Join(u"t"), Out, WriteBehind, 1, 0);
        EXPECT_EQ(std::vector<int32_t>({6, 6, 6, 0, 0, 0, 0}), Walk.Counts);
        ASSERT_EQ(6u, Walk.Written.size());
        for (const auto& [Name, Content] : Walk.Written) EXPECT_EQ(Slim(), Content) << U8(Name);
    }
}

// With no descriptor left, nothing more can be opened: the walk stops at the
// first folder or file it cannot open for that, with the memory message,
// where it used to go on and end with an ordinary summary.
TEST_F(WalkTest, RunningOutOfDescriptorsStopsTheWalk)
{
    MakeFolders(Folder.Join(u"t/sub"));
    WriteWholeFile(Folder.Join(u"t/sub/a.mp3"), Messy());
    struct rlimit Saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &Saved));
    struct rlimit Low = Saved;
    Low.rlim_cur = 256;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &Low));
    std::u16string Target = Folder.Join(u"t");
    Job.SourcePath = Job.SourceBaseDir = Target;
    uint32_t Attributes = GetPathAttributes(Target);
    std::vector<int> Held;
    Held.reserve(4096);
    // Nothing between here and the release that needs a descriptor but the walk.
    for (int Fd; (Fd = dup(2)) >= 0;) Held.push_back(Fd);
    WalkPath(Attributes, Target, u"");
    for (int Fd : Held) close(Fd);
    setrlimit(RLIMIT_NOFILE, &Saved);
    EXPECT_EQ(1, Job.AbortRequested.load());
    EXPECT_EQ(1, Job.FailedCount.load());
    EXPECT_EQ(0, Job.UnlistedFolders.load());
    ASSERT_EQ(1u, Hooks.Messages.size());
    EXPECT_EQ(Folder.Join(u"t") + u"　\n\nメモリ不足です　", Hooks.Messages[0]);
    Bytes After;
    ReadFileBytes(Folder.Join(u"t/sub/a.mp3"), &After);
    EXPECT_EQ(Messy(), After);
}
#endif

}  // namespace
