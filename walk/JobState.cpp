/*
 * Defines the process's single job record and its two resets, the full one calling the narrower
 * for the three summary counts.
 */
#include "walk/JobState.h"

JobState Job;

void ResetJobCounts()
{
    Job.FileCount = 0;
    Job.Mp3Count = 0;
    Job.RewrittenCount = 0;
}

void ResetJobState()
{
    // The atomics and the mutex inside make JobState unassignable, so fields are reset one by one.
    Job.SourcePath.clear();
    Job.SourceAttributes = 0;
    Job.SourceBaseDir.clear();
    Job.SourceParentDir.clear();
    Job.SourceFolderName.clear();
    Job.OutputRoot.clear();
    Job.ShowsProgress = 0;
    ResetJobCounts();
    Job.AbortRequested = 0;
    Job.Options = JobOptions();
    for (std::atomic<int32_t>& Count : Job.LeftAlone) Count = 0;
    Job.IdenticalCount = 0;
    Job.FailedCount = 0;
    Job.UnlistedFolders = 0;
    Job.CopiedCount = 0;
    Job.NotInOutputCount = 0;
    Job.BytesSaved = 0;
    Job.StoppedByFailure = 0;
    // Lock is not taken here, so no walk may be running.
    Job.OutputFiles.Files.clear();
    Job.OutputFiles.FoldedPaths.clear();
    Job.OutputFiles.Folds.clear();
    Job.FileSettled = nullptr;
    Job.FileFailed = nullptr;
    Job.NameSortKey = nullptr;
}
