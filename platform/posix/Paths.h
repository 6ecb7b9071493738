// Paths at the system's edge: every call of this folder that takes a path
// goes through one of these, which reach a path of any length (the system
// refuses one of PATH_MAX bytes or more) and answer as the call they stand
// for (-1 with errno on failure). Paths are UTF-8 here; the seam's UTF-16
// paths are converted where they come in.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// A path as the calls that end in "at" take it.
struct PathAt
{
    int Folder;        // AT_FDCWD, or an open descriptor of the folder that holds Name
    std::string Name;  // the whole path when Folder is AT_FDCWD, else its last component
    int Owned = 0;     // 1: Folder was opened for this path, and LeavePath closes it
};

// The folder held for the steps of one replace (or of one open), on this
// thread: while it is set, a path that names the folder itself or an entry
// directly in it is reached relative to the held descriptor, never looked up
// by name again, so a folder swapped for a link meanwhile cannot redirect a
// step. Fd -1 sets none. Each Use is ended by its Leave.
void UseHeldFolder(int Fd, const std::string& FolderPath);
void LeaveHeldFolder();

// Fills *At for Path. Answers 0 with errno set when a folder on the way
// cannot be opened, or a single component is longer than any name.
int ReachPath(const std::string& Path, PathAt* At);
void LeavePath(const PathAt& At);

int OpenPath(const std::string& Path, int Flags, mode_t Mode = 0);
// Flags: 0 follows a link in the last component, AT_SYMLINK_NOFOLLOW does not.
int StatPath(const std::string& Path, struct stat* Status, int Flags);
int MakeFolderPath(const std::string& Path, mode_t Mode);
int UnlinkPath(const std::string& Path);
int RenamePath(const std::string& From, const std::string& To);
// Gives the file at From (or the open file FromFd, when From is empty and
// the system can) the further name To; Flags as linkat takes them.
int LinkPath(int FromFd, const std::string& From, const std::string& To, int Flags);
// Opens the folder at Path for listing; null with errno on failure.
DIR* OpenListing(const std::string& Path);
// Opens the folder of the descriptor FolderFd for a listing of its own (the
// descriptor may be one that does not list, and a listing moves the position
// of its descriptor); null with errno on failure.
DIR* OpenListingOf(int FolderFd);

// The error of a step refused a link of another user (see OpenByLinkRule);
// no error number of the system has this value.
constexpr int LinkOfOtherUser = 0x7F000001;
// The error kept for a copy's source that is no regular file (see OpenSourceToCopy).
constexpr int NotARegularFile = 0x7F000002;

// Answers 1 when a link owned by LinkOwner may be followed to a file or
// folder owned by TargetOwner: the link is the running user's or root's, or
// of the owner of what it leads to. Others' links are not followed, wherever
// they are: the rule the kernel keeps for links in shared folders.
int MayFollowLink(uid_t LinkOwner, uid_t TargetOwner);

// Opens the entry Name of the folder At with Flags (flags that create
// nothing), a link in Name followed by that rule; a link met in the link's
// own text is the system's to follow. A link of another user is refused
// with errno LinkOfOtherUser. An entry that is no link is opened with
// O_NOFOLLOW, and answered only while it is still the entry looked at, so
// that a link put in its place meanwhile is not followed. Answers the
// descriptor, or -1 with errno set; *WasLink, when given, tells whether a
// link was followed, and *Status the status of what was opened.
int OpenByLinkRule(int At, const char* Name, int Flags, int* WasLink = nullptr, struct stat* Status = nullptr);

// Answers the folder part of Path: everything before its last separator, "/"
// for a name in the root and "." for a name alone.
std::string FolderPart(const std::string& Path);
std::string LastComponent(const std::string& Path);

// Answers in *Resolved the path of the file that Path names with every link
// in its last component followed (the folders on the way are left to the
// system, which follows their links itself), and in *Status, when given,
// the status of what Resolved names, which is no link.
int ResolveLastLinks(const std::string& Path, std::string* Resolved, struct stat* Status = nullptr);
