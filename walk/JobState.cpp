#include "walk/JobState.h"

JobState Job;

void ResetJobState()
{
    Job.SourcePath.clear();
    Job.SourceAttributes = 0;
    Job.SourceBaseDir.clear();
    Job.SourceParentDir.clear();
    Job.SourceFolderName.clear();
    Job.OutputRoot.clear();
    Job.MainWindow = nullptr;
    Job.ProgressDialog = nullptr;
    Job.WorkerThreadHandle = nullptr;
    Job.Instance = nullptr;
    Job.FileCount = 0;
    Job.Mp3Count = 0;
    Job.RewrittenCount = 0;
    Job.AbortRequested = 0;
}
