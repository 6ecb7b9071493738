#pragma once

#include <string>

#include "slimmer/FileImage.h"

// Rewrites one file: FilePath in place when OutputPath is empty, else into a
// new file at OutputPath. Answers 0 when the name does not end in ".mp3" and 1
// otherwise; *Rewritten is 1 only when the whole result was written and is
// in place (but see the replace groups below).
int ProcessFile(const std::u16string& FilePath, const std::u16string& OutputPath, int* Rewritten);

// Between BeginWalkOfFiles and EndWalkOfFiles (one walk), an in-place
// result is not put in place before ProcessFile returns: it is written beside
// its source, its write-out started, and it joins a group. When the group is
// full, before any message is shown and at EndWalkOfFiles, the group's
// files are put in place one by one, each renamed over its source only once
// its data is on the disk, and each adds 1 to the job's RewrittenCount then;
// ProcessFile leaves *Rewritten at 0 for such a file. A failure shows the
// write message for its file and stops the job; the files behind it in the
// group are given up and stay as they were. Into an output folder, a walk
// looks up each output folder once for its files.
void BeginWalkOfFiles();
void EndWalkOfFiles();

// Runs the stages on a file already read into Image (Data, DataCapacity and
// BytesRead set, the spare bytes zero): classification, the ID3v2 rebuild, the
// trailer scan and the block placement. Answers one of the results below and,
// for SlimWrite, leaves the result in Image (RebuiltTag for an ID3v2 file, then
// Data from AudioStart to DataEnd + 128). InPlace selects the nothing-to-change
// test. Releases nothing.
enum SlimResult
{
    SlimUntouched = 0,  // the file is to stay as it is
    SlimWrite = 1,      // the result is ready to be written
    SlimNoMemory = 2    // a tag buffer could not be obtained
};
int SlimImage(FileImage* Image, int InPlace);

// Creates the folder Path and every missing folder above it, outermost first.
// Answers 1 when the folder exists afterwards, 0 when it could not be created.
int CreateDirectoryTree(const std::u16string& Path);
