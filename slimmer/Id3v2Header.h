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
int ReadId3v2Header(uint8_t* Bytes, uint32_t BytesRead, uint32_t* Cursor, int* TagVersion, uint32_t* TagSize,
                    uint32_t* ExtendedHeaderSize, uint32_t* PaddingSize);
