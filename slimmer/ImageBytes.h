// The bytes of a FileImage, held whole or read in parts from its file: the
// head, which the tag stages read and change in place, and a window of other
// bytes, which the trailer scan and the search for the first audio frame move.
#pragma once

#include <cstdint>

#include "slimmer/FileImage.h"

// The bytes at the start of Data that hold the file's first bytes: all of
// them when the image holds the file whole.
uint32_t HeadBytes(const FileImage* Image);

// Answers 1 when a buffer of Length bytes that cannot be had is too large to
// hold: longer than 64 MiB, or than the run's MemoryLimit.
int IsTooLargeToHold(uint64_t Length);

// Makes Data hold the file's first min(End, BytesRead) bytes, read after
// those held. Answers 0 when it cannot: no memory (ReadFailed 0; TooLarge 1
// when the head would be too large to hold, see IsTooLargeToHold) or a
// failed read (ReadFailed 1). An image held whole holds them already.
int ReachHead(FileImage* Image, uint64_t End);

// Makes the head hold the whole of the ID3v2 tag whose header would stand
// at At, and some bytes behind it, when the file holds it; ReachHead's answer.
int ReachTagAt(FileImage* Image, uint64_t At);

// The Length bytes of the file at At (At + Length <= BytesRead, Length at
// most 4096 more than ScanLength), as the image shows them: the head as the
// tag stages left it, else as read. A window read for them ends at them when
// Backward, else begins at them. Null when a read failed (ReadFailed set) or
// no window can be had.
const uint8_t* BytesAt(FileImage* Image, uint64_t At, uint32_t Length, int Backward);

// Forgets the window: what it holds of the head may have changed since.
void ForgetWindow(FileImage* Image);

// The bytes searched for a frame at a time.
uint32_t ScanLengthOf(const FileImage* Image);

// Gives back the window's buffer, and with Source the head's.
void ReleaseImageBytes(FileImage* Image);
