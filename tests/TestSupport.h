// Helpers shared by the unit tests: the front-end hooks recorded, temporary
// folders, whole-file reads and writes, and small builders of MP3 byte images.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "slimmer/ProcessFile.h"

using Bytes = std::vector<uint8_t>;

// What the hooks received since the last ClearHookRecord.
struct HookRecord
{
    std::vector<std::u16string> Messages;
    std::vector<uint32_t> MessageFlags;
    std::vector<std::u16string> ProgressTexts;
};
extern HookRecord Hooks;
void ClearHookRecord();

// A fresh empty folder under the system's temporary folder, removed with its
// contents by the destructor.
struct TempFolder
{
    TempFolder();
    ~TempFolder();
    std::u16string Path;
    std::u16string Join(const std::u16string& Relative) const;  // '/' in Relative becomes the separator
};

std::u16string U16(const char* Utf8);
std::string U8(const std::u16string& Text);

int WriteWholeFile(const std::u16string& Path, const Bytes& Content);
int ReadFileBytes(const std::u16string& Path, Bytes* Content);
int MakeFolders(const std::u16string& Path);
std::vector<std::u16string> ListFolder(const std::u16string& Path);  // names, sorted, without "." and ".."
void SetReadOnly(const std::u16string& Path, int ReadOnly);
// Makes the file at Path, of a temporary name, what a run killed while it
// made a temporary file leaves, and answers its path then: on POSIX a file
// without permission bits, as one is before it is complete; on Windows the
// file under the temporary name bound to its own volume and index.
std::u16string MakeUnfinishedTemporary(const std::u16string& Path);
#ifdef _WIN32
// Makes the file at Path, of contents Old and of more than one name, what a
// run stopped in a write of Result through it leaves: the copy of Result
// beside CopyBeside (the name the run wrote through) under the name bound to
// the file for Attempt, then the first three blocks of Result over the file.
// Answers the copy's path; the empty string when it cannot.
std::u16string LeaveStoppedWriteThrough(const std::u16string& Path, const std::u16string& CopyBeside, int Attempt,
                                        const Bytes& Old, const Bytes& Result);
// Answers 1 when the system lists both names of the file of two names at Path
// (NTFS does; Wine lists none).
int SystemListsBothNames(const std::u16string& Path);
#endif

// Byte builders.
Bytes Text(const char* Ascii);
Bytes Cat(std::initializer_list<Bytes> Parts);
Bytes Repeat(uint8_t Value, size_t Count);
// Layer III audio, Length bytes of whole frames and a last one cut short:
// each frame a valid header FF Second 90 64 (Second FB or FA: MPEG-1, F3 or
// F2: MPEG-2, E3 or E2: MPEG-2.5) and filler bytes that hold no FF.
Bytes Audio(size_t Length, uint8_t Second = 0xFB);
// An ID3v1 block with the given title, other fields empty.
Bytes Id3v1Block(const char* Title);
// An ID3v2 tag header of the given version, flags and body size.
Bytes Id3v2Header(uint8_t Major, uint8_t Flags, uint32_t Size);
// An ID3v2.3 frame; ID3v2.2 when the identifier has 3 characters.
Bytes Frame(const char* Id, const Bytes& Body);
// An APEv2 tag of ItemsLength item bytes, with or without its header.
Bytes ApeTag(uint32_t ItemsLength, int WithHeader);

// The base of the engine's fixtures: a fresh job record, no hooks recorded,
// no fault planned, before and after each test; a temporary folder.
struct EngineTest : testing::Test
{
    TempFolder Folder;
    void SetUp() override;
    void TearDown() override;
};

// A fault plan for the life of the record: the FailAt-th counted call of the
// operations in OpMask fails (FaultOp bits, platform/FaultPlan.h), with the
// errno Error where the operation takes one; the plan is turned off again
// when the record goes.
struct ScopedFaults
{
    ScopedFaults(int FailAt, int OpMask, int Error = 0);
    ~ScopedFaults();
    ScopedFaults(const ScopedFaults&) = delete;
    ScopedFaults& operator=(const ScopedFaults&) = delete;
    int Fired() const;  // 1 once the planned failure was delivered
    int Calls() const;  // counted calls so far
};

// Rewrites one file as a walk does, through a write queue of its own that is
// finished before it returns: counted in the job record, failures shown
// through the hooks. Answers 1 when the file was rewritten.
int RewriteAsAWalkDoes(const std::u16string& Source, const std::u16string& OutputPath);

// Rewrites one file as ProcessFile does outside a walk: the result written
// and put in place at once, in place by both replace steps, else into a new
// file at OutputPath, its folders made. Options may be null. Answers the
// outcome, also in *Result when it is not null.
int ProcessFileAtOnce(const std::u16string& FilePath, const std::u16string& OutputPath,
                      const SlimOptions* Options = nullptr, FileResult* Result = nullptr);

// Runs the in-memory rewrite on File as ProcessFile would after reading it,
// and answers SlimImage's result; for SlimWrite, *Output is what would be
// written.
int SlimBytes(const Bytes& File, int InPlace, Bytes* Output);
