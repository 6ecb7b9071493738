#include <gtest/gtest.h>

#include <algorithm>

#include "TestSupport.h"
#include "platform/FaultPlan.h"
#include "platform/Platform.h"
#include "walk/JobState.h"
#include "walk/WalkPath.h"
#include "walk/WriteQueue.h"
#include "walk/OutputFolders.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#endif

namespace {

Bytes MessyFile() { return Cat({Repeat(0x33, 40), Audio(3000), Id3v1Block("old"), Id3v1Block("new")}); }
Bytes MessyResult() { return Cat({Audio(3000), Id3v1Block("new")}); }

const char16_t WriteEnding[] = u"　\n\n書き込みに失敗しました　";

Bytes ContentOf(const std::u16string& Path)
{
    Bytes Content;
    ReadFileBytes(Path, &Content);
    return Content;
}

// A walk's queue over the files of one test, started and finished by the test.
struct WriteQueueTest : EngineTest
{
    WriteQueue Queue;
    void SetUp() override
    {
        EngineTest::SetUp();
        StartWriteQueue(&Queue, 0, 0, 0);
    }
    void TearDown() override
    {
        EndWriteQueue(&Queue);
        EngineTest::TearDown();
    }
};

#ifndef _WIN32
Bytes CleanFile() { return Cat({Audio(3000), Id3v1Block("clean")}); }

// In place, a result waits beside its source and is put in place, and
// counted, when its group is finished.
TEST_F(WriteQueueTest, GroupedFilesArePutInPlaceWhenTheGroupEnds)
{
    const std::u16string Names[] = {u"a.mp3", u"b.mp3", u"c.mp3"};
    for (const std::u16string& Name : Names) WriteWholeFile(Folder.Join(Name), MessyFile());
    for (const std::u16string& Name : Names)
    {
        WalkFile(&Queue, Folder.Join(Name), u"");
        EXPECT_EQ(0, Job.RewrittenCount.load());
        EXPECT_EQ(MessyFile(), ContentOf(Folder.Join(Name))) << "in place before its group ended";
    }
    FinishQueuedFiles(&Queue);
    EXPECT_EQ(3, Job.RewrittenCount.load());
    for (const std::u16string& Name : Names) EXPECT_EQ(MessyResult(), ContentOf(Folder.Join(Name)));
    EXPECT_EQ(3u, ListFolder(Folder.Path).size()) << "a temporary file was left";
    EXPECT_TRUE(Hooks.Messages.empty());
}

TEST_F(WriteQueueTest, GroupFlushFailureStopsAtThatFile)
{
    const std::u16string Names[] = {u"a.mp3", u"b.mp3", u"c.mp3"};
    for (const std::u16string& Name : Names) WriteWholeFile(Folder.Join(Name), MessyFile());
    for (const std::u16string& Name : Names) WalkFile(&Queue, Folder.Join(Name), u"");
    {
        ScopedFaults Plan(2, OpFlush);
        FinishQueuedFiles(&Queue);
    }
    EXPECT_EQ(MessyResult(), ContentOf(Folder.Join(u"a.mp3")));
    EXPECT_EQ(MessyFile(), ContentOf(Folder.Join(u"b.mp3")));
    EXPECT_EQ(MessyFile(), ContentOf(Folder.Join(u"c.mp3"))) << "a file behind the failure was replaced";
    EXPECT_EQ(1, Job.RewrittenCount.load());
    EXPECT_EQ(1, Job.AbortRequested.load());
    ASSERT_EQ(1u, Hooks.Messages.size());
    EXPECT_EQ(Folder.Join(u"b.mp3") + WriteEnding, Hooks.Messages[0]);
    EXPECT_EQ(3u, ListFolder(Folder.Path).size()) << "a temporary file was left";
}

// Another program that writes to a file between its read and its replace
// keeps what it wrote: the result is dropped, the file left as it now is, and
// the rest of the group is put in place all the same.
TEST_F(WriteQueueTest, FileChangedMeanwhileIsLeftAsItNowIs)
{
    std::u16string Moved = Folder.Join(u"b.mp3"), Appended = Folder.Join(u"c.mp3"), Rewritten = Folder.Join(u"d.mp3");
    std::u16string Saved = Folder.Join(u"e.mp3"), Elsewhere = Folder.Join(u"moved.mp3");
    for (const std::u16string& Path : {Moved, Appended, Rewritten, Saved}) WriteWholeFile(Path, MessyFile());
    for (const std::u16string& Path : {Moved, Appended, Rewritten, Saved}) WalkFile(&Queue, Path, u"");
    usleep(30000);  // file times move on in clock ticks of a few milliseconds
    ASSERT_EQ(0, rename(U8(Moved).c_str(), U8(Elsewhere).c_str()));
    WriteWholeFile(Moved, CleanFile());  // another file under the old name
    int Fd = open(U8(Appended).c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(4, write(Fd, "more", 4));  // a download still being written
    close(Fd);
    Bytes Edited = MessyFile();
    Edited[100] ^= 1;  // the same size, written through its own name
    Fd = open(U8(Rewritten).c_str(), O_WRONLY);
    ASSERT_EQ(1, pwrite(Fd, Edited.data() + 100, 1, 100));
    close(Fd);
    FinishQueuedFiles(&Queue);
    EXPECT_EQ(CleanFile(), ContentOf(Moved));
    EXPECT_EQ(MessyFile(), ContentOf(Elsewhere));
    EXPECT_EQ(Cat({MessyFile(), Text("more")}), ContentOf(Appended));
    EXPECT_EQ(Edited, ContentOf(Rewritten));
    EXPECT_EQ(MessyResult(), ContentOf(Saved)) << "a changed file gave up the rest of its group";
    EXPECT_EQ(1, Job.RewrittenCount.load());
    EXPECT_EQ(3, Job.LeftAlone[LeftChanged].load());
    EXPECT_TRUE(Hooks.Messages.empty());
    EXPECT_EQ(0, Job.AbortRequested.load());
    EXPECT_EQ(5u, ListFolder(Folder.Path).size()) << "a temporary file was left";
}

#if defined(__linux__) && !defined(PLUMORA_PORTABLE_POSIX)
// Answers 1 when the file system of Folder grants write leases.
int FolderGrantsLeases(const std::u16string& Folder)
{
    int Fd = open(U8(Folder + u"/lease-probe").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    int Granted = Fd >= 0 && fcntl(Fd, F_SETLEASE, F_WRLCK) == 0;
    if (Fd >= 0) close(Fd);
    unlink(U8(Folder + u"/lease-probe").c_str());
    return Granted;
}

// A file that another program holds open when its result would take its
// place (a download still being written, a player, an editor) is left as it
// is and counted as in use: that program goes on writing to the file it
// holds, and what it writes after the replace would be lost with the old
// file. Both ways of putting a result in place: a rename, and a write through
// a file of two names.
TEST_F(WriteQueueTest, FileAnotherProgramHoldsOpenIsLeftAsItIs)
{
    if (!FolderGrantsLeases(Folder.Path)) GTEST_SKIP() << "this file system grants no leases";
    std::u16string Renamed = Folder.Join(u"a.mp3"), Linked = Folder.Join(u"b.mp3"), Free = Folder.Join(u"c.mp3");
    for (const std::u16string& Path : {Renamed, Linked, Free}) WriteWholeFile(Path, MessyFile());
    ASSERT_EQ(0, link(U8(Linked).c_str(), U8(Folder.Join(u"b second name.mp3")).c_str()));
    for (const std::u16string& Path : {Renamed, Linked, Free}) WalkFile(&Queue, Path, u"");
    int Held[2] = {open(U8(Renamed).c_str(), O_WRONLY | O_APPEND), open(U8(Linked).c_str(), O_WRONLY | O_APPEND)};
    ASSERT_GE(Held[0], 0);
    ASSERT_GE(Held[1], 0);
    FinishQueuedFiles(&Queue);
    for (int Fd : Held)
    {
        EXPECT_EQ(4, write(Fd, "late", 4));  // after the group was finished
        close(Fd);
    }
    EXPECT_EQ(Cat({MessyFile(), Text("late")}), ContentOf(Renamed)) << "what the holder wrote afterwards was lost";
    EXPECT_EQ(Cat({MessyFile(), Text("late")}), ContentOf(Linked));
    EXPECT_EQ(MessyResult(), ContentOf(Free));
    EXPECT_EQ(1, Job.RewrittenCount.load());
    EXPECT_EQ(2, Job.LeftAlone[LeftUnreadable].load());
    EXPECT_TRUE(Hooks.Messages.empty());
    EXPECT_EQ(4u, ListFolder(Folder.Path).size()) << "a temporary file was left";
}
#endif

#ifdef __linux__
// What /proc/locks says of the lease on the file of inode Inode: 0 none, 1
// held, 2 broken (an open of another program waits for it).
int LeaseOn(ino_t Inode)
{
    FILE* Locks = fopen("/proc/locks", "r");
    if (!Locks) return 0;
    char Line[256];
    std::string Suffix = ":" + std::to_string((unsigned long long)Inode) + " ";
    int State = 0;
    while (fgets(Line, sizeof Line, Locks))
    {
        std::string Text = Line;
        if (Text.find("LEASE") == std::string::npos || Text.find(Suffix) == std::string::npos) continue;
        State = Text.find("BREAKING") != std::string::npos ? 2 : 1;
    }
    fclose(Locks);
    return State;
}

// What a program that found a file under its name just before its result
// took the place does with the old file, which it opens only afterwards (an
// open is not one step: the path is looked up first). An O_PATH descriptor
// stands for the lookup; the open goes through /proc, in a child, since
// under a lease it waits until it is let in.
enum LateOpener
{
    LateAppends,
    LateOverwrites,
    LateOnlyReads,
    LateKeepsItOpen  // beyond the time those let in may keep it, then appends
};

void OpenLate(int Found, int What)
{
    std::string Late = "/proc/self/fd/" + std::to_string(Found);
    int Fd = open(Late.c_str(), What == LateOnlyReads ? O_RDONLY : What == LateOverwrites ? O_WRONLY : O_WRONLY | O_APPEND);
    char Byte;
    int Done = Fd >= 0;
    if (What == LateOnlyReads) Done = Done && read(Fd, &Byte, 1) == 1;
    if (What == LateOverwrites) Done = Done && pwrite(Fd, "EDIT", 4, 40) == 4;
    if (What == LateKeepsItOpen) usleep(400000);
    if (What == LateAppends || What == LateKeepsItOpen) Done = Done && write(Fd, "late", 4) == 4;
    _exit(Done && close(Fd) == 0 ? 0 : 1);
}

// Whenever such a program is seen, one promise holds: what it writes to the
// old file is kept, and the file is left as that program made it (the
// replace is undone, the file counted as changed, or as in use while it
// still has it open); one that only read it changes nothing.
TEST_F(WriteQueueTest, AnOpenerThatFoundTheOldFileHasItsWay)
{
    Bytes Edited = MessyFile();
    std::copy_n("EDIT", 4, Edited.begin() + 40);
    const struct
    {
        int What;
        Bytes Content;
        int Rewritten, Changed, InUse;
    } Cases[] = {
        {LateAppends, Cat({MessyFile(), Text("late")}), 0, 1, 0},
        {LateOverwrites, Edited, 0, 1, 0},
        {LateOnlyReads, MessyResult(), 1, 0, 0},
        {LateKeepsItOpen, Cat({MessyFile(), Text("late")}), 0, 0, 1},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.What);
        ResetJobState();
        std::u16string Path = Folder.Join(u"a.mp3");
        WriteWholeFile(Path, MessyFile());
        struct stat Status;
        ASSERT_EQ(0, stat(U8(Path).c_str(), &Status));
        ino_t Old = Status.st_ino;
        WalkFile(&Queue, Path, u"");
        int Found = open(U8(Path).c_str(), O_PATH | O_CLOEXEC);
        ASSERT_GE(Found, 0);
        std::vector<FileResult> Finished;
        FlushWriteQueue(&Queue, &Finished, 0);  // renamed, the old file still held
        ASSERT_EQ(MessyResult(), ContentOf(Path));
        ASSERT_TRUE(Finished.empty()) << "the result was given before the old file was let go";
        int Leased = LeaseOn(Old) == 1;
        if (!Leased && Case.What == LateKeepsItOpen)  // no lease makes the open wait for the settle
        {
            FinishQueuedFiles(&Queue);
            close(Found);
            continue;
        }
        pid_t Opener = fork();
        if (Opener == 0) OpenLate(Found, Case.What);
        ASSERT_GT(Opener, 0);
        int Exit = -1;
        if (Leased)  // the open waits: until it is seen waiting
            for (int Tries = 0; Tries < 5000 && LeaseOn(Old) != 2; Tries++) usleep(1000);
        else if (Case.What != LateKeepsItOpen)  // nothing makes it wait
            waitpid(Opener, &Exit, 0);
        FinishQueuedFiles(&Queue);
        if (Exit == -1) waitpid(Opener, &Exit, 0);
        close(Found);
        EXPECT_TRUE(WIFEXITED(Exit) && WEXITSTATUS(Exit) == 0) << "the opener could not do its part";
        EXPECT_EQ(Case.Content, ContentOf(Path));
        EXPECT_EQ(Case.Rewritten, Job.RewrittenCount.load());
        EXPECT_EQ(Case.Changed, Job.LeftAlone[LeftChanged].load());
        EXPECT_EQ(Case.InUse, Job.LeftAlone[LeftUnreadable].load());
        EXPECT_TRUE(Queue.Settling.empty());
        EXPECT_EQ(std::vector<std::u16string>({u"a.mp3"}), ListFolder(Folder.Path)) << "a temporary file was left";
    }
}
#endif

TEST_F(WriteQueueTest, LaterFailurePutsTheGroupInPlaceFirst)
{
    std::u16string First = Folder.Join(u"a.mp3"), Second = Folder.Join(u"b.mp3");
    WriteWholeFile(First, MessyFile());
    WriteWholeFile(Second, MessyFile());
    WalkFile(&Queue, First, u"");
    {
        ScopedFaults Plan(1, OpWrite);
        WalkFile(&Queue, Second, u"");
    }
    EXPECT_EQ(MessyResult(), ContentOf(First)) << "the group was not put in place before the message";
    EXPECT_EQ(MessyFile(), ContentOf(Second));
    EXPECT_EQ(1, Job.RewrittenCount.load());
    ASSERT_EQ(1u, Hooks.Messages.size());
    EXPECT_EQ(Second + WriteEnding, Hooks.Messages[0]);
    FinishQueuedFiles(&Queue);
    EXPECT_EQ(1u, Hooks.Messages.size());
    EXPECT_EQ(2u, ListFolder(Folder.Path).size()) << "a temporary file was left";
}

#ifndef _WIN32
TEST_F(WriteQueueTest, GroupFailureIsReportedInsteadOfALaterOne)
{
    std::u16string First = Folder.Join(u"a.mp3"), Second = Folder.Join(u"b.mp3");
    WriteWholeFile(First, MessyFile());
    WriteWholeFile(Second, MessyFile());
    WalkFile(&Queue, First, u"");
    {
        // No descriptor is left for the second file's open: a memory failure.
        struct rlimit Before;
        ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &Before));
        int Lowest = dup(0);
        ASSERT_GE(Lowest, 0);
        close(Lowest);
        struct rlimit NoneLeft = {(rlim_t)Lowest, Before.rlim_max};
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &NoneLeft));
        ScopedFaults Plan(1, OpFlush);  // finishing the first fails
        WalkFile(&Queue, Second, u"");
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &Before));
    }
    FinishQueuedFiles(&Queue);
    // The job stopped at the first file, before the second was reported.
    ASSERT_EQ(1u, Hooks.Messages.size());
    EXPECT_EQ(First + WriteEnding, Hooks.Messages[0]);
    EXPECT_EQ(MessyFile(), ContentOf(First));
    EXPECT_EQ(MessyFile(), ContentOf(Second));
    EXPECT_EQ(0, Job.RewrittenCount.load());
    EXPECT_EQ(1, Job.AbortRequested.load());
}
#endif

// A file with two names is written through itself, so both names stay one
// file; it waits in the group like the others, its result already on the
// disk beside it.
TEST_F(WriteQueueTest, FileWithTwoNamesWaitsInTheGroupToo)
{
    std::u16string First = Folder.Join(u"a.mp3"), Linked = Folder.Join(u"linked.mp3"), Other = Folder.Join(u"other");
    WriteWholeFile(First, MessyFile());
    WriteWholeFile(Linked, MessyFile());
    ASSERT_EQ(0, link(U8(Linked).c_str(), U8(Other).c_str()));
    WalkFile(&Queue, First, u"");
    WalkFile(&Queue, Linked, u"");
    EXPECT_EQ(0, Job.RewrittenCount.load());
    EXPECT_EQ(MessyFile(), ContentOf(Other)) << "written before its group ended";
    FinishQueuedFiles(&Queue);
    EXPECT_EQ(2, Job.RewrittenCount.load());
    EXPECT_EQ(MessyResult(), ContentOf(First));
    EXPECT_EQ(MessyResult(), ContentOf(Linked));
    EXPECT_EQ(MessyResult(), ContentOf(Other));
    EXPECT_EQ(std::vector<std::u16string>({u"a.mp3", u"linked.mp3", u"other"}), ListFolder(Folder.Path))
        << "a temporary file was left";
}

// A run killed while it replaced a result leaves a temporary file in the
// output folder, where no walk meets it: the first write there removes it,
// unless a running program still holds it.
TEST_F(WriteQueueTest, FirstWriteToAnOutputFolderClearsItsStaleTemporaryFiles)
{
    std::u16string Out = Folder.Join(u"out");
    ASSERT_TRUE(MakeFolders(Out));
    std::u16string Stale = Folder.Join(u"out/.~plumora-0123abcd.partial");
    std::u16string Held = Folder.Join(u"out/.~plumora-89abcdef.partial");
    WriteWholeFile(Stale, Repeat(1, 100));
    WriteWholeFile(Held, Repeat(2, 100));
    MakeUnfinishedTemporary(Stale);
    MakeUnfinishedTemporary(Held);
    int HeldFd = open(U8(Held).c_str(), O_RDONLY);
    ASSERT_EQ(0, flock(HeldFd, LOCK_EX | LOCK_NB));
    std::u16string Source = Folder.Join(u"a.mp3");
    WriteWholeFile(Source, MessyFile());
    WalkFile(&Queue, Source, Folder.Join(u"out/a.mp3"));
    FinishQueuedFiles(&Queue);
    close(HeldFd);
    EXPECT_EQ(1, Job.RewrittenCount.load());
    EXPECT_EQ(std::vector<std::u16string>({u".~plumora-89abcdef.partial", u"a.mp3"}), ListFolder(Out));
}
#endif

// Windows makes a new file of an output folder whole in one step (see
// BeginNewFileIn); elsewhere it waits in the group.
#ifdef _WIN32
const int NamedAtOnce = 1;
#else
const int NamedAtOnce = 0;
#endif

// Without write behind, an output file is written at once and waits in the
// group, without its name, until its flush is waited for with the others,
// also across output folders; its folders are made as it comes.
// The names a folder shows, but for the temporary names of new files
// waiting for theirs (where the system makes no files without a name).
std::vector<std::u16string> NamedEntries(const std::u16string& Path)
{
    std::vector<std::u16string> Names;
    for (const std::u16string& Name : ListFolder(Path))
        if (!IsTemporaryName(Name)) Names.push_back(Name);
    return Names;
}

TEST_F(WriteQueueTest, OutputFilesWaitInTheGroupAndTheirFoldersAreMade)
{
    const std::u16string Names[] = {u"in/a.mp3", u"in/b.mp3", u"in/sub/c.mp3"};
    for (const std::u16string& Name : Names)
    {
        MakeFolders(FolderOf(Folder.Join(Name)));
        WriteWholeFile(Folder.Join(Name), MessyFile());
    }
    WalkFile(&Queue, Folder.Join(Names[0]), Folder.Join(u"out/a.mp3"));
    EXPECT_EQ(NamedAtOnce, Job.RewrittenCount.load()) << "counted before it has its name, or not at once";
    EXPECT_EQ(NamedAtOnce ? std::vector<std::u16string>({u"a.mp3"}) : std::vector<std::u16string>(),
              NamedEntries(Folder.Join(u"out")));
    WalkFile(&Queue, Folder.Join(Names[1]), Folder.Join(u"out/b.mp3"));
    EXPECT_EQ(0, IsWriteQueueDue(&Queue));
    WalkFile(&Queue, Folder.Join(Names[2]), Folder.Join(u"out/sub/c.mp3"));
    EXPECT_EQ(3 * NamedAtOnce, Job.RewrittenCount.load());
    EXPECT_EQ(NamedAtOnce ? std::vector<std::u16string>({u"a.mp3", u"b.mp3", u"sub"})
                          : std::vector<std::u16string>({u"sub"}),
              NamedEntries(Folder.Join(u"out")));
    FinishQueuedFiles(&Queue);
    EXPECT_EQ(3, Job.RewrittenCount.load());
    EXPECT_EQ(MessyResult(), ContentOf(Folder.Join(u"out/a.mp3")));
    EXPECT_EQ(MessyResult(), ContentOf(Folder.Join(u"out/sub/c.mp3")));
    EXPECT_EQ(MessyFile(), ContentOf(Folder.Join(u"in/b.mp3")));
    EXPECT_TRUE(Hooks.Messages.empty());
}

// With write behind, a result into an output folder is handed to the
// queue's writer and comes back rewritten once the queue hands it over; one
// larger than the writer holds is written at once and waits in the group.
// The result of the file at Source as a run without write behind makes it.
static Bytes ResultOf(const std::u16string& Source)
{
    std::u16string Reference = Source + u".result";
    if (ProcessFileAtOnce(Source, Reference) != FileRewritten) return Bytes();
    return ContentOf(Reference);
}

// A tag of one picture of Length bytes, with nothing to drop.
static Bytes PictureTag(size_t Length)
{
    // Latin-1, its type, a front cover (3) without a description, its bytes.
    Bytes Picture = Frame("APIC", Cat({Repeat(0, 1), Text("image/jpeg"), Repeat(0, 1), Repeat(3, 1), Repeat(0, 1),
                                        Repeat(0x11, Length)}));
    return Cat({Id3v2Header(3, 0, (uint32_t)Picture.size()), Picture});
}

// Into an output folder a result goes behind the walk whatever its audio's
// length, its audio copied from the source by the writer; only a result
// whose tag takes more than 2 MiB is written at once.
TEST_F(WriteQueueTest, OutputResultsAreWrittenBehindOrAtOnceByTheirTags)
{
    EndWriteQueue(&Queue);
    StartWriteQueue(&Queue, 0, 0, 0, 1);
    MakeFolders(Folder.Join(u"in"));
    const Bytes LongAudio = Cat({Audio(12 << 20), Id3v1Block("new")});
    const Bytes LargeTag = PictureTag(2500 << 10), ShortAudio = Cat({Audio(5000), Id3v1Block("new")});
    WriteWholeFile(Folder.Join(u"in/a.mp3"), MessyFile());
    WriteWholeFile(Folder.Join(u"in/b.mp3"), Cat({Repeat(0x33, 40), LongAudio}));
    WriteWholeFile(Folder.Join(u"in/c.mp3"), Cat({LargeTag, ShortAudio}));
    FileResult Result;
    std::vector<FileResult> Finished;
    const char16_t* BehindNames[] = {u"a.mp3", u"b.mp3"};
    for (const char16_t* Name : BehindNames)
    {
        EXPECT_EQ(FileQueued, ProcessFile(Folder.Join(u"in/") + Name, Folder.Join(u"out/") + Name, nullptr,
                                          &Queue.Writer, &Result)) << U8(Name);
        EXPECT_EQ(1, HasOutputsWaiting(&Queue)) << U8(Name);
        FlushWriteQueue(&Queue, &Finished);
    }
    ASSERT_EQ(2u, Finished.size());
    for (const FileResult& Done : Finished) EXPECT_EQ(FileRewritten, Done.Outcome);
    EXPECT_EQ(MessyResult(), ContentOf(Folder.Join(u"out/a.mp3")));
    EXPECT_EQ(LongAudio, ContentOf(Folder.Join(u"out/b.mp3")));
    EXPECT_EQ(0, HasOutputsWaiting(&Queue));

    EXPECT_EQ(NamedAtOnce ? FileRewritten : FileQueued,
              ProcessFile(Folder.Join(u"in/c.mp3"), Folder.Join(u"out/c.mp3"), nullptr, &Queue.Writer, &Result));
    EXPECT_EQ(0, HasOutputsWaiting(&Queue)) << "handed to the writer";
    Finished.clear();
    FlushWriteQueue(&Queue, &Finished);
    ASSERT_EQ(NamedAtOnce ? 0u : 1u, Finished.size());
    if (!NamedAtOnce)
    {
        EXPECT_EQ(FileRewritten, Finished[0].Outcome);
    }
    EXPECT_EQ(ResultOf(Folder.Join(u"in/c.mp3")), ContentOf(Folder.Join(u"out/c.mp3")));

    // A result holds its room only until its bytes are in its new file, not
    // until it is named and taken back: a third tag of 1.9 MiB waits until
    // the writer has written one of the two before it, and is handed over too.
    const Bytes Near = Cat({PictureTag(1900 << 10), ShortAudio});
    const char16_t* Names[] = {u"d.mp3", u"e.mp3", u"f.mp3"};
    for (const char16_t* Name : Names) WriteWholeFile(Folder.Join(u"in/") + Name, Near);
    int Outcomes[3];
    for (int I = 0; I < 3; I++)
        Outcomes[I] = ProcessFile(Folder.Join(u"in/") + Names[I], Folder.Join(u"out/") + Names[I], nullptr, &Queue.Writer, &Result);
    for (int Outcome : Outcomes) EXPECT_EQ(FileQueued, Outcome);
    Finished.clear();
    FlushWriteQueue(&Queue, &Finished);
    ASSERT_EQ(3u, Finished.size());
    for (const FileResult& Done : Finished) EXPECT_EQ(FileRewritten, Done.Outcome);
    for (const char16_t* Name : Names)
        EXPECT_EQ(ResultOf(Folder.Join(u"in/") + Name), ContentOf(Folder.Join(u"out/") + Name)) << U8(Name);
}

#ifndef _WIN32
// A file system that takes one name for another is stood in for by a link:
// song.mp3 leads to Song.mp3, so once Song.mp3 is written, song.mp3 names
// that file, as it would where names are folded. What a run wrote there is
// taken: the file of the second name fails with its reason and overwrites
// nothing. The same for a copy of a file as it is, and for a result written
// behind the walk.
TEST_F(WriteQueueTest, DestinationThatAFileOfTheRunTookIsAFailure)
{
    const std::u16string Reason = u"(この実行の別のファイルが同じ名前です)";
    for (int Behind = 0; Behind < 2; Behind++)
    {
        SCOPED_TRACE(Behind ? "written behind" : "written at once");
        EndWriteQueue(&Queue);
        ResetJobState();
        ClearHookRecord();
        Job.Options.KeepGoing = 1;
        Job.Options.CopyOthers = 1;
        std::u16string In = Folder.Join(Behind ? u"behind/in" : u"once/in");
        std::u16string Out = Folder.Join(Behind ? u"behind/out" : u"once/out");
        MakeFolders(In);
        MakeFolders(Out);
        StartWriteQueue(&Queue, 0, 0, 1, Behind);
        KeepWrittenFiles(&Queue, &Job.OutputFiles);
        Bytes Other = Cat({Repeat(0x44, 40), Audio(2000), Id3v1Block("other")});
        WriteWholeFile(In + u"/Song.mp3", MessyFile());
        WriteWholeFile(In + u"/song.mp3", Other);
        WriteWholeFile(In + u"/Cover.jpg", Text("front"));
        WriteWholeFile(In + u"/cover.jpg", Text("back"));
        ASSERT_EQ(0, symlink("Song.mp3", U8(Out + u"/song.mp3").c_str()));
        ASSERT_EQ(0, symlink("Cover.jpg", U8(Out + u"/cover.jpg").c_str()));
        const char16_t* Names[] = {u"Song.mp3", u"song.mp3", u"Cover.jpg", u"cover.jpg"};
        for (const char16_t* Name : Names) WalkFile(&Queue, In + u"/" + Name, Out + u"/" + Name);
        FinishQueuedFiles(&Queue);
        EXPECT_EQ(1, Job.RewrittenCount.load());
        EXPECT_EQ(1, Job.CopiedCount.load());
        EXPECT_EQ(2, Job.FailedCount.load());
        EXPECT_EQ(0, Job.StoppedByFailure.load()) << "a taken name stopped the run";
        EXPECT_EQ(MessyResult(), ContentOf(Out + u"/Song.mp3"));
        EXPECT_EQ(Text("front"), ContentOf(Out + u"/Cover.jpg"));
        EXPECT_EQ(Other, ContentOf(In + u"/song.mp3"));
        // A result waits in its group, a copy is made at once: their failures
        // come in either order.
        std::vector<std::u16string> Messages = Hooks.Messages;
        std::sort(Messages.begin(), Messages.end());
        EXPECT_EQ(std::vector<std::u16string>({In + u"/cover.jpg" + WriteEnding + Reason,
                                               In + u"/song.mp3" + WriteEnding + Reason}),
                  Messages);
    }
}

// Behind the walk, whether a destination is taken is asked when the writer
// comes to it: a result queued before it, not yet written when this one was
// queued, may take it.
TEST_F(WriteQueueTest, ResultQueuedBeforeTakesTheNameWhenItIsWritten)
{
    std::u16string Out = Folder.Join(u"out");
    MakeFolders(Out);
    ASSERT_EQ(0, symlink("Song.mp3", U8(Out + u"/song.mp3").c_str()));
    BackgroundWriter Behind;
    ResetWriter(&Behind, 0, 1);
    Behind.Written = &Job.OutputFiles;
    PlatformFolder Held;
    ASSERT_EQ(1, OpenFolder(Out, &Held));
    PlatformFile Source;
    Source.Handle = -1;  // results held whole: nothing is copied from it
    Source.Mode = 0644;
    Bytes First = MessyResult(), Second = Cat({Audio(2000), Id3v1Block("other")});
    const Bytes* Contents[] = {&First, &Second};
    const char16_t* Names[] = {u"Song.mp3", u"song.mp3"};
    for (int I = 0; I < 2; I++)  // both queued before the writer runs
    {
        FileResult Result = FileResult();
        Result.FilePath = Names[I];
        WritePiece Piece = {Contents[I]->data(), (uint32_t)Contents[I]->size()};
        ASSERT_EQ(FileQueued, QueueOutput(&Behind, &Source, &Result, &Held, Out + u"/" + Names[I], &Piece, 1,
                                          Piece.Length));
    }
    CloseFolder(&Held);
    ASSERT_EQ(1, StartWriter(&Behind));
    std::vector<FileResult> Finished;
    TakeOutputs(&Behind, &Finished, 1);
    ASSERT_EQ(2u, Finished.size());
    EXPECT_EQ(FileRewritten, Finished[0].Outcome);
    EXPECT_EQ(FileWriteFailed, Finished[1].Outcome);
    EXPECT_EQ(u"この実行の別のファイルが同じ名前です", Finished[1].FailureText);
    EXPECT_EQ(First, ContentOf(Out + u"/Song.mp3"));
}

// A source changed while its audio waited behind the walk is left as
// changed: its copy could hold bytes of before and after, and none is made.
TEST_F(WriteQueueTest, SourceChangedBeforeItsCopyIsLeftAsChanged)
{
    std::u16string In = Folder.Join(u"in.mp3"), Out = Folder.Join(u"out");
    MakeFolders(Out);
    const Bytes Contents = Cat({Audio(300000), Id3v1Block("old")});
    WriteWholeFile(In, Contents);
    BackgroundWriter Behind;
    ResetWriter(&Behind, 0, 1);
    Behind.Written = &Job.OutputFiles;
    PlatformFolder Held;
    ASSERT_EQ(1, OpenFolder(Out, &Held));
    const char16_t* Names[] = {u"first.mp3", u"second.mp3"};
    for (const char16_t* Name : Names)
    {
        PlatformFile Source;
        ASSERT_EQ(1, OpenFileToRead(nullptr, In, &Source));
        ASSERT_EQ(1, StartFileRead(&Source));
        ASSERT_EQ(1, EndFileRead(&Source));
        const Bytes Block = Id3v1Block("new");
        WritePiece Pieces[2] = {{nullptr, Contents.size() - Id3v1BlockLength, &Source, 0}, {Block.data(), Block.size()}};
        FileResult Result = FileResult();
        Result.FilePath = In;
        ASSERT_EQ(FileQueued, QueueOutput(&Behind, &Source, &Result, &Held, Out + u"/" + Name, Pieces, 2, Block.size()));
        EXPECT_EQ(-1, Source.Handle) << "the writer took the source over";
    }
    // Only its times change: another program that touched it.
    struct timespec Times[2] = {{0, UTIME_NOW}, {12345, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, U8(In).c_str(), Times, 0));
    CloseFolder(&Held);
    ASSERT_EQ(1, StartWriter(&Behind));
    std::vector<FileResult> Finished;
    TakeOutputs(&Behind, &Finished, 1);
    ASSERT_EQ(2u, Finished.size());
    for (const FileResult& Done : Finished)
    {
        EXPECT_EQ(FileUntouched, Done.Outcome);
        EXPECT_EQ(LeftChanged, Done.Reason);
    }
    EXPECT_TRUE(ListFolder(Out).empty());
}

// A file of an earlier run, or one that is no file of this run, is
// replaced as before: only what this run wrote is taken.
TEST_F(WriteQueueTest, FileOfAnEarlierRunIsReplaced)
{
    std::u16string In = Folder.Join(u"in"), Out = Folder.Join(u"out");
    MakeFolders(In);
    MakeFolders(Out);
    WriteWholeFile(In + u"/a.mp3", MessyFile());
    WriteWholeFile(Out + u"/a.mp3", Text("earlier"));
    KeepWrittenFiles(&Queue, &Job.OutputFiles);
    WalkFile(&Queue, In + u"/a.mp3", Out + u"/a.mp3");
    FinishQueuedFiles(&Queue);
    EXPECT_EQ(1, Job.RewrittenCount.load());
    EXPECT_EQ(MessyResult(), ContentOf(Out + u"/a.mp3"));
    EXPECT_TRUE(Hooks.Messages.empty());
}
#endif

#ifdef _WIN32
// When the old file is gone and the new one cannot take its name, the new
// one is the only copy left: the message names it where it is.
TEST_F(WriteQueueTest, OnlyCopyLeftIsNamedInTheMessage)
{
    std::u16string Source = Folder.Join(u"a.mp3");
    WriteWholeFile(Source, MessyFile());
    {
        ScopedFaults Plan(1, OpStrandReplace);
        WalkFile(&Queue, Source, u"");
    }
    FinishQueuedFiles(&Queue);
    ASSERT_EQ(1u, Hooks.Messages.size());
    const std::u16string& Message = Hooks.Messages[0];
    ASSERT_GT(Message.size(), std::u16string(WriteEnding).size());
    EXPECT_EQ(WriteEnding, Message.substr(Message.size() - std::u16string(WriteEnding).size()));
    std::u16string LeftAt = Message.substr(0, Message.size() - std::u16string(WriteEnding).size());
    EXPECT_NE(Source, LeftAt);
    EXPECT_EQ(MessyResult(), ContentOf(LeftAt)) << "the message does not name the result";
}
#endif

}  // namespace
