// The folders of a walk's output tree: each folder of a result is looked up
// (or made, after the source folder it mirrors) once for the files that go
// into it one after another; the first time one that existed is written to,
// the temporary files that a stopped run left there are removed; and no
// result goes into the tree that the walk reads, nor over its own source.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/Platform.h"

// Creates the folder Path and every missing folder above it, outermost first.
// Answers 1 when the folder exists afterwards, 0 when it could not be created.
// ModelFolder is the folder that Path mirrors (its source folder), or empty:
// each folder made gets the permissions of the folder at the same place above
// ModelFolder (see CreateOneFolder).
int CreateDirectoryTree(const std::u16string& Path, const std::u16string& ModelFolder = std::u16string());

// Makes sure the folder of OutputPath, the result of the file SourcePath, is
// there: made with CreateDirectoryTree after the source's folder when it is
// missing. Answers 1 when it is there afterwards; *Made says whether this
// call made it.
int ReachFolderOf(const std::u16string& OutputPath, const std::u16string& SourcePath, int* Made);

// The files a run wrote into its output tree (kept across the walks of its
// targets): a destination where one of them is found, under its own name or
// under one that the file system takes for the same (a name that differs in
// case where names are folded), is taken. They are known by identity; in a
// folder that folds names but gives each name an identity of its own (FUSE
// without inode numbers, as exFAT through FUSE), by their paths, folded.
struct WrittenFiles
{
    std::mutex Lock;  // the walk and its writer thread both come here
    FolderIdentities Files;
    std::set<uint64_t> FoldedPaths;                      // a hash of each such path, its letters folded
    std::map<FileIdentity, int> Folds;                   // folder -> 1: it folds names, without identities
};

// Answers 1 when the entry at OutputPath, directly in the held folder
// Folder, is a file of Written; 0 when it is not, or when Written is null.
int IsTakenByRun(WrittenFiles* Written, const PlatformFolder* Folder, const std::u16string& OutputPath);

// Adds the file now at OutputPath, directly in Folder, to Written (when it
// is not null), once it was written there.
void RememberWritten(WrittenFiles* Written, const PlatformFolder* Folder, const std::u16string& OutputPath);

// What a walk knows of its output folders.
struct OutputFolders
{
    FileIdentity Target;                  // the folder whose tree is read: no output goes into it
    int TargetKnown;                        // 1 once Target is set
    std::u16string FolderThere;             // the output folder of the last file written, known to exist
    int FolderThereRefused;                 // 1: FolderThere lies inside the target tree
    int FolderThereIsNew;                   // 1: this run made FolderThere
    std::set<std::u16string> SweptFolders;  // output folders cleared of stale temporary files
    FolderIdentities FoldersOutside;        // folders known not to lie within Target
    PlatformFolder There;                   // FolderThere, held: its files are made, named and renamed in it
    std::u16string RootPath;                // the output root: folders below it are reached from it by name
    PlatformFolder Root;                    // RootPath, held (or its parent, while it is missing)
    std::u16string ModelRootPath;           // the folder that RootPath mirrors: its folders give the modes
    PlatformFolder ModelRoot;               // ModelRootPath, held with Root
    WrittenFiles* Written = nullptr;        // the files of the run; null: destinations are not checked
};

// Sets the output root and the source folder it mirrors, and holds both (or
// their parents, while the output root is missing); from then on the folders
// below the root are reached from it by name.
void HoldOutputRoot(OutputFolders* Folders, const std::u16string& RootPath, const std::u16string& ModelRootPath);

// Answers of ReachDestination.
enum OutputFolderState
{
    OutputFolderMissing = 0,  // it could not be made
    OutputFolderReady = 1,
    OutputFolderInside = 2,   // it lies inside the target's tree, or is the source: nothing is written there
    OutputNameTaken = 3       // not of ReachDestination: a file of this run is there already (IsTakenByRun)
};

// Forgets every folder and lets go of the one held; with Target set
// (TargetKnown 1), results into its tree are refused. Written stays.
void ResetOutputFolders(OutputFolders* Folders);

// Answers OutputFolderReady when the result of SourcePath may be written to
// OutputPath: its folder is there (made when missing), outside the target's
// tree (a link in the output tree may lead back into it), and the
// destination is not the source itself under another name. The folder is
// then held as Folders->There, and what is written to OutputPath is to be
// made in it (WriteNewFileIn, CopyWholeFileIn).
int ReachDestination(OutputFolders* Folders, const std::u16string& SourcePath, const std::u16string& OutputPath);

// Answers 1 when OutputPath goes into the folder that the last destination
// reached went into.
int IsInFolderThere(const OutputFolders* Folders, const std::u16string& OutputPath);
