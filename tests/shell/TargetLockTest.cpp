#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "shell/terminal/TargetLock.h"

namespace {

// What a folder of the lock's name may be when the run comes to it.
struct OwnFolderCase
{
    const char* Name;
    int Kind;        // below
    mode_t Mode;     // of the folder made, before the check
    uid_t Owner;     // 0: the running user's
    int Trusted;     // the folder is used
    mode_t ModeAfter;
};
enum
{
    Missing = 0,  // not there: made
    Folder = 1,   // a folder of the mode and owner
    LinkToOwn = 2,  // a link to a folder of the running user's, 0700
    PlainFile = 3
};
const uid_t OtherUser = 54321;
const OwnFolderCase OwnFolderCases[] = {
    {"MissingIsMade0700", Missing, 0, 0, 1, 0700},
    {"Own0700", Folder, 0700, 0, 1, 0700},
    {"OwnNarrowedByUmaskIsOpened", Folder, 0500, 0, 1, 0700},
    {"OpenToTheGroup", Folder, 0750, 0, 0, 0750},
    {"OpenToAll", Folder, 0777, 0, 0, 0777},
    {"StickyLikeTmp", Folder, 01777, 0, 0, 01777},
    {"AnotherUsers", Folder, 0700, OtherUser, 0, 0700},
    {"LinkToAnOwnFolder", LinkToOwn, 0, 0, 0, 0},
    {"AFile", PlainFile, 0, 0, 0, 0},
};

TEST(TargetLockTest, OnlyTheUsersOwnClosedFolderIsUsed)
{
    TempFolder Base;
    for (const OwnFolderCase& Case : OwnFolderCases)
    {
        SCOPED_TRACE(Case.Name);
        if (Case.Owner != 0 && geteuid() != 0) continue;  // only root gives a folder away
        std::string Path = U8(Base.Path) + "/" + Case.Name;
        if (Case.Kind == Folder)
        {
            ASSERT_EQ(mkdir(Path.c_str(), 0700), 0);
            ASSERT_EQ(chmod(Path.c_str(), Case.Mode), 0);
            if (Case.Owner)
            {
                ASSERT_EQ(chown(Path.c_str(), Case.Owner, (gid_t)-1), 0);
            }
        }
        else if (Case.Kind == LinkToOwn)
        {
            std::string Own = Path + " target";
            ASSERT_EQ(mkdir(Own.c_str(), 0700), 0);
            ASSERT_EQ(symlink(Own.c_str(), Path.c_str()), 0);
        }
        else if (Case.Kind == PlainFile)
        {
            ASSERT_TRUE(WriteWholeFile(U16(Path.c_str()), Text("file")));
        }
        int Opened = OpenOwnFolder(Path);
        EXPECT_EQ(Opened >= 0, Case.Trusted);
        if (Opened >= 0)
        {
            struct stat Status;
            ASSERT_EQ(fstat(Opened, &Status), 0);
            EXPECT_EQ(Status.st_mode & 07777, Case.ModeAfter);
            EXPECT_EQ(Status.st_uid, geteuid());
            close(Opened);
        }
        struct stat Named;
        ASSERT_EQ(lstat(Path.c_str(), &Named), 0);
        if (Case.Kind == Folder)
        {
            EXPECT_EQ(Named.st_mode & 07777, Case.ModeAfter);  // nothing widened or taken
        }
        if (Case.Kind == LinkToOwn)
        {
            EXPECT_TRUE(S_ISLNK(Named.st_mode));
        }
        chmod(Path.c_str(), 0700);  // so the temporary folder can go
    }
}

TEST(TargetLockTest, TheUsersLockFolderIsItsOwn)
{
    int Opened = OpenLockFolder();
    ASSERT_GE(Opened, 0);
    struct stat Status;
    ASSERT_EQ(fstat(Opened, &Status), 0);
    EXPECT_TRUE(S_ISDIR(Status.st_mode));
    EXPECT_EQ(Status.st_uid, geteuid());
    EXPECT_EQ(Status.st_mode & 07777, 0700u);
    close(Opened);
}

// Two locks of one user on one target meet: the second sees the first's
// holder; once the first is let go its file is gone and the lock can be had.
TEST(TargetLockTest, TwoLocksOfOneUserMeet)
{
    TempFolder Target;
    TargetLock First = {-1, -1, std::string()};
    long Holder = -1;
    ASSERT_EQ(TakeTargetLock(Target.Path, &First, &Holder), LockTaken);
    pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0)
    {
        // A record lock is the process's: only another process meets it.
        TargetLock Second = {-1, -1, std::string()};
        long SecondHolder = 0;
        int State = TakeTargetLock(Target.Path, &Second, &SecondHolder);
        long Found = 0;
        int Seen = FindTargetLockHolder(Target.Path, &Found);
        _exit(State == LockHeld && SecondHolder == (long)getppid() && Seen && Found == (long)getppid() ? 0 : 1);
    }
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
    int Folder = OpenLockFolder();
    ASSERT_GE(Folder, 0);
    struct stat Named;
    EXPECT_EQ(fstatat(Folder, First.Name.c_str(), &Named, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(Named.st_mode & 07777, 0600u);
    ReleaseTargetLock(&First);
    EXPECT_NE(fstatat(Folder, First.Name.c_str(), &Named, AT_SYMLINK_NOFOLLOW), 0);
    close(Folder);
    EXPECT_EQ(First.Descriptor, -1);
    TargetLock Again = {-1, -1, std::string()};
    EXPECT_EQ(TakeTargetLock(Target.Path, &Again, &Holder), LockTaken);
    ReleaseTargetLock(&Again);
}

}  // namespace
