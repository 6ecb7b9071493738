// Other users' links and the access of what goes into an output folder: a
// link is followed only when it is the running user's, root's, or of the
// owner of what it leads to; an output file or folder is no wider than its
// source, ACLs and the folders above it counted. The tests run as root and
// give links and files other owners by number (lchown), so no user needs to
// exist; where a case needs one, it runs in a child as nobody.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "PosixTestSupport.h"
#include "TestSupport.h"
#include "platform/Platform.h"
#include "walk/JobState.h"
#include "walk/WalkPath.h"

namespace {

const uid_t Attacker = 40001, Victim = 40002;

Bytes Messy() { return Cat({Repeat(0x33, 40), Audio(1000), Id3v1Block("a"), Id3v1Block("b")}); }
Bytes Slim() { return Cat({Audio(1000), Id3v1Block("b")}); }

// A link at Link to Target, owned by Owner.
void MakeLink(const std::string& Target, const std::u16string& Link, uid_t Owner)
{
    ASSERT_EQ(0, symlink(Target.c_str(), U8(Link).c_str())) << U8(Link);
    ASSERT_EQ(0, lchown(U8(Link).c_str(), Owner, (gid_t)-1));
}

void GiveTo(const std::u16string& Path, uid_t Owner) { ASSERT_EQ(0, lchown(U8(Path).c_str(), Owner, (gid_t)-1)); }

// --- The link rule -----------------------------------------------------------

struct LinkCase
{
    const char* Name;
    uid_t LinkOwner;
    uid_t TargetOwner;
    int Relative;  // the link's text leads from its folder
    int Followed;
};
const LinkCase LinkCases[] = {
    {"LinkOfTheTargetsOwner", Attacker, Attacker, 0, 1},
    {"LinkOfRootToAnotherUsersFile", 0, Victim, 0, 1},
    {"LinkOfAnotherUser", Attacker, Victim, 0, 0},
    {"RelativeLinkOfAnotherUser", Attacker, Victim, 1, 0},
    {"RelativeLinkOfTheTargetsOwner", Victim, Victim, 1, 1},
    {"LinkOfAUserToRootsFile", Attacker, 0, 0, 0},
};

// A file behind a link is opened, to be rewritten and to be read, only by
// the rule; refused, nothing of it is opened and it says why. A copy of it
// goes by the same rule.
TEST(OtherUsersLinks, FileLinkIsFollowedOnlyByTheRule)
{
    for (const LinkCase& Case : LinkCases)
    {
        SCOPED_TRACE(Case.Name);
        TempFolder Folder;
        ASSERT_TRUE(MakeFolders(Folder.Join(u"tree")));
        ASSERT_TRUE(MakeFolders(Folder.Join(u"victim")));
        std::u16string Target = Folder.Join(u"victim/song.mp3"), Link = Folder.Join(u"tree/song.mp3");
        ASSERT_TRUE(WriteWholeFile(Target, Messy()));
        GiveTo(Target, Case.TargetOwner);
        MakeLink(Case.Relative ? "../victim/song.mp3" : U8(Target), Link, Case.LinkOwner);
        PlatformFolder Tree;
        ASSERT_TRUE(OpenFolder(Folder.Join(u"tree"), &Tree));

        PlatformFile File;
        EXPECT_EQ(Case.Followed, OpenFileExclusiveIn(&Tree, u"song.mp3", Link, &File));
        if (Case.Followed)
        {
            EXPECT_EQ(Messy().size(), File.Size);
        }
        if (!Case.Followed)
        {
            EXPECT_EQ(OpenRefusedOtherUsersLink, File.Refusal);
        }
        CloseFile(&File);
        EXPECT_EQ(Case.Followed, OpenFileToRead(&Tree, Link, &File));
        if (!Case.Followed)
        {
            EXPECT_EQ(OpenRefusedOtherUsersLink, File.Refusal);
        }
        CloseFile(&File);
        EXPECT_EQ(Case.Followed, OpenFileToRead(nullptr, Link, &File));
        CloseFile(&File);

        std::u16string Copy = Folder.Join(u"copy.mp3");
        EXPECT_EQ(Case.Followed, CopyWholeFile(Link, Copy, 0));
        if (!Case.Followed)
        {
            EXPECT_EQ(FailureOtherUsersLink, LastFailureKind());
        }
        EXPECT_EQ(Case.Followed ? FILE_ATTRIBUTE_NORMAL_BIT : NO_PATH_ATTRIBUTES, GetPathAttributes(Copy));
        CloseFolder(&Tree);
        EXPECT_EQ(Messy(), ContentOf(Target));
    }
}

// The same rule for a link to a folder; a folder that is no link is held as
// it is, and a link is never followed where the caller does not ask.
TEST(OtherUsersLinks, FolderLinkIsFollowedOnlyByTheRule)
{
    for (const LinkCase& Case : LinkCases)
    {
        SCOPED_TRACE(Case.Name);
        TempFolder Folder;
        ASSERT_TRUE(MakeFolders(Folder.Join(u"tree/own")));
        ASSERT_TRUE(MakeFolders(Folder.Join(u"victim/music")));
        GiveTo(Folder.Join(u"victim/music"), Case.TargetOwner);
        MakeLink(Case.Relative ? "../victim/music" : U8(Folder.Join(u"victim/music")), Folder.Join(u"tree/link"),
                 Case.LinkOwner);
        PlatformFolder Tree, Reached;
        ASSERT_TRUE(OpenFolder(Folder.Join(u"tree"), &Tree));
        EXPECT_EQ(Case.Followed, OpenFolderIn(&Tree, u"link", Folder.Join(u"tree/link"), 1, &Reached));
        if (Case.Followed)
        {
            EXPECT_EQ(StatusOf(Folder.Join(u"victim/music")).st_ino, Reached.Identity.Index);
        }
        if (!Case.Followed)
        {
            EXPECT_EQ(FailureOtherUsersLink, LastFailureKind());
        }
        CloseFolder(&Reached);
        EXPECT_EQ(0, OpenFolderIn(&Tree, u"link", Folder.Join(u"tree/link"), 0, &Reached));
        EXPECT_EQ(1, OpenFolderIn(&Tree, u"own", Folder.Join(u"tree/own"), 1, &Reached));
        CloseFolder(&Reached);
        CloseFolder(&Tree);
    }
}

struct LinkWalkTest : EngineTest
{
    std::u16string Tree, VictimSong, VictimNotes;
    std::vector<std::u16string> Settled;
    static LinkWalkTest* Current;
    static void Record(const FileResult* Result)
    {
        Current->Settled.push_back(Result->FilePath + u" " + std::u16string(1, (char16_t)(u'0' + Result->Reason)));
    }

    // A tree that the user Attacker can write: her own album, a link of hers
    // to the victim's song and one to the victim's music folder, and a link
    // of hers to her own album, met again through it; the victim's music
    // lies outside the tree.
    void SetUp() override
    {
        EngineTest::SetUp();
        Current = this;
        Tree = Folder.Join(u"tree");
        ASSERT_TRUE(MakeFolders(Folder.Join(u"tree/album")));
        ASSERT_TRUE(MakeFolders(Folder.Join(u"victim/music")));
        VictimSong = Folder.Join(u"victim/music/private.mp3");
        VictimNotes = Folder.Join(u"victim/music/notes.txt");
        ASSERT_TRUE(WriteWholeFile(VictimSong, Messy()));
        ASSERT_TRUE(WriteWholeFile(VictimNotes, Repeat(7, 100)));
        for (const std::u16string& Path : {Folder.Join(u"victim/music"), VictimSong, VictimNotes}) GiveTo(Path, Victim);
        ASSERT_EQ(0, chmod(U8(Folder.Join(u"victim")).c_str(), 0700));
        ASSERT_TRUE(WriteWholeFile(Folder.Join(u"tree/album/hers.mp3"), Messy()));
        GiveTo(Folder.Join(u"tree/album"), Attacker);
        GiveTo(Folder.Join(u"tree/album/hers.mp3"), Attacker);
        MakeLink(U8(VictimSong), Folder.Join(u"tree/album/stolen.mp3"), Attacker);
        MakeLink(U8(Folder.Join(u"victim/music")), Folder.Join(u"tree/album/stolen"), Attacker);
        MakeLink("album", Folder.Join(u"tree/again"), Attacker);
        Job.FileSettled = Record;
        Job.Options.KeepGoing = 1;
    }
    void Walk(const std::u16string& OutputRoot)
    {
        Job.SourcePath = Job.SourceBaseDir = Tree;
        Job.OutputRoot = OutputRoot;
        WalkPath(GetPathAttributes(Tree), Tree, u"");
    }
};
LinkWalkTest* LinkWalkTest::Current;

// In place, the victim's song and folder behind the other user's links stay
// as they are, each entry left alone with its reason under each name it is
// met by; her own album, met again through her own link, is done under both
// names and rewritten once.
TEST_F(LinkWalkTest, InPlaceLeavesOtherUsersLinksAlone)
{
    Walk(u"");
    EXPECT_EQ(Messy(), ContentOf(VictimSong));
    EXPECT_EQ(Victim, StatusOf(VictimSong).st_uid);
    EXPECT_EQ(Slim(), ContentOf(Folder.Join(u"tree/album/hers.mp3")));
    EXPECT_EQ(Attacker, StatusOf(Folder.Join(u"tree/album/hers.mp3")).st_uid);
    EXPECT_EQ(4, Job.LeftAlone[LeftOtherUsersLink].load());
    EXPECT_EQ(1, Job.RewrittenCount.load());
    EXPECT_EQ(0, Job.FailedCount.load());
    EXPECT_EQ(0, Job.UnlistedFolders.load());
    std::vector<std::u16string> Left;
    for (const std::u16string& Line : Settled)
        if (Line.back() == u'0' + LeftOtherUsersLink) Left.push_back(Line.substr(0, Line.size() - 2));
    std::sort(Left.begin(), Left.end());
    EXPECT_EQ(std::vector<std::u16string>({Folder.Join(u"tree/again/stolen"), Folder.Join(u"tree/again/stolen.mp3"),
                                           Folder.Join(u"tree/album/stolen"), Folder.Join(u"tree/album/stolen.mp3")}),
              Left);
}

// Into an output folder with every other file copied, nothing of the
// victim's comes out: not the song, not the notes in her folder.
TEST_F(LinkWalkTest, OutputCopiesNothingBehindOtherUsersLinks)
{
    std::u16string Out = Folder.Join(u"out");
    ASSERT_TRUE(MakeFolders(Out));
    Job.Options.CopyOthers = 1;
    Walk(Folder.Join(u"out/tree"));
    EXPECT_EQ(NO_PATH_ATTRIBUTES, GetPathAttributes(Folder.Join(u"out/tree/album/stolen.mp3")));
    EXPECT_EQ(NO_PATH_ATTRIBUTES, GetPathAttributes(Folder.Join(u"out/tree/album/stolen")));
    EXPECT_EQ(Slim(), ContentOf(Folder.Join(u"out/tree/album/hers.mp3")));
    EXPECT_EQ(Slim(), ContentOf(Folder.Join(u"out/tree/again/hers.mp3")));
    EXPECT_EQ(4, Job.LeftAlone[LeftOtherUsersLink].load());
    EXPECT_EQ(0, Job.FailedCount.load());
    EXPECT_EQ(Messy(), ContentOf(VictimSong));
}

// --- Output access -----------------------------------------------------------

// An ACL value (system.posix_acl_access) of the owner's read and write (and
// search, for a folder), no access for the named user Denied, and read for
// the group and others: the one user is kept out of a file all others may
// read.
Bytes AclDenying(uint32_t Denied, uint16_t OwnerBits = 6) { return AccessAcl(OwnerBits, Denied, 0, 4, 4, 4); }

// Answers 0 when the user nobody can open Path for reading, 1 when refused,
// -1 when there is no such user.
int NobodyIsRefused(const std::u16string& Path)
{
    const passwd* Nobody = getpwnam("nobody");
    if (!Nobody) return -1;
    pid_t Child = fork();
    if (Child == 0)
    {
        if (setgid(Nobody->pw_gid) != 0 || setuid(Nobody->pw_uid) != 0) _exit(99);
        int Fd = open(U8(Path).c_str(), O_RDONLY);
        _exit(Fd >= 0 ? 0 : errno == EACCES ? 1 : 98);
    }
    int Status = 0;
    waitpid(Child, &Status, 0);
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// The new file of a result into an output folder and a copy as it is carry
// the source's ACL, which keeps nobody out, and its user attributes; a
// source without an ACL gives none to its new file, whatever the output
// folder's default ACL would pass on. Nobody reads neither copy of the
// private song.
TEST(OutputAccess, OutputFilesCarryTheSourcesAcl)
{
    const passwd* Nobody = getpwnam("nobody");
    ASSERT_NE(nullptr, Nobody);
    TempFolder Folder;
    mode_t Saved = umask(022);
    ASSERT_EQ(0, chmod(U8(Folder.Path).c_str(), 0755));
    ASSERT_TRUE(MakeFolders(Folder.Join(u"music")));
    ASSERT_TRUE(MakeFolders(Folder.Join(u"out")));
    std::u16string Private = Folder.Join(u"music/private.mp3"), Plain = Folder.Join(u"music/plain.mp3");
    ASSERT_TRUE(WriteWholeFile(Private, Messy()));
    ASSERT_TRUE(WriteWholeFile(Plain, Messy()));
    ASSERT_EQ(0, chmod(U8(Private).c_str(), 0644));
    Bytes Acl = AclDenying(Nobody->pw_uid);
    SetAttributeOf(Private, "system.posix_acl_access", Acl);
    SetAttributeOf(Private, "user.comment", Text("kept"));
    ASSERT_EQ(1, NobodyIsRefused(Private)) << "the ACL does not keep nobody out of the source";
    SetAttributeOf(Folder.Join(u"out"), "system.posix_acl_default", AclDenying(12345));

    PlatformFolder Music, Out;
    ASSERT_TRUE(OpenFolder(Folder.Join(u"music"), &Music));
    ASSERT_TRUE(OpenFolder(Folder.Join(u"out"), &Out));
    Bytes Result = Slim();
    WritePiece Piece = {Result.data(), (uint32_t)Result.size()};
    for (const char16_t* Name : {u"private.mp3", u"plain.mp3"})
    {
        PlatformFile Source;
        ASSERT_TRUE(OpenFileToRead(&Music, Folder.Join(u"music/") + Name, &Source));
        std::u16string Written = Folder.Join(u"out/") + Name;
        EXPECT_EQ(1, WriteNewFileIn(&Out, Written, &Piece, 1, &Source, 0));
        CloseFile(&Source);
    }
    std::u16string Copied = Folder.Join(u"out/copied.mp3");
    EXPECT_EQ(1, CopyWholeFileIn(&Out, Private, Copied, 0));
    CloseFolder(&Music);
    CloseFolder(&Out);
    umask(Saved);

    for (const std::u16string& Path : {Folder.Join(u"out/private.mp3"), Copied})
    {
        SCOPED_TRACE(U8(Path));
        EXPECT_EQ(Acl, AttributeOf(Path, "system.posix_acl_access"));
        EXPECT_EQ(Text("kept"), AttributeOf(Path, "user.comment"));
        EXPECT_EQ(0644u, StatusOf(Path).st_mode & 07777);
        EXPECT_EQ(1, NobodyIsRefused(Path));
    }
    EXPECT_EQ(Bytes(), AttributeOf(Folder.Join(u"out/plain.mp3"), "system.posix_acl_access"))
        << "the output folder's default ACL was passed on";
    EXPECT_EQ(0644u, StatusOf(Folder.Join(u"out/plain.mp3")).st_mode & 07777);
    EXPECT_EQ(0, NobodyIsRefused(Folder.Join(u"out/plain.mp3")));
}

struct AboveCase
{
    const char* Name;
    mode_t Above;      // the folder above the model, in the source tree
    int AboveOfGroup;  // of the model's group, else of another
    mode_t Model;
    mode_t Made;       // with the umask 022
};
const AboveCase AboveCases[] = {
    {"OpenAbove", 0755, 1, 0755, 0755},
    {"SearchOnlyAbove", 0711, 0, 0750, 0750},
    {"ShutAbove", 0700, 1, 0755, 0700},
    {"GroupOnlyAboveOfTheGroup", 0750, 1, 0775, 0750},
    {"GroupOnlyAboveOfAnotherGroup", 0750, 0, 0775, 0700},
    {"OthersOnlyAbove", 0701, 1, 0755, 0700},
};

// A folder made after a model is no wider than the folders above the model
// let others reach it, up to the root, held or by path; it takes the model's
// access and default ACLs.
TEST(OutputAccess, MadeFolderIsNoWiderThanTheWayToItsModel)
{
    mode_t Saved = umask(022);
    for (const AboveCase& Case : AboveCases)
    {
        SCOPED_TRACE(Case.Name);
        TempFolder Folder;
        ASSERT_EQ(0, chmod(U8(Folder.Path).c_str(), 0755));
        std::u16string Model = Folder.Join(u"home/music");
        ASSERT_TRUE(MakeFolders(Model));
        ASSERT_TRUE(MakeFolders(Folder.Join(u"out")));
        ASSERT_EQ(0, chmod(U8(Folder.Join(u"home")).c_str(), Case.Above));
        ASSERT_EQ(0, chown(U8(Folder.Join(u"home")).c_str(), (uid_t)-1, Case.AboveOfGroup ? 0 : 40003));
        ASSERT_EQ(0, chown(U8(Model).c_str(), (uid_t)-1, 0));
        ASSERT_EQ(0, chmod(U8(Model).c_str(), Case.Model));

        // The model held by its path, and reached by name from the folder
        // above it, as a walk reaches it.
        PlatformFolder Out, Held, Home, Below;
        ASSERT_TRUE(OpenFolder(Folder.Join(u"out"), &Out));
        ASSERT_TRUE(OpenFolder(Model, &Held));
        ASSERT_TRUE(OpenFolder(Folder.Join(u"home"), &Home));
        ASSERT_TRUE(OpenFolderIn(&Home, u"music", Model, 0, &Below));
        EXPECT_EQ(1, CreateFolderIn(&Out, u"held", Folder.Join(u"out/held"), &Held));
        EXPECT_EQ(1, CreateFolderIn(&Out, u"below", Folder.Join(u"out/below"), &Below));
        for (PlatformFolder* Open : {&Out, &Held, &Home, &Below}) CloseFolder(Open);
        EXPECT_EQ(1, CreateOneFolder(Folder.Join(u"out/by-path"), Model));
        for (const char16_t* Made : {u"out/held", u"out/below", u"out/by-path"})
            EXPECT_EQ(Case.Made, StatusOf(Folder.Join(Made)).st_mode & 07777) << U8(Made);
    }

    TempFolder Folder;
    ASSERT_EQ(0, chmod(U8(Folder.Path).c_str(), 0755));
    std::u16string Model = Folder.Join(u"music");
    ASSERT_TRUE(MakeFolders(Model));
    ASSERT_EQ(0, chmod(U8(Model).c_str(), 0755));
    Bytes Access = AclDenying(40004, 7), Default = AclDenying(40005, 7);
    SetAttributeOf(Model, "system.posix_acl_access", Access);
    SetAttributeOf(Model, "system.posix_acl_default", Default);
    EXPECT_EQ(1, CreateOneFolder(Folder.Join(u"made"), Model));
    EXPECT_EQ(Access, AttributeOf(Folder.Join(u"made"), "system.posix_acl_access"));
    EXPECT_EQ(Default, AttributeOf(Folder.Join(u"made"), "system.posix_acl_default"));
    umask(Saved);
}

}  // namespace
