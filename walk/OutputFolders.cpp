// The output folders of a walk: made after their sources, swept once, and
// kept out of the tree that the walk reads.
#include "walk/OutputFolders.h"

#include "platform/PathText.h"

#include <utility>
#include <vector>

static size_t FolderPartLength(const std::u16string& Path, size_t Length)
{
    return FolderPartLength(Path, Length, PathSeparator);
}

int CreateDirectoryTree(const std::u16string& Path, const std::u16string& ModelFolder)
{
    // The folders still missing, innermost first, as lengths of Path, each
    // with the length of ModelFolder's folder at the same place (0: none).
    // Lengths, not paths, so that a tree of any depth is made in memory that
    // grows with its depth, and in a loop rather than a recursion.
    std::vector<std::pair<size_t, size_t>> Missing;
    size_t Length = Path.size(), ModelLength = ModelFolder.size();
    for (;;)
    {
        Missing.push_back({Length, ModelLength});
        size_t ParentLength = FolderPartLength(Path, Length);
        if (ParentLength == Length) return 0;  // no separator: no parent to make it in
        size_t ModelParent = FolderPartLength(ModelFolder, ModelLength);
        if (ModelParent == ModelLength) ModelParent = 0;  // the model has no parent to pair with
        if (GetPathAttributes(Path.substr(0, ParentLength)) != NO_PATH_ATTRIBUTES) break;
        Length = ParentLength;
        ModelLength = ModelParent;
    }
    for (size_t I = Missing.size(); I-- > 0;)
        if (!CreateOneFolder(Path.substr(0, Missing[I].first), ModelFolder.substr(0, Missing[I].second))) return 0;
    return 1;
}

int ReachFolderOf(const std::u16string& OutputPath, const std::u16string& SourcePath, int* Made)
{
    std::u16string Folder = FolderOf(OutputPath);
    *Made = 0;
    if (GetPathAttributes(Folder) != NO_PATH_ATTRIBUTES) return 1;
    *Made = CreateDirectoryTree(Folder, FolderOf(SourcePath));
    return *Made;
}

void ResetOutputFolders(OutputFolders* Folders)
{
    CloseFolder(&Folders->There);
    CloseFolder(&Folders->Root);
    CloseFolder(&Folders->ModelRoot);
    Folders->RootPath.clear();
    Folders->ModelRootPath.clear();
    Folders->FolderThere.clear();
    Folders->FolderThereRefused = 0;
    Folders->FolderThereIsNew = 0;
    Folders->SweptFolders.clear();
    Folders->FoldersOutside.clear();
}

void HoldOutputRoot(OutputFolders* Folders, const std::u16string& RootPath, const std::u16string& ModelRootPath)
{
    CloseFolder(&Folders->Root);
    CloseFolder(&Folders->ModelRoot);
    Folders->RootPath = RootPath;
    Folders->ModelRootPath = ModelRootPath;
    if (RootPath.empty() || OpenFolder(RootPath, &Folders->Root))
    {
        if (!RootPath.empty()) OpenFolder(ModelRootPath, &Folders->ModelRoot);
        return;
    }
    std::u16string Parent = FolderOf(RootPath), ModelParent = FolderOf(ModelRootPath);
    if (Parent.size() == RootPath.size() || !OpenFolder(Parent, &Folders->Root))
    {
        Folders->RootPath.clear();  // folders are reached by their paths
        return;
    }
    Folders->RootPath = Parent;
    Folders->ModelRootPath = ModelParent;
    if (ModelParent.size() < ModelRootPath.size()) OpenFolder(ModelParent, &Folders->ModelRoot);
}

// Reaches the folder Folder below the held root by name, one folder at a
// time from the root down, each made where it is missing with the mode of
// the source folder at the same place below the model root, reached by the
// same names; a link in the output tree is followed. Holds it as
// Folders->There; *Made says whether its last folder was made now. Answers
// 0 when a folder cannot be reached or made, -1 when Folder does not lie
// below the root (it is then reached by its path).
static int ReachBelowRoot(OutputFolders* Folders, const std::u16string& Folder, int* Made)
{
    const std::u16string& Root = Folders->RootPath;
    if (Folders->Root.Handle == -1 || Folder.size() <= Root.size() || Folder.compare(0, Root.size(), Root) != 0 ||
        (Root.back() != PathSeparator && Folder[Root.size()] != PathSeparator))
        return -1;
    PlatformFolder Here, Model;
    if (!DuplicateFolder(&Folders->Root, &Here)) return 0;
    if (Folders->ModelRoot.Handle == -1 || !DuplicateFolder(&Folders->ModelRoot, &Model)) Model.Handle = -1;
    *Made = 0;
    std::u16string Path = Root;
    size_t Start = Root.size() + (Root.back() == PathSeparator ? 0 : 1);
    int Reached = 1;
    while (Reached && Start < Folder.size())
    {
        size_t End = Folder.find(PathSeparator, Start);
        if (End == std::u16string::npos) End = Folder.size();
        std::u16string Name = Folder.substr(Start, End - Start);
        if (Path.back() != PathSeparator) Path += PathSeparator;
        Path += Name;
        PlatformFolder Next, NextModel;
        if (Model.Handle == -1 || !OpenFolderIn(&Model, Name, Path, 1, &NextModel)) NextModel.Handle = -1;
        Reached = OpenFolderIn(&Here, Name, Path, 1, &Next);
        if (!Reached && CreateFolderIn(&Here, Name, Path, NextModel.Handle == -1 ? nullptr : &NextModel))
        {
            *Made = End == Folder.size();
            Reached = OpenFolderIn(&Here, Name, Path, 1, &Next);
        }
        CloseFolder(&Here);
        CloseFolder(&Model);
        Here = Next;
        Model = NextModel;
        Start = End + 1;
    }
    CloseFolder(&Model);
    if (!Reached) return 0;
    Folders->There = Here;
    return 1;
}

// Makes sure the folder of OutputPath exists and lies outside the target's
// tree, and holds it. A folder made gets the permissions of the source folder
// it mirrors, that of SourcePath.
static int ReachOutputFolder(OutputFolders* Folders, const std::u16string& OutputPath,
                             const std::u16string& SourcePath)
{
    std::u16string Folder = FolderOf(OutputPath);
    if (Folder == Folders->FolderThere)  // the files of one folder come one after another
        return Folders->FolderThereRefused ? OutputFolderInside : OutputFolderReady;
    Folders->FolderThere.clear();
    CloseFolder(&Folders->There);
    int Reached = ReachBelowRoot(Folders, Folder, &Folders->FolderThereIsNew);
    if (Reached < 0)
        Reached = ReachFolderOf(OutputPath, SourcePath, &Folders->FolderThereIsNew) && OpenFolder(Folder, &Folders->There);
    if (!Reached) return OutputFolderMissing;
    // A new folder holds nothing stale; one there already is swept once.
    if (Folders->SweptFolders.insert(Folder).second && !Folders->FolderThereIsNew)
        RemoveStaleTemporaryFilesIn(&Folders->There, Folder);
    Folders->FolderThere = Folder;
    Folders->FolderThereRefused =
        Folders->TargetKnown && IsHeldFolderWithin(&Folders->There, Folder, Folders->Target, &Folders->FoldersOutside);
    return Folders->FolderThereRefused ? OutputFolderInside : OutputFolderReady;
}

int ReachDestination(OutputFolders* Folders, const std::u16string& SourcePath, const std::u16string& OutputPath)
{
    int State = ReachOutputFolder(Folders, OutputPath, SourcePath);
    FileIdentity SourceIdentity, Destination;
    // A folder this run made holds only what the run wrote there.
    if (State == OutputFolderReady && !Folders->FolderThereIsNew &&
        GetIdentityIn(&Folders->There, OutputPath, &Destination) && GetFolderIdentity(SourcePath, &SourceIdentity) &&
        SameIdentity(SourceIdentity, Destination))
        State = OutputFolderInside;
    return State;
}

int IsInFolderThere(const OutputFolders* Folders, const std::u16string& OutputPath)
{
    return FolderOf(OutputPath) == Folders->FolderThere;
}
