// The output folders of a walk: made after their sources, swept once, and
// kept out of the tree that the walk reads.
#include "walk/OutputFolders.h"

std::u16string FolderOf(const std::u16string& Path)
{
    for (size_t At = Path.size(); At-- > 1;)
        if (Path[At] == PathSeparator) return Path.substr(0, At);
    if (Path.size() > 1 && Path[0] == PathSeparator) return Path.substr(0, 1);  // a name in the POSIX root
    return Path;
}

int CreateDirectoryTree(const std::u16string& Path, const std::u16string& ModelFolder)
{
    std::u16string Parent = FolderOf(Path);
    if (Parent.size() == Path.size()) return 0;  // no separator: no parent to make it in
    std::u16string ModelParent = FolderOf(ModelFolder);
    if (ModelParent.size() == ModelFolder.size()) ModelParent.clear();  // the model has no parent to pair with
    if (GetPathAttributes(Parent) == NO_PATH_ATTRIBUTES && !CreateDirectoryTree(Parent, ModelParent)) return 0;
    return CreateOneFolder(Path, ModelFolder);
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
    Folders->FolderThere.clear();
    Folders->FolderThereRefused = 0;
    Folders->FolderThereIsNew = 0;
    Folders->SweptFolders.clear();
    Folders->FoldersOutside.clear();
}

// Makes sure the folder of OutputPath exists and lies outside the target's
// tree. A folder made gets the permissions of the source folder it mirrors,
// that of SourcePath.
static int ReachOutputFolder(OutputFolders* Folders, const std::u16string& OutputPath,
                             const std::u16string& SourcePath)
{
    std::u16string Folder = FolderOf(OutputPath);
    if (Folder == Folders->FolderThere)  // the files of one folder come one after another
        return Folders->FolderThereRefused ? OutputFolderInside : OutputFolderReady;
    Folders->FolderThere.clear();
    if (!ReachFolderOf(OutputPath, SourcePath, &Folders->FolderThereIsNew)) return OutputFolderMissing;
    // A new folder holds nothing stale; one there already is swept once.
    if (Folders->SweptFolders.insert(Folder).second && !Folders->FolderThereIsNew) RemoveStaleTemporaryFiles(Folder);
    Folders->FolderThere = Folder;
    Folders->FolderThereRefused =
        Folders->TargetKnown && IsFolderWithin(Folder, Folders->Target, &Folders->FoldersOutside);
    return Folders->FolderThereRefused ? OutputFolderInside : OutputFolderReady;
}

int ReachDestination(OutputFolders* Folders, const std::u16string& SourcePath, const std::u16string& OutputPath)
{
    int State = ReachOutputFolder(Folders, OutputPath, SourcePath);
    FolderIdentity Source, Destination;
    // A folder this run made holds only what the run wrote there.
    if (State == OutputFolderReady && !Folders->FolderThereIsNew && GetFolderIdentity(OutputPath, &Destination) &&
        GetFolderIdentity(SourcePath, &Source) && Source.Volume == Destination.Volume && Source.Index == Destination.Index)
        State = OutputFolderInside;
    return State;
}

int IsInFolderThere(const OutputFolders* Folders, const std::u16string& OutputPath)
{
    return FolderOf(OutputPath) == Folders->FolderThere;
}
