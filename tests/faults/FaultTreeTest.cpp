// Every failure the platform layer can deliver, one at a time, during a walk
// over a small tree, in place and into an output folder. After each run every
// source file is as it was or is its complete result, every output file is
// complete, no temporary file is left, and the user saw the message that the
// failure calls for: none for a file that could not be opened or read (the
// walk goes on), the memory or the write message with the file's path for the
// others (the job stops after that file).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "TestSupport.h"
#include "platform/FaultPlan.h"
#include "platform/Platform.h"
#include "walk/JobState.h"
#include "slimmer/ProcessFile.h"
#include "walk/WalkPath.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

const char16_t MemoryEnding[] = u"　\n\nメモリ不足です　";
const char16_t WriteEnding[] = u"　\n\n書き込みに失敗しました　";

Bytes TextBody(const char* Value) { return Cat({Bytes{0}, Text(Value)}); }

const char16_t LinkedName[] = u"Album/linked.mp3";
const char16_t OtherName[] = u"other-name.mp3";  // the linked file's second name, beside the target

// The files of the tree, relative to the target folder: one of each kind the
// rewrite tells apart, on three levels.
std::map<std::u16string, Bytes> TreeFiles()
{
    Bytes Frames23 = Cat({Frame("TIT2", TextBody("Title")), Frame("TXXX", TextBody("dropped")),
                          Frame("APIC", Cat({TextBody("image/png"), Bytes{0, 3, 0}, Repeat(0x41, 300)})),
                          Repeat(0, 50)});
    Bytes Frames22 = Cat({Frame("TT2", TextBody("Old title")), Frame("TXX", TextBody("dropped"))});
    Bytes LinkedFrames = Cat({Frame("TIT2", TextBody("Linked")), Frame("TXXX", TextBody("x")), Repeat(0, 20)});
    Bytes Messy = Cat({Repeat(0x33, 40), Audio(3000), Id3v1Block("old"), Id3v1Block("new")});
    return {
        {u"a.mp3", Messy},
        {u"Album/b.mp3",
         Cat({Id3v2Header(3, 0, (uint32_t)Frames23.size()), Frames23, Audio(2000), ApeTag(40, 1), Id3v1Block("x")})},
        {u"Album/clean.mp3", Cat({Audio(2500), Id3v1Block("clean")})},
        {u"Album/cover.jpg", Repeat(7, 300)},
        {u"Album/CD2/c.MP3", Cat({Id3v2Header(2, 0, (uint32_t)Frames22.size()), Frames22, Audio(1500)})},
        {u"Album/CD2/d.mp3", Messy},
        {u"Album/CD2/v24.mp3", Cat({Id3v2Header(4, 0, 0), Audio(900), Id3v1Block("v24")})},
        // Given a second name outside the tree where links exist: rewritten
        // through its handle. Without a block it grows, in two writes.
        {LinkedName, Cat({Id3v2Header(3, 0, (uint32_t)LinkedFrames.size()), LinkedFrames, Audio(1800)})},
    };
}

// The folders of the tree, relative to the target ("" is the target itself).
const char16_t* const TreeFolders[] = {u"", u"Album", u"Album/CD2"};

// What the rewrite makes of Content in the given mode; empty when the file
// stays as it is (in place) or nothing is written (to an output folder).
Bytes ResultOf(const Bytes& Content, int InPlace)
{
    Bytes Result;
    return SlimBytes(Content, InPlace, &Result) == SlimWrite ? Result : Bytes();
}

// The paths of every file below Folder, relative to it.
void ListFiles(const std::u16string& Folder, const std::u16string& Prefix, std::vector<std::u16string>* Files)
{
    for (const std::u16string& Name : ListFolder(Folder))
    {
        std::u16string Path = Folder + PathSeparator + Name;
        if (GetPathAttributes(Path) & FILE_ATTRIBUTE_DIRECTORY_BIT)
            ListFiles(Path, Prefix + Name + u"/", Files);
        else
            Files->push_back(Prefix + Name);
    }
}

std::u16string InTree(const std::u16string& Root, const std::u16string& Relative)
{
    std::u16string Path = Root;
    if (!Relative.empty()) Path += PathSeparator;
    for (char16_t C : Relative) Path += C == u'/' ? PathSeparator : C;
    return Path;
}

// One kind of failure: the operation that fails and the message it calls for
// (null: none, and the walk goes on), or another one where the same operation
// serves the write of a result: a file rewritten through its handle has its
// old contents read and kept in a buffer first, and their failure is the
// write's.
struct FaultCase
{
    const char* Name;
    int Op;
    const char16_t* Ending;
    const char16_t* WriteStepEnding;
};
const FaultCase FaultCases[] = {
    {"Open", OpOpen, nullptr, nullptr},
    {"Size", OpSize, nullptr, nullptr},
    {"Read", OpRead, nullptr, WriteEnding},
    {"ListFolder", OpListFolder, nullptr, nullptr},
    {"ObtainBuffer", OpObtainBuffer, MemoryEnding, WriteEnding},
    {"CreateFolder", OpCreateFolder, WriteEnding, nullptr},
    {"CreateFile", OpCreateFile, WriteEnding, nullptr},
    {"Write", OpWrite, WriteEnding, nullptr},
    {"Flush", OpFlush, WriteEnding, nullptr},
    {"Replace", OpReplace, WriteEnding, nullptr},
};

// Answers the path at the front of Message when Message ends with Ending.
int SplitMessage(const std::u16string& Message, const std::u16string& Ending, std::u16string* Path)
{
    if (Message.size() <= Ending.size() || Message.compare(Message.size() - Ending.size(), Ending.size(), Ending) != 0)
        return 0;
    *Path = Message.substr(0, Message.size() - Ending.size());
    return 1;
}

using FaultTreeTest = EngineTest;

// What one walk over a fresh tree left, with the Count-th call of the case's
// operation failing.
struct FaultRun
{
    int InPlace;
    const FaultCase* Case;
    int Fired;  // the planned failure was delivered
    std::map<std::u16string, Bytes> Files;
    TempFolder Folder;
    std::u16string Target, OutputRoot, Other;
    std::set<std::u16string> Shown;  // the files the walk met, by their progress text

    int WasMet(const std::u16string& Relative) const
    {
        std::u16string Text;
        ShortenForDisplay(&Text, InTree(Target, Relative));
        return Shown.count(Text) != 0;
    }
    Bytes ResultOf(const std::u16string& Relative) const { return ::ResultOf(Files.at(Relative), InPlace); }
    // 1 when the file that was to change is its complete result now.
    int IsDone(const std::u16string& Relative) const
    {
        Bytes Source, Written;
        if (InPlace) return ReadFileBytes(InTree(Target, Relative), &Source) && Source == ResultOf(Relative);
        return ReadFileBytes(InTree(OutputRoot, Relative), &Written) && Written == ResultOf(Relative);
    }
};

void RunWalk(FaultRun* Run, int InPlace, const FaultCase& Case, int Count)
{
    Run->InPlace = InPlace;
    Run->Case = &Case;
    Run->Files = TreeFiles();
    Run->Target = Run->Folder.Join(u"Music");
    Run->OutputRoot = Run->Folder.Join(u"Out/Music");
    for (const auto& [Relative, Content] : Run->Files)
    {
        std::u16string Path = InTree(Run->Target, Relative);
        MakeFolders(Path.substr(0, Path.rfind(PathSeparator)));
        WriteWholeFile(Path, Content);
    }
    Run->Other = Run->Folder.Join(OtherName);
#ifndef _WIN32
    EXPECT_EQ(0, link(U8(InTree(Run->Target, LinkedName)).c_str(), U8(Run->Other).c_str()));
#endif

    ResetJobState();
    ClearHookRecord();
    Job.SourcePath = Job.SourceBaseDir = Run->Target;
    Job.OutputRoot = InPlace ? u"" : Run->OutputRoot;
    Job.ShowsProgress = 1;
    {
        ScopedFaults Plan(Count, Case.Op);
        WalkPath(GetPathAttributes(Run->Target), Run->Target, u"");
        Run->Fired = Plan.Fired();
    }
    Run->Shown = std::set<std::u16string>(Hooks.ProgressTexts.begin(), Hooks.ProgressTexts.end());
}

// Every source is what it was or, in place, its complete result; every output
// file is the complete result.
void ExpectEveryFileOldOrComplete(const FaultRun& Run)
{
    for (const auto& [Relative, Content] : Run.Files)
    {
        SCOPED_TRACE(U8(Relative));
        Bytes Result = Run.ResultOf(Relative), Source, Written;
        EXPECT_TRUE(ReadFileBytes(InTree(Run.Target, Relative), &Source)) << "a source is gone";
        int HasOutput = ReadFileBytes(InTree(Run.OutputRoot, Relative), &Written);
        if (Run.InPlace)
        {
            EXPECT_TRUE(Source == Content || (!Result.empty() && Source == Result))
                << "a source is neither what it was nor its result";
        }
        else
        {
            EXPECT_EQ(Content, Source) << "a source changed";
            EXPECT_TRUE(!HasOutput || (!Result.empty() && Written == Result)) << "an output file is not the complete result";
        }
    }
}

// The counts are what the walk met and what is done on the disk, and no file
// was written that the walk never met.
void ExpectCountsMatchTheDisk(const FaultRun& Run)
{
    int32_t Complete = 0, Met = 0;
    for (const auto& Entry : Run.Files)
    {
        Met += Run.WasMet(Entry.first);
        if (Run.ResultOf(Entry.first).empty() || !Run.IsDone(Entry.first)) continue;
        Complete++;
        EXPECT_TRUE(Run.WasMet(Entry.first)) << "a file the walk never met was written: " << U8(Entry.first);
    }
    EXPECT_EQ(Complete, Job.RewrittenCount.load());
    EXPECT_EQ(Met, Job.FileCount.load());
}

// The linked file's names still name one file.
void ExpectLinkedNamesStayOneFile(const FaultRun& Run)
{
#ifndef _WIN32
    Bytes Linked, OtherLinked;
    EXPECT_TRUE(ReadFileBytes(Run.Other, &OtherLinked) && ReadFileBytes(InTree(Run.Target, LinkedName), &Linked));
    EXPECT_EQ(Linked, OtherLinked) << "the names of a linked file came apart";
#else
    (void)Run;
#endif
}

// Nothing but the tree's files and their results: no temporary file, no
// partial output, no file of a name the tree does not have.
void ExpectNothingLeftBehind(const FaultRun& Run)
{
    std::vector<std::u16string> Present;
    ListFiles(Run.Folder.Path, u"", &Present);
    for (const std::u16string& Relative : Present)
    {
        if (Relative == OtherName) continue;
        int IsSource = Relative.rfind(u"Music/", 0) == 0 && Run.Files.count(Relative.substr(6));
        int IsOutput = !Run.InPlace && Relative.rfind(u"Out/Music/", 0) == 0 && Run.Files.count(Relative.substr(10)) &&
                       !Run.ResultOf(Relative.substr(10)).empty();
        EXPECT_TRUE(IsSource || IsOutput) << "left behind: " << U8(Relative);
    }
}

// The run without a failure: everything done, nothing said.
void ExpectCleanRunDidEverything(const FaultRun& Run)
{
    EXPECT_TRUE(Hooks.Messages.empty());
    EXPECT_EQ(0, Job.AbortRequested.load());
    for (const auto& Entry : Run.Files)
    {
        EXPECT_TRUE(Run.WasMet(Entry.first)) << "never met: " << U8(Entry.first);
        EXPECT_TRUE(Run.ResultOf(Entry.first).empty() || Run.IsDone(Entry.first)) << "not done: " << U8(Entry.first);
    }
}

// A silent failure: the walk went on. An open, size or read failure leaves one
// file as found; a listing failure, the files of one folder unmet.
void ExpectSilentFailureWentOn(const FaultRun& Run)
{
    EXPECT_EQ(nullptr, Run.Case->Ending) << "a failure that calls for a message was silent";
    EXPECT_EQ(0, Job.AbortRequested.load());
    if (Run.Case->Op != OpListFolder)
    {
        size_t LeftAsFound = 0;
        for (const auto& Entry : Run.Files)
        {
            EXPECT_TRUE(Run.WasMet(Entry.first)) << "never met: " << U8(Entry.first);
            LeftAsFound += !Run.ResultOf(Entry.first).empty() && !Run.IsDone(Entry.first);
        }
        EXPECT_LE(LeftAsFound, 1u);
        return;
    }
    int Skipped = 0;
    for (const char16_t* Skip : TreeFolders)
    {
        std::u16string Prefix = Skip[0] ? std::u16string(Skip) + u"/" : u"";
        int Matches = 1;
        for (const auto& Entry : Run.Files)
        {
            int Inside = Entry.first.rfind(Prefix, 0) == 0;
            if (Run.WasMet(Entry.first) == Inside) Matches = 0;
        }
        Skipped += Matches;
    }
    EXPECT_EQ(1, Skipped) << "the files unmet are not those of one folder";
}

// A failure that is reported: one message, naming the file the failure hit,
// and the job stopped there. A file whose flush or rename fails (in place or
// into an output folder) is known to have failed only when its group is put
// in place, and so is
// one written through itself whose old contents cannot be read again then
// (a read or a buffer): the walk may have met the rest of the group by then,
// and those files must be as they were. Every other failure is the last file
// met.
void ExpectMessageNamesTheFileAndTheJobStopped(const FaultRun& Run)
{
    EXPECT_EQ(1, Job.AbortRequested.load());
    ASSERT_EQ(1u, Hooks.Messages.size());
    const std::u16string& Message = Hooks.Messages[0];
    std::u16string Path;
    EXPECT_TRUE((Run.Case->Ending && SplitMessage(Message, Run.Case->Ending, &Path)) ||
                (Run.Case->WriteStepEnding && SplitMessage(Message, Run.Case->WriteStepEnding, &Path)))
        << "not the message of this failure: " << U8(Message);
    std::u16string Named;
    for (const auto& Entry : Run.Files)
        if (InTree(Run.Target, Entry.first) == Path) Named = Entry.first;
    ASSERT_FALSE(Named.empty()) << "the message names no file of the tree: " << U8(Message);
    std::u16string Text;
    ShortenForDisplay(&Text, Path);
    auto FailedAt = std::find(Hooks.ProgressTexts.rbegin(), Hooks.ProgressTexts.rend(), Text);
    ASSERT_TRUE(FailedAt != Hooks.ProgressTexts.rend()) << "the failing file was never met";
    std::set<std::u16string> MetAfter(Hooks.ProgressTexts.rbegin(), FailedAt);
    int OfTheGroup = Run.Case->Op == OpFlush || Run.Case->Op == OpReplace ||
                     (Run.InPlace && (Run.Case->Op == OpRead || Run.Case->Op == OpObtainBuffer) && Named == LinkedName);
    if (!OfTheGroup)
    {
        EXPECT_TRUE(MetAfter.empty()) << "the walk went on after the failure";
    }
    for (const auto& [Relative, Content] : Run.Files)
    {
        std::u16string RelativeText;
        ShortenForDisplay(&RelativeText, InTree(Run.Target, Relative));
        int After = MetAfter.count(RelativeText) != 0;
        Bytes Source;
        if (After && ReadFileBytes(InTree(Run.Target, Relative), &Source))
        {
            EXPECT_EQ(Content, Source) << "changed after the failure: " << U8(Relative);
        }
        if (Relative == Named || Run.ResultOf(Relative).empty() || Run.IsDone(Relative)) continue;
        EXPECT_FALSE(Run.WasMet(Relative) && !After) << "met but not done: " << U8(Relative);
    }
}

// Runs the walk once and checks every promise, each under its own name so
// that a failure says which broke. Answers 1 when the planned failure was
// delivered.
int RunWithFault(int InPlace, const FaultCase& Case, int Count)
{
    FaultRun Run;
    RunWalk(&Run, InPlace, Case, Count);
    struct Promise
    {
        const char* Name;
        void (*Check)(const FaultRun&);
    };
    std::vector<Promise> Promises = {
        {"every file old or complete", ExpectEveryFileOldOrComplete},
        {"counts match the disk", ExpectCountsMatchTheDisk},
        {"linked names stay one file", ExpectLinkedNamesStayOneFile},
        {"nothing left behind", ExpectNothingLeftBehind},
    };
    if (!Run.Fired)
        Promises.push_back({"a clean run does everything", ExpectCleanRunDidEverything});
    else if (Hooks.Messages.empty())
        Promises.push_back({"a silent failure goes on", ExpectSilentFailureWentOn});
    else
        Promises.push_back({"the message names the file and the job stops", ExpectMessageNamesTheFileAndTheJobStopped});
    for (const Promise& Each : Promises)
    {
        SCOPED_TRACE(std::string("promise: ") + Each.Name);
        Each.Check(Run);
    }
    return Run.Fired;
}
TEST_F(FaultTreeTest, EveryFailurePointKeepsEveryFileWhole)
{
    std::map<std::string, int> Tried;  // fault points per operation, both modes
    int Total = 0;
    for (int InPlace = 1; InPlace >= 0; InPlace--)
    {
        for (const FaultCase& Case : FaultCases)
        {
            for (int Count = 1;; Count++)
            {
                SCOPED_TRACE(testing::Message() << (InPlace ? "in place, " : "to output, ") << Case.Name << " call " << Count);
                if (!RunWithFault(InPlace, Case, Count)) break;
                Tried[Case.Name]++;
                Total++;
                if (HasFatalFailure() || Count > 500) break;
            }
        }
    }
    std::string Report = "fault points tried: " + std::to_string(Total) + (HasFailure() ? ", FAILURES (" : ", nothing lost (");
    for (const FaultCase& Case : FaultCases)
        Report += std::string(&Case == FaultCases ? "" : ", ") + Case.Name + " " + std::to_string(Tried[Case.Name]);
    std::printf("%s)\n", Report.c_str());
    // Every kind of failure was met somewhere; a kind never met would test nothing.
    for (const FaultCase& Case : FaultCases) EXPECT_GT(Tried[Case.Name], 0) << Case.Name;
}

}  // namespace
