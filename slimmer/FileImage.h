// The in-memory image of one MP3 file and the records the stages fill in it.
#pragma once

#include <cstdint>
#include <string>

// ID3v2 version codes.
enum TagVersionCode
{
    TagVersionNone = 0,   // no ID3v2 header at the read position
    TagVersionOther = 20, // "ID3" with a major version other than 2, 3 or 4
    TagVersion22 = 22,
    TagVersion23 = 23,
    TagVersion24 = 24
};

constexpr int KeptFrameSlotCount = 11;
constexpr uint32_t Id3v1BlockLength = 128;

// One kept frame, copied into StagedFrames.
struct KeptFrameSlot
{
    int Present;      // 1 once a frame was kept in this slot
    uint32_t Start;   // where its copy begins in StagedFrames, header included
    uint32_t Length;  // header and body
};

// The values a built ID3v1 block is made of: ANSI text fields, each with room
// for its terminator, then the track and genre bytes. 129 bytes.
struct Id3v1Fields
{
    uint8_t Title[31];
    uint8_t Artist[31];
    uint8_t Album[31];
    uint8_t Year[5];
    uint8_t Comment[29];
    uint8_t Track;  // 0 = none
    uint8_t Genre;  // 255 = none
};
static_assert(sizeof(Id3v1Fields) == 129, "Id3v1Fields is 129 bytes");

struct PlatformFile;

// The image holds the file whole in Data (Source null), or, read in parts
// from Source, its head in Data (as far as its ID3v2 tags reach) and one
// window of other bytes, which the trailer scan and the search for the
// first audio frame move over the file.
struct FileImage
{
    uint8_t* Data;              // the file as read, then DataCapacity - BytesRead zero bytes; or its head
    uint32_t DataCapacity;
    uint64_t BytesRead;         // the file's size
    uint64_t DataEnd;           // end of the bytes written ahead of the ID3v1 block
    uint64_t AudioStart;        // where the next ID3v2 header is looked for; later the first audio byte
    const PlatformFile* Source; // the open file read in parts; null when Data holds it whole
    uint32_t HeadLength;        // with Source: Data[0, HeadLength) holds the file's first bytes
    uint8_t* Window;            // with Source: the file's bytes [WindowAt, WindowAt + WindowLength)
    uint32_t WindowCapacity;
    uint32_t WindowLength;
    uint64_t WindowAt;
    uint32_t ScanLength;        // with Source: the bytes searched for a frame at a time; 0 for 1 MiB
    uint32_t HeadStep;          // with Source: the head's first read, and its least growth; 0 for 1 MiB
    int ReadFailed;             // with Source: a read of the file failed
    int TooLarge;               // a buffer that could not be had was too large to hold (see ImageBytes.h)
    uint8_t Block[Id3v1BlockLength];  // with Source: the result's ID3v1 block
    int HasId3v1;
    int HasId3v2;
    int AudioFrameFound;        // 1 when FindAudioStart confirmed a Layer III frame at AudioStart
    int TagVersion;
    uint32_t TagSize;           // tag body, without the 10 header bytes, after resynchronisation
    uint32_t ExtendedHeaderSize;
    uint32_t PaddingSize;
    KeptFrameSlot KeptFrames[KeptFrameSlotCount];
    uint8_t* StagedFrames;      // TagSize + 10 bytes
    uint8_t* RebuiltTag;        // TagSize + 10 bytes
    uint32_t RebuiltTagLength;
    Id3v1Fields Id3v1;
    int AcceptId3v24;           // 1: an ID3v2.4 tag is slimmed too; 0: such a file is left alone
    int LeftReason;             // why SlimImage left the file alone: a reason of ProcessFile.h
    int SameAsFile;             // 1 when the result SlimImage made is the file as read, byte for byte
    std::string DroppedFrames;  // the identifiers of the kinds of frames the filter dropped, blank-separated
};
