// The process-wide job record: the front end fills the setup fields before
// the worker starts and only reads them afterwards; the walk is the only
// writer of the counters, and sets AbortRequested after a failure, as the
// front end does for Cancel. The counters and the flag are atomic 32-bit
// integers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct JobState
{
    std::u16string SourcePath;       // the target as obtained, file or folder
    uint32_t SourceAttributes;       // only the folder bit is tested
    std::u16string SourceBaseDir;    // the folder whose tree is mirrored
    std::u16string SourceParentDir;  // parent of a folder target, folder of a file target
    std::u16string SourceFolderName; // last component of a folder target; empty for a file
    std::u16string OutputRoot;       // root of the output tree; empty: in place
    void* MainWindow;                // the hidden main window (Windows), null before it exists
    void* ProgressDialog;            // the progress display; null: no progress text is set
    void* WorkerThreadHandle;
    void* Instance;
    std::atomic<int32_t> FileCount;
    std::atomic<int32_t> Mp3Count;
    std::atomic<int32_t> RewrittenCount;
    std::atomic<int32_t> AbortRequested;  // set to 1 by Cancel or after a failure, never reset
};

extern JobState Job;

// Puts every field back to its state at the start of the process.
void ResetJobState();
