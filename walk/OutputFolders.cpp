// The output folders of a walk: made after their sources, swept once, and
// kept out of the tree that the walk reads.
#include "walk/OutputFolders.h"

#include "platform/PathText.h"

#include <utility>
#include <vector>

// Letters of one case as a file system that folds names takes them: ASCII,
// the Latin-1 letters, Greek, Cyrillic and the full-width Latin letters,
// small to capital. Other folds a file system makes are known by identity.
struct FoldRange
{
    char16_t First, Last;
    int Shift;
};
static const FoldRange FoldRanges[] = {
    {u'a', u'z', -0x20},      // ASCII
    {0x00E0, 0x00FE, -0x20},  // Latin-1
    {0x03B1, 0x03C9, -0x20},  // Greek
    {0x0430, 0x044F, -0x20},  // Cyrillic
    {0x0450, 0x045F, -0x50},
    {0xFF41, 0xFF5A, -0x20},  // full-width Latin
};

static char16_t FoldedUnit(char16_t Unit)
{
    if (Unit == 0x00F7 || Unit == 0x03C2) return Unit;  // the division sign; final sigma, its own capital
    for (const FoldRange& Range : FoldRanges)
        if (Unit >= Range.First && Unit <= Range.Last) return (char16_t)(Unit + Range.Shift);
    return Unit;
}

// A hash of Path with its letters folded (FNV-1a, 64 bits).
static uint64_t FoldedPathKey(const std::u16string& Path)
{
    uint64_t Hash = 0xcbf29ce484222325u;
    for (char16_t Unit : Path)
    {
        char16_t Folded = FoldedUnit(Unit);
        Hash = (Hash ^ (uint8_t)Folded) * 0x100000001b3u;
        Hash = (Hash ^ (uint8_t)(Folded >> 8)) * 0x100000001b3u;
    }
    return Hash;
}

// Name with the case of its ASCII letters swapped.
static std::u16string SwappedCase(const std::u16string& Name)
{
    std::u16string Swapped = Name;
    for (char16_t& Unit : Swapped)
        if ((Unit >= u'a' && Unit <= u'z') || (Unit >= u'A' && Unit <= u'Z')) Unit ^= 0x20;
    return Swapped;
}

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

int IsTakenByRun(WrittenFiles* Written, const PlatformFolder* Folder, const std::u16string& OutputPath)
{
    FileIdentity There;
    if (!Written || !GetIdentityIn(Folder, OutputPath, &There)) return 0;
    std::lock_guard<std::mutex> Hold(Written->Lock);
    return Written->Files.count(There) != 0 ||
           Written->FoldedPaths.count(FoldedPathKey(OutputPath)) != 0;
}

// Answers 1 when the held folder Folder, of the path FolderPath, folds names
// and yet gives each name an identity of its own: the name Written there,
// its case swapped, leads to a file of another identity, and the folder
// lists no file of that name. -1 when the name has no letter to tell by.
static int FoldsWithoutIdentities(const PlatformFolder* Folder, const std::u16string& FolderPath,
                                  const std::u16string& Written, const FileIdentity& Identity)
{
    std::u16string Name = Written.substr(Written.rfind(PathSeparator) + 1), Swapped = SwappedCase(Name);
    if (Swapped == Name) return -1;
    FileIdentity Other;
    std::u16string SwappedPath = Written.substr(0, Written.size() - Name.size()) + Swapped;
    if (!GetIdentityIn(Folder, SwappedPath, &Other) || SameIdentity(Other, Identity)) return 0;
    std::vector<FolderEntry> Entries;
    if (!ListFolder(Folder, FolderPath, &Entries)) return -1;
    for (const FolderEntry& Entry : Entries)
        if (Entry.Name == Swapped) return 0;  // a file of its own: names are told apart by case here
    return 1;
}

void RememberWritten(WrittenFiles* Written, const PlatformFolder* Folder, const std::u16string& OutputPath)
{
    FileIdentity There;
    if (!Written || !GetIdentityIn(Folder, OutputPath, &There)) return;
    FileIdentity FolderKey = Folder->Identity;
    int Folds;
    {
        std::lock_guard<std::mutex> Hold(Written->Lock);
        Written->Files.insert(There);
        auto Known = Written->Folds.find(FolderKey);
        Folds = Known == Written->Folds.end() ? -1 : Known->second;
    }
    if (Folds < 0) Folds = FoldsWithoutIdentities(Folder, FolderOf(OutputPath), OutputPath, There);
    std::lock_guard<std::mutex> Hold(Written->Lock);
    if (Folds >= 0) Written->Folds[FolderKey] = Folds;
    if (Folds > 0) Written->FoldedPaths.insert(FoldedPathKey(OutputPath));
}

int IsInFolderThere(const OutputFolders* Folders, const std::u16string& OutputPath)
{
    return FolderOf(OutputPath) == Folders->FolderThere;
}
