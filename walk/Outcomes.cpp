// The outcomes of writes and the failures that stop a job.
#include "walk/Outcomes.h"

#include "walk/OutputFolders.h"

int OutcomeOfReplace(int Replace, FileResult* Result)
{
    switch (Replace)
    {
    case ReplaceDone:
        return FileRewritten;
    case ReplacePending:
        return FileQueued;
    case ReplaceRefused:
        Result->Reason = LeftFolderNotWritable;
        return FileUntouched;
    case ReplaceChanged:
        Result->Reason = LeftChanged;
        return FileUntouched;
    case ReplaceInUse:
        Result->Reason = LeftUnreadable;
        return FileUntouched;
    default:
        Result->FailureKind = LastFailureKind();
        Result->FailureText = LastFailureText();
        // A copy's source behind a link of another user, or one that is no
        // regular file, is not read: left alone.
        if (Result->FailureKind == FailureOtherUsersLink || Result->FailureKind == FailureNotAFile)
        {
            Result->Reason = Result->FailureKind == FailureNotAFile ? LeftNotAFile : LeftOtherUsersLink;
            Result->FailureText.clear();
            return FileUntouched;
        }
        return Result->FailureKind == FailureNoResources ? FileNoMemory : FileWriteFailed;
    }
}

// The reason of a destination that a file of this run has taken.
static const char16_t NameTakenText[] = u"この実行の別のファイルが同じ名前です";

int OutputOutcome(FileResult* Result, int State, int Written)
{
    if (Written) return FileRewritten;
    if (State != OutputFolderInside && State != OutputNameTaken) return OutcomeOfReplace(ReplaceFailed, Result);
    Result->FailureKind = FailureOther;
    Result->FailureText = State == OutputNameTaken ? NameTakenText : u"";
    return FileWriteFailed;
}

int FailureStopsTheJob(const FileResult& Result, int KeepGoing)
{
    if (Result.Outcome == FileNoMemory) return 1;
    if (Result.Outcome != FileWriteFailed && Result.Outcome != FileReadFailed) return 0;
    return !KeepGoing || Result.FailureKind == FailureNoSpace || Result.FailureKind == FailureReadOnlyVolume;
}
