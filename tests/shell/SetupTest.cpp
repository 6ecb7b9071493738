/*
 * Runs the setup step with a scripted user in place of dialogs, and checks the paths left in Job,
 * the messages shown and how often the user was asked. A test fills the global Script with an
 * answer and a list of picks; RunSetup calls back through User, and the two callbacks take their
 * replies from Script and record the calls there. The fixture builds a small Music tree on disk,
 * because output folders are compared as real folders and not as text. Script, Job and the hook
 * record outlive a single run, so a test that runs setup several times has to reset all three in
 * between.
 */
#include <gtest/gtest.h>

#include <deque>

#if defined(__linux__)
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#endif

#include "TestSupport.h"
#include "platform/Platform.h"
#include "walk/JobState.h"
#include "shell/Setup.h"

namespace {

// A user who answers from a script: the paths to pick, in order, and the
// answer to the question.
struct ScriptedUser
{
    std::deque<std::u16string> Picks;  // an empty string cancels the picker
    int Answer = AnswerYes;
    std::vector<int> BrowseModes;
    int Questions = 0;
};
// Global because the callbacks are plain functions that receive no context of their own.
ScriptedUser Script;

int AskOverwrite(const std::u16string& Question)
{
    EXPECT_EQ(std::u16string(OverwriteQuestionText), Question);
    Script.Questions++;
    return Script.Answer;
}

int BrowseForPath(std::u16string* Path, int Mode)
{
    // Recorded before the cancel check, so a cancelled picker counts as a call too.
    Script.BrowseModes.push_back(Mode);
    // Running out of picks cancels as well, so a script that is too short ends the run instead of
    // looping. An empty pick stays at the front, and later calls cancel again. Path is left
    // untouched in both cases.
    if (Script.Picks.empty() || Script.Picks.front().empty()) return 0;
    *Path = Script.Picks.front();
    Script.Picks.pop_front();
    return 1;
}

const SetupUser User = {AskOverwrite, BrowseForPath};

struct SetupTest : EngineTest
{
    std::u16string Music, Album, AlbumFile;
    void SetUp() override
    {
        EngineTest::SetUp();
        // Restores the default answer, which is yes and so leads to work in place without an
        // output picker.
        Script = ScriptedUser();
        Music = Folder.Join(u"Music");
        Album = Folder.Join(u"Music/Album");
        AlbumFile = Folder.Join(u"Music/Album/a.mp3");
        MakeFolders(Folder.Join(u"Music/Album/CD1"));
        // The name begins with that of the target, Album. A comparison by text prefix alone would
        // take Music/Album2 for a folder inside Music/Album.
        MakeFolders(Folder.Join(u"Music/Album2"));
        MakeFolders(Folder.Join(u"Out"));
        WriteWholeFile(AlbumFile, Repeat(0, 10));
    }
    std::vector<std::u16string> Messages() { return Hooks.Messages; }
    // Runs the setup of the album afresh, answering that the results go into
    // an output folder and picking Pick, then Out when Pick is refused.
    int SetupWithOutputPick(const std::u16string& Pick)
    {
        // Makes the run independent of the one before it, as the callers loop over many picks
        // within one test.
        ResetJobState();
        ClearHookRecord();
        Script = ScriptedUser();
        Script.Answer = AnswerNo;
        // Out is reached only when Pick is refused. Setup therefore returns 1 either way, and the
        // callers tell the two outcomes apart by the messages and, in one test, by OutputRoot.
        Script.Picks = {Pick, Folder.Join(u"Out")};
        return RunSetup(&Album, &User);
    }
};

TEST(Setup, CommandLineQuotes)
{
    // A line that starts with a quote loses its first and last characters, whatever the last one
    // is: "ab gives a, and two quoted paths keep the quotes between them. A line without a leading
    // quote is left alone, including a space at its end.
    struct { const char16_t* Line; const char16_t* Path; } Cases[] = {
        {u"\"C:\\Music\\Album\"", u"C:\\Music\\Album"},
        {u"C:\\My Music\\Album ", u"C:\\My Music\\Album "},
        {u"\"C:\\a\" \"D:\\b\"", u"C:\\a\" \"D:\\b"},
        {u"\"\"", u""},
        {u"\"", u""},
        {u"\"ab", u"a"},
    };
    for (const auto& Case : Cases) EXPECT_EQ(std::u16string(Case.Path), TakeCommandLinePath(Case.Line));
}

TEST(Setup, ParentAndLastComponent)
{
    // The paths are put together with the platform's own separator, so the same expectations hold
    // on all systems.
    std::u16string S(1, PathSeparator);
    std::u16string Parent;
    EXPECT_EQ(1, GetParentDir(u"D:" + S + u"Music" + S + u"Album", &Parent));
    EXPECT_EQ(u"D:" + S + u"Music", Parent);
    // Without a separator the answer is 0, yet the output still receives the whole input.
    // GetLastComponent below behaves the same way.
    EXPECT_EQ(0, GetParentDir(u"Album", &Parent));
    EXPECT_EQ(u"Album", Parent);
    EXPECT_EQ(1, GetParentDir(S + u"Music", &Parent));  // a folder in the root has the root as parent
    EXPECT_EQ(S, Parent);
    ResetJobState();
    // GetLastComponent takes its input from this field of Job, not from a parameter.
    Job.SourceBaseDir = u"D:" + S + u"Music" + S + u"Album";
    std::u16string Last;
    EXPECT_EQ(1, GetLastComponent(&Last));
    EXPECT_EQ(u"Album", Last);
    Job.SourceBaseDir = S + u"Music";
    EXPECT_EQ(1, GetLastComponent(&Last));
    EXPECT_EQ(u"Music", Last);
    Job.SourceBaseDir = u"Album";
    EXPECT_EQ(0, GetLastComponent(&Last));
    EXPECT_EQ(u"Album", Last);
}

TEST_F(SetupTest, FolderTargetIntoOutputFolder)
{
    Script.Answer = AnswerNo;
    Script.Picks = {Folder.Join(u"Out")};
    ASSERT_EQ(1, RunSetup(&Album, &User));
    EXPECT_EQ(Album, Job.SourcePath);
    EXPECT_TRUE(Job.SourceAttributes & FILE_ATTRIBUTE_DIRECTORY_BIT);
    EXPECT_EQ(Album, Job.SourceBaseDir);
    EXPECT_EQ(Music, Job.SourceParentDir);
    EXPECT_EQ(u"Album", Job.SourceFolderName);
    // The name of the target folder is appended to the picked folder: Out and Album give
    // Out/Album.
    EXPECT_EQ(Folder.Join(u"Out/Album"), Job.OutputRoot);
    // A single picker call, in output mode, shows that the target came from the argument and was
    // not asked for.
    EXPECT_EQ(std::vector<int>({BrowseOutput}), Script.BrowseModes);
    EXPECT_TRUE(Messages().empty());
}

TEST_F(SetupTest, FileTargetInPlace)
{
    ASSERT_EQ(1, RunSetup(&AlbumFile, &User));
    EXPECT_EQ(Album, Job.SourceBaseDir);
    // For a file target the base and the parent are both the folder that holds the file, and the
    // folder name stays empty. An empty OutputRoot stands for writing in place.
    EXPECT_EQ(Album, Job.SourceParentDir);
    EXPECT_EQ(u"", Job.SourceFolderName);
    EXPECT_EQ(u"", Job.OutputRoot);
    EXPECT_EQ(1, Script.Questions);
}

TEST_F(SetupTest, FileTargetOutputBelowItsFolderIsAccepted)
{
    Script.Answer = AnswerNo;
    // The first pick is the file's own folder and is refused, which brings the picker up again.
    // CD1 lies below that folder and is accepted: the rule against saving inside the target
    // applies to folder targets.
    Script.Picks = {Album, Folder.Join(u"Music/Album/CD1")};
    ASSERT_EQ(1, RunSetup(&AlbumFile, &User));
    EXPECT_EQ(Folder.Join(u"Music/Album/CD1"), Job.OutputRoot);
    EXPECT_EQ(std::vector<std::u16string>({u"同じフォルダには保存できません"}), Messages());
}

TEST_F(SetupTest, OutputFolderRefusals)
{
    std::u16string S(1, PathSeparator);
    // The parent is refused because appending the target's name leads back to the target: Music
    // plus Album is Music/Album. The spellings with a trailing separator and with ".." must
    // resolve to that same folder. For new/deeper neither part exists yet, so the check has to
    // work from the nearest folder that does.
    struct { const char* Name; std::u16string Pick; const char16_t* Message; } Cases[] = {
        {"Parent", Music, u"同じフォルダには保存できません"},
        {"ParentWithTrailingSeparator", Music + S, u"同じフォルダには保存できません"},
        {"ParentByAnotherWay", Album + S + u"..", u"同じフォルダには保存できません"},
        {"TargetItself", Album, u"対象フォルダの内部には保存できません"},
        {"BelowTarget", Folder.Join(u"Music/Album/CD1"), u"対象フォルダの内部には保存できません"},
        {"NotYetCreatedBelowTarget", Folder.Join(u"Music/Album/new/deeper"), u"対象フォルダの内部には保存できません"},
        {"Sibling", Folder.Join(u"Music/Album2"), nullptr},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        ASSERT_EQ(1, SetupWithOutputPick(Case.Pick));
        if (Case.Message)
        {
            EXPECT_EQ(std::vector<std::u16string>({Case.Message}), Messages());
            EXPECT_EQ(MESSAGE_PLAIN, Hooks.MessageFlags[0]);
            // The refusal did not end the setup; the second pick was taken.
            EXPECT_EQ(Folder.Join(u"Out/Album"), Job.OutputRoot);
        }
        else
        {
            EXPECT_TRUE(Messages().empty());
            EXPECT_EQ(Folder.Join(u"Music/Album2/Album"), Job.OutputRoot);
        }
    }
}

#ifdef _WIN32
// A file target with a drive root as the output folder lands directly in
// that root: "E:" joined with "\a.mp3", not "E:\" with it.
TEST_F(SetupTest, FileTargetIntoADriveRoot)
{
    // The drive that holds the test folder, for example C:\, is a root sure to exist on this
    // machine.
    std::u16string DriveRoot = Folder.Path.substr(0, 3);
    ASSERT_EQ(u':', DriveRoot[1]);
    Script.Answer = AnswerNo;
    Script.Picks = {DriveRoot};
    ASSERT_EQ(1, RunSetup(&AlbumFile, &User));
    EXPECT_EQ(DriveRoot.substr(0, 2), Job.OutputRoot);
    EXPECT_TRUE(Messages().empty());
}
#endif

#if defined(__linux__)
// Folders are compared as the file system knows them: the target's parent or
// the target reached through a bind mount is still that folder, and a folder
// of the target that a bind mount shows elsewhere still lies inside it.
TEST_F(SetupTest, OutputFoldersThroughABindMountAreRefused)
{
    std::u16string ParentMount = Folder.Join(u"parent-mount"), TargetMount = Folder.Join(u"target-mount");
    std::u16string DiscMount = Folder.Join(u"disc-mount");  // shows a folder inside the target
    // A mount point has to exist before something can be mounted on it.
    ASSERT_TRUE(MakeFolders(ParentMount));
    ASSERT_TRUE(MakeFolders(TargetMount));
    ASSERT_TRUE(MakeFolders(DiscMount));
    // Mounting needs privileges that many test environments lack, so a failure here skips the
    // test.
    if (mount(U8(Music).c_str(), U8(ParentMount).c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
    if (mount(U8(Album).c_str(), U8(TargetMount).c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(U8(Album + u"/CD1").c_str(), U8(DiscMount).c_str(), nullptr, MS_BIND, nullptr) != 0)
    {
        // GTEST_SKIP leaves the test at once, so whatever was mounted so far is undone before it.
        umount(U8(TargetMount).c_str());
        umount(U8(ParentMount).c_str());
        GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
    }
    // None of these picks shares a path prefix with Music, so a comparison of names would accept
    // them all. The disc mount is the hardest: going up from it leads to the test folder and never
    // passes Album, though it shows Album's CD1. Album2 seen through the parent mount stays
    // allowed, as only the parent itself and the inside of the target are refused.
    struct { const char* Name; std::u16string Pick; const char16_t* Message; } Cases[] = {
        {"TheParent", ParentMount, u"同じフォルダには保存できません"},
        {"TheTarget", TargetMount, u"対象フォルダの内部には保存できません"},
        {"BelowTheTarget", TargetMount + u"/CD1", u"対象フォルダの内部には保存できません"},
        {"BelowTheTargetInTheParent", ParentMount + u"/Album/CD1", u"対象フォルダの内部には保存できません"},
        {"NotYetMadeBelowTheTarget", TargetMount + u"/new/deeper", u"対象フォルダの内部には保存できません"},
        {"ASiblingInTheParent", ParentMount + u"/Album2", nullptr},
        {"AFolderOfTheTarget", DiscMount, u"対象フォルダの内部には保存できません"},
        {"NotYetMadeBelowAFolderOfTheTarget", DiscMount + u"/new", u"対象フォルダの内部には保存できません"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        // EXPECT and not ASSERT, because leaving the test here would skip the unmounting below and
        // leave the mounts in place.
        EXPECT_EQ(1, SetupWithOutputPick(Case.Pick));
        if (Case.Message)
            EXPECT_EQ(std::vector<std::u16string>({Case.Message}), Messages());
        else
            EXPECT_TRUE(Messages().empty());
    }
    umount(U8(DiscMount).c_str());
    umount(U8(TargetMount).c_str());
    umount(U8(ParentMount).c_str());
}
#endif

#ifndef _WIN32
TEST_F(SetupTest, OutputInsideTargetThroughALinkIsRefused)
{
    std::u16string Link = Folder.Join(u"link");
    // The link itself lies outside Album; only its destination is inside.
    ASSERT_EQ(0, symlink(U8(Folder.Join(u"Music/Album/CD1")).c_str(), U8(Link).c_str()));
    Script.Answer = AnswerNo;
    // The empty second pick cancels after the refusal, so the run returns 0 with exactly one
    // message.
    Script.Picks = {Link, u""};
    EXPECT_EQ(0, RunSetup(&Album, &User));
    EXPECT_EQ(std::vector<std::u16string>({u"対象フォルダの内部には保存できません"}), Messages());
}
#endif

TEST_F(SetupTest, EndsWithoutRunning)
{
    std::u16string Missing = Folder.Join(u"Music/Gone");
    std::u16string Empty = u"";
    std::u16string Root(1, PathSeparator);
    const std::u16string RootMessage = u"ルートディレクトリを処理対象にすることはできません　";
    const std::u16string PickedRootMessage = u"ルートディレクトリは選択できません　";
#ifdef _WIN32
    // On Windows the root rule counts characters: a drive root has 3, the
    // picker's has 2 ("C:"), and any path as short is refused alike.
    std::deque<std::u16string> RootPicks = {u"C:", u"abc", u""};
    std::vector<std::u16string> EmptyLineMessages = {RootMessage};
#else
    // On POSIX only the root folder itself is refused, however it is named;
    // an empty path is no root but a path that names nothing.
    std::deque<std::u16string> RootPicks = {u"/", u"//", u""};
    // The two spaces in a row are the ones around the path, which is empty here.
    std::vector<std::u16string> EmptyLineMessages = {u"フォルダ  が見つかりません　"};
    std::u16string Short = u"/ab";  // short, but not the root
    std::u16string RootLink = Folder.Join(u"root");
    ASSERT_EQ(0, symlink("/", U8(RootLink).c_str()));
#endif
    // A null Target lets the user pick one, while a pointer to an empty string is a path given on
    // the command line. Questions shows how far the run got: 0 when it ended at the target, 1 when
    // it reached the overwrite question.
    struct { const char* Name; const std::u16string* Target; std::deque<std::u16string> Picks; int Answer;
             std::vector<std::u16string> Messages; int Questions; } Cases[] = {
        {"CommandLineRoot", &Root, {}, AnswerYes, {RootMessage}, 0},
        {"EmptyCommandLine", &Empty, {}, AnswerYes, EmptyLineMessages, 0},
        {"Missing", &Missing, {}, AnswerYes, {u"フォルダ " + Missing + u" が見つかりません　"}, 0},
        {"PickerCancelled", nullptr, {u""}, AnswerYes, {}, 0},
        {"PickedRootThenCancelled", nullptr, RootPicks, AnswerYes, {PickedRootMessage, PickedRootMessage}, 0},
        {"QuestionCancelled", &Album, {}, AnswerCancel, {}, 1},
        {"OutputPickerCancelled", &Album, {u""}, AnswerNo, {}, 1},
#ifndef _WIN32
        {"ShortPathIsNoRoot", &Short, {}, AnswerYes, {u"フォルダ /ab が見つかりません　"}, 0},
        {"RootThroughALink", &RootLink, {}, AnswerYes, {RootMessage}, 0},
#endif
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        ResetJobState();
        ClearHookRecord();
        Script = ScriptedUser();
        Script.Picks = Case.Picks;
        Script.Answer = Case.Answer;
        EXPECT_EQ(0, RunSetup(Case.Target, &User));
        EXPECT_EQ(Case.Messages, Messages());
        // Messages about the target are warnings, whereas a refused output folder gives a plain
        // message.
        for (uint32_t Flags : Hooks.MessageFlags) EXPECT_EQ(MESSAGE_WARNING, Flags);
        EXPECT_EQ(Case.Questions, Script.Questions);
    }
}

TEST_F(SetupTest, PickedTargetAfterARoot)
{
#ifdef _WIN32
    Script.Picks = {u"D:", Album};
#else
    Script.Picks = {u"/", Album};
#endif
    ASSERT_EQ(1, RunSetup(nullptr, &User));
    EXPECT_EQ(Album, Job.SourcePath);
    // The refused root brings the picker back in target mode. No output picker follows, since the
    // default answer is yes.
    EXPECT_EQ(std::vector<int>({BrowseTarget, BrowseTarget}), Script.BrowseModes);
}

TEST(Summary, Texts)
{
    // The first argument set to 1 puts the notice of cancellation and a blank line in front; the
    // three counts follow in the order of the arguments. The wide space at the end belongs to the
    // text.
    EXPECT_EQ(u"処理ファイル 3 / MP3ファイル 5 / 総ファイル 9　", SummaryText(0, 3, 5, 9));
    EXPECT_EQ(u"中止しました\n\n処理ファイル 0 / MP3ファイル 0 / 総ファイル 0　", SummaryText(1, 0, 0, 0));
}

}  // namespace
