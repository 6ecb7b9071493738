#include "walk/WalkPath.h"

#include <vector>

#include "platform/Platform.h"
#include "shell/JobState.h"
#include "slimmer/ProcessFile.h"

void ShortenForDisplay(std::u16string* Dest, const std::u16string& Path)
{
    if (Path.size() <= 50)
    {
        *Dest = Path;
        return;
    }
    *Dest = Path.substr(0, 9) + u" ... " + Path.substr(Path.size() - 40);
}

static void HandleFile(const std::u16string& FullPath)
{
    Job.FileCount++;
    if (Job.ProgressDialog)
    {
        std::u16string Shown;
        ShortenForDisplay(&Shown, FullPath);
        SetProgressText(Shown);
    }
    std::u16string OutputPath;
    if (!Job.OutputRoot.empty()) OutputPath = Job.OutputRoot + FullPath.substr(Job.SourceBaseDir.size());
    int Rewritten = 0;
    if (ProcessFile(FullPath, OutputPath, &Rewritten))
    {
        Job.Mp3Count++;
        if (Rewritten) Job.RewrittenCount++;
    }
}

// Answers 1 when the folder is one the walk is already inside: entering it
// again through a link would go round for ever.
static int IsActiveFolder(const std::vector<FolderIdentity>& Active, const FolderIdentity& Folder)
{
    for (const FolderIdentity& Other : Active)
        if (Other.Volume == Folder.Volume && Other.Index == Folder.Index) return 1;
    return 0;
}

static void WalkEntry(uint32_t Attributes, const std::u16string& Name, const std::u16string& ParentPath,
                      std::vector<FolderIdentity>* Active)
{
    if (Job.AbortRequested) return;
    std::u16string FullPath = ParentPath.empty() ? Name : ParentPath + PathSeparator + Name;
    if (!(Attributes & FILE_ATTRIBUTE_DIRECTORY_BIT))
    {
        // A temporary file of a run that was stopped is no user file.
        if (IsTemporaryName(Name))
        {
            RemoveStaleTemporaryFile(FullPath);
            return;
        }
        HandleFile(FullPath);
        return;
    }
    if (Name == u"." || Name == u"..") return;

    FolderIdentity Identity;
    int Known = GetFolderIdentity(FullPath, &Identity);
    if (Known && IsActiveFolder(*Active, Identity)) return;
    FolderListing Listing;
    FolderEntry Entry;
    if (!StartFolderListing(FullPath, &Listing, &Entry)) return;  // cannot be listed: skipped
    if (Known) Active->push_back(Identity);
    WalkEntry(Entry.Attributes, Entry.Name, FullPath, Active);
    while (NextFolderEntry(&Listing, &Entry))
    {
        if (Job.AbortRequested) break;
        WalkEntry(Entry.Attributes, Entry.Name, FullPath, Active);
    }
    EndFolderListing(&Listing);
    if (Known) Active->pop_back();
}

void WalkPath(uint32_t Attributes, const std::u16string& Name, const std::u16string& ParentPath)
{
    std::vector<FolderIdentity> Active;
    BeginWalkOfFiles();
    WalkEntry(Attributes, Name, ParentPath, &Active);
    EndWalkOfFiles();  // the last in-place results, also after a stop
}
