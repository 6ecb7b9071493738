#pragma once

#include <string>

#include "platform/Platform.h"
#include "slimmer/FileImage.h"

// What became of one file in ProcessFile.
enum FileOutcome
{
    FileNotMp3 = 0,      // the name does not end in ".mp3": not a candidate
    FileUntouched = 1,   // left as it was: nothing to change, read-only, in use or unreadable
    FileRewritten = 2,   // the whole result is written and in place
    FileQueued = 3,      // the result waits in a write queue, which puts it in place later
    FileNoMemory = 4,    // a buffer could not be obtained for a file that is not too large: untouched
    FileWriteFailed = 5,  // the result could not be written: the file is as it was
    FileReadFailed = 6    // the file could not be read (the system's failure kept): it is as it was
};

// Why a candidate was left as it is (FileUntouched).
enum LeftAloneReason
{
    LeftUnsaid = 0,             // given up after the job stopped
    LeftId3v24 = 1,             // an ID3v2.4 tag, not to be slimmed
    LeftOtherVersion = 2,       // an ID3v2 tag of another version
    LeftNoTag = 3,              // neither an ID3v2 tag nor an ID3v1 block
    LeftAlreadySlim = 4,        // nothing to change
    LeftUnreadable = 5,         // could not be opened or read, or locked by another program
    LeftReadOnly = 6,           // read-only, or on a read-only volume
    LeftFolderNotWritable = 7,  // its folder refuses the new file
    LeftChanged = 8,            // another program changed it during the run
    LeftNotMpeg = 9,            // not what its name says (a RIFF wrapper), or a tag that runs past its end
    LeftNotAFile = 10,          // no regular file: a device, pipe or socket, or a link that leads nowhere
    LeftOtherUsersLink = 11,    // reached through a link of another user, not followed (see OpenFolderIn)
    LeftForeignCopy = 12,       // half written by a stopped run, whose copy this run may not use (CompletingCopy)
    LeftTooLarge = 13,          // tags too large to hold (see ProcessFile)
    LeftReasonCount = 14
};

// What a run asks of the rewrite beyond the plain one.
struct SlimOptions
{
    int AcceptId3v24;   // an ID3v2.4 tag is slimmed too
    int SkipIdentical;  // in place, a result that is the file itself, byte for byte, is not written
    int KeepTimes;      // a written file keeps its source's modification and access times
};

// What ProcessFile found and did with one file.
struct FileResult
{
    std::u16string FilePath;
    int Outcome;                  // a FileOutcome
    int Reason;                   // a LeftAloneReason, for FileUntouched
    int Identical;                // FileRewritten without a write: the result is the file itself
    uint64_t SizeBefore;          // the file as read
    uint64_t SizeAfter;           // its result, when one was made
    std::string DroppedFrames;    // the kinds of frames dropped, identifiers separated by blanks
    int NoAudioFrame;             // a result was made, but no MPEG audio frame confirmed: all behind the tags kept
    int FailureKind;              // for FileWriteFailed and FileReadFailed: a FailureKind of the platform
    std::u16string FailureText;   // and the system's words for it
    std::u16string ResultLeftAt;  // for FileWriteFailed: where the result is when it is the only copy left
    std::u16string CompletingCopy;  // for LeftForeignCopy: the copy of the result that completes the file
    int WholeCopy;                // the walk's copy of a file as it is into the output folder, no rewrite
};

// Takes a finished result from ProcessFile: the walk's write queue is one.
// Write answers FileRewritten, FileQueued, FileUntouched (with Result's
// Reason set) or FileWriteFailed; it may take the open Source over (its
// handle is then -1), else ProcessFile closes it.
struct ResultWriter
{
    void* Context;
    int (*Write)(void* Context, PlatformFile* Source, FileResult* Result, const std::u16string& OutputPath,
                 const WritePiece* Pieces, int PieceCount);
};

// Answers 1 when the path ends in ".mp3", in any letter case, after at least
// one more character.
int IsMp3Name(const std::u16string& Path);

// Rewrites one file: FilePath in place when OutputPath is empty, else into a
// new file at OutputPath. The result goes to Writer. Options may be null
// (none of them). With Folder, the file is opened by the last component of
// FilePath in that held folder, FilePath being its path. The file is read
// in parts, its audio never held whole: a file whose tags are too large to
// hold (a buffer of over 64 MiB or MemoryLimit that cannot be had) is left
// alone (LeftTooLarge); a smaller buffer that cannot be had is a memory
// failure. Answers a
// FileOutcome, also in *Result when Result is not null; shows nothing and
// counts nothing.
int ProcessFile(const std::u16string& FilePath, const std::u16string& OutputPath, const SlimOptions* Options,
                ResultWriter* Writer, FileResult* Result = nullptr, const PlatformFolder* Folder = nullptr);

// Runs the stages on a file already read into Image (Data, DataCapacity and
// BytesRead set, the spare bytes zero), or on one read in parts as it goes
// (Source and BytesRead set; see ImageBytes.h): classification, the ID3v2 rebuild, the
// trailer scan and the block placement. Answers one of the results below;
// for SlimWrite, GetResultPieces tells what to write. InPlace selects the
// nothing-to-change test. Whatever it answers, ReleaseTagBuffers gives back
// the tag buffers it obtained.
enum SlimResult
{
    SlimUntouched = 0,  // the file is to stay as it is
    SlimWrite = 1,      // the result is ready to be written
    SlimNoMemory = 2,   // a buffer for the head or a tag could not be obtained
    SlimReadFailed = 3  // a part of a file read in parts could not be read
};
int SlimImage(FileImage* Image, int InPlace);

// Fills Pieces (room for three) with the result of a SlimWrite image: the
// rebuilt tag of an ID3v2 file, then Data from AudioStart to DataEnd + 128;
// for an image read in parts, the file's bytes from AudioStart to DataEnd as
// a piece of the file, then the block. An image held whole gives at most
// two. Answers the number of pieces.
int GetResultPieces(const FileImage* Image, WritePiece* Pieces);

// Releases the tag buffers that SlimImage obtained, whichever they were.
void ReleaseTagBuffers(FileImage* Image);
