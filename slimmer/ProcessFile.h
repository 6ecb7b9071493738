#pragma once

#include <string>

#include "slimmer/FileImage.h"

// Rewrites one file: FilePath in place when OutputPath is empty, else into a
// new file at OutputPath. Answers 0 when the name does not end in ".mp3" and 1
// otherwise; *Rewritten is 1 only when the whole result was written.
int ProcessFile(const std::u16string& FilePath, const std::u16string& OutputPath, int* Rewritten);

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
