#pragma once

#include <cstdint>

#include "slimmer/ByteReader.h"

// Results of ReadId3v2Header.
enum Id3v2HeaderResult
{
    Id3v2NoHeader = 0,  // no "ID3" at the cursor
    Id3v2Found = 1,     // a tag was read and stepped over
    Id3v2PastData = 2   // a tag whose stored extent runs past the bytes read: the file is left alone
};

// Looks for an ID3v2 header at *Cursor in Bytes (the bytes read from the file).
// Sets *TagVersion to 0 first. When a header is found whose whole stored tag
// lies inside Bytes, it sets the version, size, extended-header size and
// padding size, removes unsynchronisation from the body in place, moves *Cursor
// past the tag and answers Id3v2Found. A tag that runs past Bytes answers
// Id3v2PastData with *TagVersion set and nothing else changed.
//
// KeepId3v24Frames 1 reads an ID3v2.4 tag for its frames: its body is left as
// stored, since unsynchronisation belongs to each frame there (the header's
// flag says that every frame has it), *TagSize is the stored size,
// *ExtendedHeaderSize the size of the ID3v2.4 extended header (which counts
// itself; the whole body when the header's flag is set and the size is below
// 6 or does not lie inside the body) and *PaddingSize 0. *Cursor moves past
// the stored body and the footer. Tags of other versions are read alike in
// both modes.
int ReadId3v2Header(uint8_t* Bytes, uint32_t BytesRead, uint32_t* Cursor, int* TagVersion, uint32_t* TagSize,
                    uint32_t* ExtendedHeaderSize, uint32_t* PaddingSize, int KeepId3v24Frames = 0);

// Writes Stored[0, Size) into Out with unsynchronisation removed and answers
// the bytes written: every 00 that follows an FF is dropped. Out may be
// Stored itself; otherwise it holds at least Size bytes and does not overlap.
uint32_t RemoveUnsynchronisation(const uint8_t* Stored, uint32_t Size, uint8_t* Out);
