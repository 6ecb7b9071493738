#include <gtest/gtest.h>

#include "TestSupport.h"
#include "platform/FaultPlan.h"
#include "platform/Platform.h"
#include "slimmer/ProcessFile.h"
#include "walk/JobState.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using ProcessFileTest = EngineTest;

// ProcessFile outside a walk, in the terms the cases are written in: answers
// 1 for a candidate, 0 for a name that is none; *Rewritten is 1 only when the
// whole result was written and is in place.
int Process(const std::u16string& Source, const std::u16string& Output, int* Rewritten)
{
    int Outcome = ProcessFileAtOnce(Source, Output);
    *Rewritten = Outcome == FileRewritten;
    return Outcome != FileNotMp3;
}

// Audio that starts at once and ends with one block: nothing to change in place.
Bytes CleanFile() { return Cat({Audio(3000), Id3v1Block("clean")}); }
// A file with junk ahead of the audio and two blocks: rewritten.
Bytes MessyFile() { return Cat({Repeat(0x33, 40), Audio(3000), Id3v1Block("old"), Id3v1Block("new")}); }
Bytes MessyResult() { return Cat({Audio(3000), Id3v1Block("new")}); }

struct OutcomeCase
{
    const char* Name;
    const char* FileName;
    Bytes Content;
    int ToOutput;  // 1: the result goes to another folder
    int Result;
    int Rewritten;
    Bytes Expected;  // what the destination holds afterwards; empty: no destination file
};

TEST_F(ProcessFileTest, Outcomes)
{
    Bytes Id3v24 = Cat({Id3v2Header(4, 0, 0), Audio(500), Id3v1Block("x")});
    Bytes Id3v2Other = Cat({Id3v2Header(9, 0, 0), Audio(500), Id3v1Block("x")});
    Bytes Riff = Cat({Text("RIFF"), Audio(500), Id3v1Block("x"), Id3v1Block("y")});
    Bytes NoTags = Cat({Repeat(0x33, 10), Audio(500)});
    Bytes Id3v23 = Cat({Id3v2Header(3, 0, 0), Audio(700)});
    Bytes Built = Cat({Text("TAG"), Repeat(0, 124), Bytes{255}});
    const OutcomeCase Cases[] = {
        {"UpperCaseName", "a.MP3", MessyFile(), 0, 1, 1, MessyResult()},
        {"MixedCaseName", "a.Mp3", MessyFile(), 0, 1, 1, MessyResult()},
        {"BackupNameIsNoMp3", "a.mp3.bak", MessyFile(), 0, 0, 0, {}},
        {"Id3v24Untouched", "a.mp3", Id3v24, 0, 1, 0, {}},
        {"Id3v2OtherUntouched", "a.mp3", Id3v2Other, 0, 1, 0, {}},
        {"RiffUntouched", "a.mp3", Riff, 0, 1, 0, {}},
        {"NoTagsUntouched", "a.mp3", NoTags, 0, 1, 0, {}},
        {"NoTagsNotWrittenToOutput", "a.mp3", NoTags, 1, 1, 0, {}},
        {"CleanFileStaysInPlace", "a.mp3", CleanFile(), 0, 1, 0, {}},
        {"CleanFileCopiedToOutput", "a.mp3", CleanFile(), 1, 1, 1, CleanFile()},
        {"MessyFileInPlace", "a.mp3", MessyFile(), 0, 1, 1, MessyResult()},
        {"MessyFileToOutput", "a.mp3", MessyFile(), 1, 1, 1, MessyResult()},
        {"Id3v23GrowsByTheBlock", "a.mp3", Id3v23, 0, 1, 1, Cat({Id3v23, Built})},
        {"EmptyFile", "a.mp3", {}, 0, 1, 0, {}},
        // Regression: a tag whose stored size runs past the file stays whole.
        {"TagPastDataUntouched", "a.mp3", Cat({Id3v2Header(3, 0, 5000), Audio(500), Id3v1Block("x")}), 0, 1, 0, {}},
    };
    int Number = 0;
    for (const OutcomeCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        std::u16string Source = Folder.Join(U16(("in" + std::to_string(Number) + "/").c_str()) + U16(Case.FileName));
        std::u16string Output = Folder.Join(U16(("out" + std::to_string(Number) + "/").c_str()) + U16(Case.FileName));
        Number++;
        ASSERT_TRUE(MakeFolders(Source.substr(0, Source.rfind(PathSeparator))));
        ASSERT_TRUE(WriteWholeFile(Source, Case.Content));
        int Rewritten = -1;
        EXPECT_EQ(Case.Result, Process(Source, Case.ToOutput ? Output : std::u16string(), &Rewritten));
        EXPECT_EQ(Case.Rewritten, Rewritten);
        Bytes After;
        ASSERT_TRUE(ReadFileBytes(Source, &After));
        if (Case.ToOutput)
        {
            EXPECT_EQ(Case.Content, After);  // the source is never changed
            Bytes Written;
            EXPECT_EQ(!Case.Expected.empty(), ReadFileBytes(Output, &Written) != 0);
            EXPECT_EQ(Case.Expected, Written);
        }
        else
        {
            EXPECT_EQ(Case.Expected.empty() ? Case.Content : Case.Expected, After);
        }
        // Only the file itself is left in its folder: no temporary file.
        EXPECT_EQ(1u, ListFolder(Source.substr(0, Source.rfind(PathSeparator))).size());
        EXPECT_TRUE(Hooks.Messages.empty());
        EXPECT_EQ(0, Job.AbortRequested.load());
    }
}

// With ID3v2.4 accepted, a tag with an extended header, a footer and
// unsynchronisation comes out as a plain ID3v2.4 tag whose frame says for
// itself that it is unsynchronised; without, the file stays as it is.
TEST_F(ProcessFileTest, Id3v24WithEveryHeaderFlag)
{
    Bytes Body = Cat({Bytes{0, 0, 0, 6, 1, 0}, Text("TIT2"), Bytes{0, 0, 0, 5, 0, 0, 0}, Text("Song")});
    Bytes File = Cat({Id3v2Header(4, 0xD0, (uint32_t)Body.size()), Body, Text("3DI"), Bytes{4, 0, 0xD0, 0, 0, 0, 21},
                      Audio(700), Id3v1Block("old")});
    Bytes Block = Cat({Text("TAG"), Repeat(0, 124), Bytes{255}});
    std::copy(std::begin("Song"), std::end("Song") - 1, Block.begin() + 3);
    Bytes Expected = Cat({Id3v2Header(4, 0, 15), Text("TIT2"), Bytes{0, 0, 0, 5, 0, 2, 0}, Text("Song"), Audio(700), Block});
    for (int Accept = 0; Accept <= 1; Accept++)
    {
        SCOPED_TRACE(Accept);
        std::u16string Source = Folder.Join(Accept ? u"accepted.mp3" : u"plain.mp3");
        WriteWholeFile(Source, File);
        SlimOptions Options = {};
        Options.AcceptId3v24 = Accept;
        FileResult Result;
        EXPECT_EQ(Accept ? FileRewritten : FileUntouched, ProcessFileAtOnce(Source, u"", &Options, &Result));
        EXPECT_EQ(Accept ? LeftUnsaid : LeftId3v24, Result.Reason);
        Bytes After;
        ReadFileBytes(Source, &After);
        EXPECT_EQ(Accept ? Expected : File, After);
    }
}

TEST_F(ProcessFileTest, ShortNamesAreNoMp3)
{
    int Rewritten = -1;
    EXPECT_EQ(0, Process(u".mp3", u"", &Rewritten));
    EXPECT_EQ(0, Rewritten);
    EXPECT_EQ(1, Process(u"x.mp3", u"", &Rewritten));  // a candidate, though missing
}

TEST_F(ProcessFileTest, AbortedJobOpensNothing)
{
    std::u16string Source = Folder.Join(u"a.mp3");
    WriteWholeFile(Source, MessyFile());
    Job.AbortRequested = 1;
    ScopedFaults Plan(1000, OpOpen);
    EXPECT_EQ(0, RewriteAsAWalkDoes(Source, u""));
    EXPECT_EQ(1, Job.Mp3Count.load());  // a candidate
    EXPECT_EQ(0, Plan.Calls());         // no open was tried
    Bytes After;
    ReadFileBytes(Source, &After);
    EXPECT_EQ(MessyFile(), After);
}

// A read-only file is left alone in place. Into an output folder the
// terminal program only reads it, and slims it into the copy; the Windows
// program opens it for writing there too, and leaves it alone.
TEST_F(ProcessFileTest, ReadOnlyFileIsLeftInPlaceAndOnlyReadForACopy)
{
    std::u16string Source = Folder.Join(u"a.mp3");
    WriteWholeFile(Source, MessyFile());
    SetReadOnly(Source, 1);
#ifdef _WIN32
    const int CopyMade = 0;
#else
    const int CopyMade = 1;
#endif
    for (int ToOutput = 0; ToOutput <= 1; ToOutput++)
    {
        SCOPED_TRACE(ToOutput);
        int Rewritten = -1;
        EXPECT_EQ(1, Process(Source, ToOutput ? Folder.Join(u"out/a.mp3") : u"", &Rewritten));
        EXPECT_EQ(ToOutput && CopyMade, Rewritten);
        Bytes After;
        ReadFileBytes(Source, &After);
        EXPECT_EQ(MessyFile(), After);
        if (ToOutput && CopyMade)
        {
            Bytes Written;
            EXPECT_TRUE(ReadFileBytes(Folder.Join(u"out/a.mp3"), &Written));
            EXPECT_EQ(MessyResult(), Written);
        }
        else
        {
            EXPECT_EQ(NO_PATH_ATTRIBUTES, GetPathAttributes(Folder.Join(u"out")));
        }
    }
    SetReadOnly(Source, 0);
    EXPECT_TRUE(Hooks.Messages.empty());
}

TEST_F(ProcessFileTest, OutputFoldersAreCreatedAndExistingFileReplaced)
{
    std::u16string Source = Folder.Join(u"a.mp3");
    WriteWholeFile(Source, MessyFile());
    std::u16string Output = Folder.Join(u"out/x/y/z/a.mp3");
    int Rewritten = 0;
    ASSERT_EQ(1, Process(Source, Output, &Rewritten));
    EXPECT_EQ(1, Rewritten);
    Bytes Written;
    ASSERT_TRUE(ReadFileBytes(Output, &Written));
    EXPECT_EQ(MessyResult(), Written);
    WriteWholeFile(Output, Repeat(1, 99999));
    ASSERT_EQ(1, Process(Source, Output, &Rewritten));
    ReadFileBytes(Output, &Written);
    EXPECT_EQ(MessyResult(), Written);
    EXPECT_EQ(1u, ListFolder(Folder.Join(u"out/x/y/z")).size());
}

// Every failure of the platform on the way of one rewrite: the source stays as
// it was or the result is whole, nothing partial is left, and the right
// message stops the job.
TEST_F(ProcessFileTest, EveryFailurePointKeepsTheFileWhole)
{
    for (int ToOutput = 0; ToOutput <= 1; ToOutput++)
    {
        for (int FailAt = 1;; FailAt++)
        {
            SCOPED_TRACE(testing::Message() << "ToOutput " << ToOutput << " FailAt " << FailAt);
            TempFolder Tree;
            std::u16string Source = Tree.Join(u"a.mp3"), Output = Tree.Join(u"out/deep/a.mp3");
            WriteWholeFile(Source, MessyFile());
            ResetJobState();
            ClearHookRecord();
            int Rewritten = -1, Fired = 0;
            {
                ScopedFaults Plan(FailAt, OpAllFaults);
                Rewritten = RewriteAsAWalkDoes(Source, ToOutput ? Output : u"");
                Fired = Plan.Fired();
            }
            EXPECT_EQ(1, Job.Mp3Count.load());
            Bytes After, Written;
            ReadFileBytes(Source, &After);
            int HasOutput = ReadFileBytes(Output, &Written);
            if (!Fired)
            {
                EXPECT_EQ(1, Rewritten);
                EXPECT_EQ(MessyResult(), ToOutput ? Written : After);
                EXPECT_GT(FailAt, 3);  // open, size, read and more were tried before this
                break;
            }
            EXPECT_EQ(0, Rewritten);
            EXPECT_EQ(MessyFile(), After);
            EXPECT_EQ(0, HasOutput);
            // A failure before anything could change is silent; a later one is
            // reported once and stops the job.
            EXPECT_LE(Hooks.Messages.size(), 1u);
            EXPECT_EQ(Hooks.Messages.size(), (size_t)Job.AbortRequested.load());
            std::vector<std::u16string> Names = ListFolder(Tree.Path);
            for (const std::u16string& Name : Names) EXPECT_TRUE(Name == u"a.mp3" || Name == u"out") << U8(Name);
            if (GetPathAttributes(Tree.Join(u"out/deep")) != NO_PATH_ATTRIBUTES)
            {
                EXPECT_TRUE(ListFolder(Tree.Join(u"out/deep")).empty());
            }
        }
    }
}

TEST_F(ProcessFileTest, FailureMessagesNameTheFile)
{
    std::u16string Source = Folder.Join(u"a.mp3");
    struct { const char* Name; int Op; const char16_t* Ending; } Cases[] = {
        {"Memory", OpObtainBuffer, u"　\n\nメモリ不足です　"},
        {"Write", OpWrite, u"　\n\n書き込みに失敗しました　"},
        {"Flush", OpFlush, u"　\n\n書き込みに失敗しました　"},
        {"Replace", OpReplace, u"　\n\n書き込みに失敗しました　"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        WriteWholeFile(Source, MessyFile());
        ResetJobState();
        ClearHookRecord();
        {
            ScopedFaults Plan(1, Case.Op);
            EXPECT_EQ(0, RewriteAsAWalkDoes(Source, u""));
        }
        ASSERT_EQ(1u, Hooks.Messages.size());
        EXPECT_EQ(Source + Case.Ending, Hooks.Messages[0]);
        EXPECT_EQ(MESSAGE_PLAIN, Hooks.MessageFlags[0]);
        EXPECT_EQ(1, Job.AbortRequested.load());
        Bytes After;
        ReadFileBytes(Source, &After);
        EXPECT_EQ(MessyFile(), After);
    }
}

TEST_F(ProcessFileTest, TagBufferFailureIsAMemoryFailure)
{
    std::u16string Source = Folder.Join(u"a.mp3");
    Bytes File = Cat({Id3v2Header(3, 0, 0), Audio(700)});
    for (int FailAt = 2; FailAt <= 3; FailAt++)  // StagedFrames, then RebuiltTag; Data is the first
    {
        SCOPED_TRACE(FailAt);
        WriteWholeFile(Source, File);
        ResetJobState();
        ClearHookRecord();
        {
            ScopedFaults Plan(FailAt, OpObtainBuffer);
            EXPECT_EQ(0, RewriteAsAWalkDoes(Source, u""));
            EXPECT_EQ(1, Plan.Fired());
        }
        ASSERT_EQ(1u, Hooks.Messages.size());
        EXPECT_EQ(Source + u"　\n\nメモリ不足です　", Hooks.Messages[0]);
        EXPECT_EQ(1, Job.AbortRequested.load());
    }
}

#ifndef _WIN32
// A file of 4 GiB and more is read in parts: one without tags is left alone
// for that, its bytes unread, and the walk goes on.
TEST_F(ProcessFileTest, FourGigabyteFileIsReadInParts)
{
    struct SizeCase { const char* Name; off_t Size; };
    const SizeCase Cases[] = {
        {"FourGiB", (off_t)4 << 30},
        {"FourGiBLess64", ((off_t)4 << 30) - 64},  // with one more ID3v1 block, past 4 GiB
        {"FourAndAHalfGB", (off_t)4500000000LL},
    };
    for (const SizeCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        std::u16string Source = Folder.Join(u"huge.mp3");
        WriteWholeFile(Source, {});
        ASSERT_EQ(0, truncate(U8(Source).c_str(), Case.Size));  // sparse: no space is used
        FileResult Result;
        EXPECT_EQ(FileUntouched, ProcessFileAtOnce(Source, u"", nullptr, &Result));
        EXPECT_EQ(LeftNoTag, Result.Reason);
        EXPECT_EQ((uint64_t)Case.Size, Result.SizeBefore);
        EXPECT_EQ(0, RewriteAsAWalkDoes(Source, u""));
        EXPECT_EQ(1, Job.LeftAlone[LeftNoTag].load());
        EXPECT_TRUE(Hooks.Messages.empty());
        EXPECT_EQ(0, Job.AbortRequested.load());
        struct stat Status;
        stat(U8(Source).c_str(), &Status);
        EXPECT_EQ(Case.Size, Status.st_size);
        EXPECT_EQ(0, Status.st_blocks);
        ResetJobState();
    }
}

// A buffer that cannot be had is a memory failure, unless it was to hold
// more than 64 MiB of tags: then the file is left alone as too large. The
// head's first buffer is had; the tags' buffers are the ones refused.
TEST_F(ProcessFileTest, BufferThatCannotBeHadBySize)
{
    struct BufferCase { const char* Name; uint32_t TagSize; int Outcome; int Reason; };
    const BufferCase Cases[] = {
        {"SmallTagIsAMemoryFailure", 5000, FileNoMemory, LeftUnsaid},
        {"SixtyFourMiBIsAMemoryFailure", (64u << 20) - 10 - 4096, FileNoMemory, LeftUnsaid},
        {"LargerIsTooLarge", (64u << 20) - 10 - 4096 + 1, FileUntouched, LeftTooLarge},
    };
    for (const BufferCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        // A tag of padding, junk, then a file: the head reaches 4096 bytes
        // past the tag.
        std::u16string Source = Folder.Join(u"big.mp3");
        Bytes Tag = Id3v2Header(3, 0, Case.TagSize);
        Bytes File = Cat({Tag, Repeat(0, Case.TagSize + 8192), MessyFile()});
        WriteWholeFile(Source, File);
        FileResult Result;
        {
            ScopedFaults Plan(2, OpObtainBuffer);
            EXPECT_EQ(Case.Outcome, ProcessFileAtOnce(Source, u"", nullptr, &Result));
        }
        EXPECT_EQ(Case.Reason, Result.Reason);
        Bytes After;
        ASSERT_EQ(1, ReadFileBytes(Source, &After));
        EXPECT_TRUE(After == File);
    }
}

TEST_F(ProcessFileTest, InPlaceKeepsModeLinksAndLinkTargets)
{
    std::u16string Source = Folder.Join(u"a.mp3");
    WriteWholeFile(Source, MessyFile());
    ASSERT_EQ(0, chmod(U8(Source).c_str(), 0640));
    int Rewritten = 0;
    ASSERT_EQ(1, Process(Source, u"", &Rewritten));
    struct stat Status;
    stat(U8(Source).c_str(), &Status);
    EXPECT_EQ(0640u, Status.st_mode & 07777);

    // A second name of the same file stays that file.
    std::u16string Other = Folder.Join(u"b.mp3"), Link = Folder.Join(u"link.mp3");
    WriteWholeFile(Other, MessyFile());
    ASSERT_EQ(0, link(U8(Other).c_str(), U8(Folder.Join(u"b-again.mp3")).c_str()));
    ASSERT_EQ(1, Process(Other, u"", &Rewritten));
    EXPECT_EQ(1, Rewritten);
    Bytes Again;
    ReadFileBytes(Folder.Join(u"b-again.mp3"), &Again);
    EXPECT_EQ(MessyResult(), Again);

    // A link is followed: the file it names is rewritten, the link stays.
    std::u16string Target = Folder.Join(u"c.mp3");
    WriteWholeFile(Target, MessyFile());
    ASSERT_EQ(0, symlink("c.mp3", U8(Link).c_str()));
    ASSERT_EQ(1, Process(Link, u"", &Rewritten));
    EXPECT_EQ(1, Rewritten);
    struct stat LinkStatus;
    lstat(U8(Link).c_str(), &LinkStatus);
    EXPECT_TRUE(S_ISLNK(LinkStatus.st_mode));
    Bytes After;
    ReadFileBytes(Target, &After);
    EXPECT_EQ(MessyResult(), After);
}

TEST_F(ProcessFileTest, LockedFileIsLeftAlone)
{
    std::u16string Source = Folder.Join(u"a.mp3");
    WriteWholeFile(Source, MessyFile());
    PlatformFile Holder;
    ASSERT_EQ(1, OpenFileExclusive(Source, &Holder));
    int Rewritten = -1;
    EXPECT_EQ(1, Process(Source, u"", &Rewritten));
    EXPECT_EQ(0, Rewritten);
    CloseFile(&Holder);
    Bytes After;
    ReadFileBytes(Source, &After);
    EXPECT_EQ(MessyFile(), After);
}
#endif

}  // namespace
