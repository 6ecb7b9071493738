// What became of a file's write, as the walk counts it, and which failures
// stop the job.
#pragma once

#include "slimmer/ProcessFile.h"

// The result of a replace step as the outcome of the file: FileRewritten,
// FileQueued, FileUntouched (Result's Reason set) or FileWriteFailed (the
// platform's failure kept in Result; a lack of descriptors or memory is
// FileNoMemory).
int OutcomeOfReplace(int Replace, FileResult* Result);

// The outcome of a write into the output folder, of OutputFolderState State
// (see OutputFolders.h). A destination inside the target's tree is a write
// failure with no reason of the system's; one that a file of this run has
// taken is a write failure that says so.
int OutputOutcome(FileResult* Result, int State, int Written);

// Answers 1 when the failure of Result stops the job: always, unless the job
// keeps going past single failures and this one does not make every later
// write fail too.
int FailureStopsTheJob(const FileResult& Result, int KeepGoing);
