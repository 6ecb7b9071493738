#include "shell/Setup.h"

#include "platform/Platform.h"
#include "walk/JobState.h"

const char16_t OverwriteQuestionText[] = u"変換結果を元のファイルに上書き保存しますか？　\n\n「いいえ」で他のフォルダに保存します　";

static const char16_t CommandLineRootText[] = u"ルートディレクトリを処理対象にすることはできません　";
static const char16_t PickedRootText[] = u"ルートディレクトリは選択できません　";
static const char16_t SameFolderText[] = u"同じフォルダには保存できません";
static const char16_t InsideTargetText[] = u"対象フォルダの内部には保存できません";

const char16_t* BrowseTitle(int Mode)
{
    return Mode == BrowseTarget ? u"処理するファイル・フォルダを選択してください" : u"処理ファイルを保存するフォルダを選択してください";
}

std::u16string TakeCommandLinePath(const std::u16string& CommandLine)
{
    if (CommandLine.empty() || CommandLine[0] != u'"') return CommandLine;
    if (CommandLine.size() < 3) return std::u16string();
    return CommandLine.substr(1, CommandLine.size() - 2);
}

// Answers the position of the last separator of Path, searched down to index
// 1, or npos.
static size_t LastSeparator(const std::u16string& Path)
{
    for (size_t At = Path.size(); At-- > 1;)
        if (Path[At] == PathSeparator) return At;
    return std::u16string::npos;
}

int GetParentDir(const std::u16string& SourcePath, std::u16string* Output)
{
    *Output = FolderOf(SourcePath);
    return Output->size() != SourcePath.size();
}

int GetLastComponent(std::u16string* Output)
{
    const std::u16string& Base = Job.SourceBaseDir;
    size_t At = LastSeparator(Base);
    if (At == std::u16string::npos && Base.size() > 1 && Base[0] == PathSeparator) At = 0;
    if (At == std::u16string::npos)
    {
        *Output = Base;
        return 0;
    }
    *Output = Base.substr(At + 1);
    return 1;
}

// Answers 1 when the two paths, links resolved, are the same path.
static int SamePath(const std::u16string& A, const std::u16string& B)
{
    return A.size() == B.size() && SamePathUnits(A.data(), B.data(), A.size());
}

// Answers 1 when Inner lies below Outer: longer, beginning with Outer, and a
// separator right after it.
static int LiesInside(const std::u16string& Inner, const std::u16string& Outer)
{
    return Inner.size() > Outer.size() && SamePathUnits(Inner.data(), Outer.data(), Outer.size()) &&
           (Inner[Outer.size()] == PathSeparator || Outer.back() == PathSeparator);
}

// The path with links resolved for the folder checks; the path itself when it
// cannot be resolved.
static std::u16string ForCheck(const std::u16string& Path)
{
    std::u16string Resolved;
    return ResolvePathForCheck(Path, &Resolved) ? Resolved : Path;
}

// The full form of a path the user named; the path itself when it has none.
static std::u16string FullPathOf(const std::u16string& Path)
{
    std::u16string Full;
    return !Path.empty() && MakeFullPath(Path, &Full) ? Full : Path;
}

// Answers 1 when the two paths name one folder: the same folder of the same
// volume however each is reached (a link, a bind mount, another drive
// letter), or, where either cannot be looked at, the same path.
static int SameFolder(const std::u16string& A, const std::u16string& B)
{
    FileIdentity First, Second;
    if (GetFolderIdentity(A, &First) && GetFolderIdentity(B, &Second))
        return SameIdentity(First, Second);
    return SamePath(ForCheck(A), ForCheck(B));
}

// Answers 1 when Folder is the folder Outer or lies below it, its parents
// taken as the file system links them; a folder not made yet lies where the
// nearest of its parents that exists lies.
static int WithinFolder(const std::u16string& Folder, const std::u16string& Outer)
{
    std::u16string Base = ForCheck(Outer), Resolved = ForCheck(Folder);
    if (SamePath(Resolved, Base) || LiesInside(Resolved, Base)) return 1;
    FileIdentity OuterIdentity;
    if (!GetFolderIdentity(Outer, &OuterIdentity)) return 0;
    std::u16string Existing = Folder, Parent;
    while (GetPathAttributes(Existing) == NO_PATH_ATTRIBUTES && GetParentDir(Existing, &Parent) && Parent != Existing)
        Existing = Parent;
    return IsFolderWithin(Existing, OuterIdentity);
}

// Answers the message that refuses Chosen as the output folder, or null when
// it is accepted. Folders are compared as the file system knows them, not by
// their names: a bind mount or a link of the target's parent is its parent.
static const char16_t* RefuseOutputFolder(const std::u16string& Chosen)
{
    if (SameFolder(Chosen, Job.SourceParentDir)) return SameFolderText;
    if ((Job.SourceAttributes & FILE_ATTRIBUTE_DIRECTORY_BIT) && WithinFolder(Chosen, Job.SourceBaseDir))
        return InsideTargetText;
    return nullptr;
}

int RunSetup(const std::u16string* CommandLinePath, const SetupUser* User)
{
    std::u16string Working;
    if (CommandLinePath)
    {
        // A relative path names a place under the current folder; the root
        // rule looks at the full form.
        Working = FullPathOf(*CommandLinePath);
        if (FallsUnderRootRule(Working))
        {
            ShowUserMessage(CommandLineRootText, MESSAGE_WARNING);
            return 0;
        }
    }
    else
    {
        for (;;)
        {
            if (!User->BrowseForPath(&Working, BrowseTarget)) return 0;
            if (!FallsUnderRootRule(Working)) break;
            ShowUserMessage(PickedRootText, MESSAGE_WARNING);
        }
        Working = FullPathOf(Working);
    }

    Job.SourcePath = Working;
    Job.SourceAttributes = GetPathAttributes(Job.SourcePath);
    if (Job.SourceAttributes == NO_PATH_ATTRIBUTES)
    {
        ShowUserMessage(u"フォルダ " + Job.SourcePath + u" が見つかりません　", MESSAGE_WARNING);
        return 0;
    }
    if (Job.SourceAttributes & FILE_ATTRIBUTE_DIRECTORY_BIT)
    {
        Job.SourceBaseDir = Job.SourcePath;
        GetParentDir(Job.SourceBaseDir, &Job.SourceParentDir);
        GetLastComponent(&Job.SourceFolderName);
    }
    else
    {
        GetParentDir(Job.SourcePath, &Job.SourceBaseDir);
        Job.SourceParentDir = Job.SourceBaseDir;
        Job.SourceFolderName.clear();
    }

    int Answer = User->AskOverwrite(OverwriteQuestionText);
    if (Answer == AnswerYes)
    {
        Working.clear();
    }
    else if (Answer == AnswerNo)
    {
        for (;;)
        {
            if (!User->BrowseForPath(&Working, BrowseOutput)) return 0;
            Working = FullPathOf(Working);
            const char16_t* Refusal = RefuseOutputFolder(Working);
            if (!Refusal) break;
            ShowUserMessage(Refusal, MESSAGE_PLAIN);
        }
    }
    else
    {
        return 0;
    }

    // A drive root keeps no separator at its end ("E:"): the output paths
    // join it with one of their own. The POSIX root is "/" alone.
    if (Working.size() > 1 && Working.back() == PathSeparator) Working.pop_back();
    if (Working.empty())
        Job.OutputRoot.clear();
    else if (!Job.SourceFolderName.empty())
        Job.OutputRoot = Working.back() == PathSeparator ? Working + Job.SourceFolderName
                                                         : Working + PathSeparator + Job.SourceFolderName;
    else
        Job.OutputRoot = Working;
    return 1;
}
