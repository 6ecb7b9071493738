#include "slimmer/ImageBytes.h"

#include <cstring>

#include "platform/Platform.h"
#include "slimmer/ByteReader.h"

// Room in the window beyond ScanLength: what a frame's check reads behind
// the last byte searched.
static const uint32_t WindowSpare = 4096;
// The head's largest size. Its first read takes 1 MiB (HeadStep): the
// whole of most tags, and of a short file, which then needs no window.
static const uint64_t HeadMost = 0xFFFF0000u;
// A buffer longer than this that cannot be had is too large to hold; MP3
// tags are seldom a tenth of it, and it is a small part of any machine's
// memory.
static const uint64_t LargeBufferLength = (uint64_t)64 << 20;

int IsTooLargeToHold(uint64_t Length) { return Length > LargeBufferLength || Length > MemoryLimit(); }

uint32_t HeadBytes(const FileImage* Image) { return Image->Source ? Image->HeadLength : (uint32_t)Image->BytesRead; }

uint32_t ScanLengthOf(const FileImage* Image)
{
    if (!Image->Source) return 0xFFFFFFFFu;  // the whole file, in one piece
    return Image->ScanLength ? Image->ScanLength : 1u << 20;
}

int ReachHead(FileImage* Image, uint64_t End)
{
    if (!Image->Source) return 1;
    if (End > Image->BytesRead) End = Image->BytesRead;
    if (End <= Image->HeadLength) return 1;
    // A head over the run's memory limit is refused by ObtainBuffer, and
    // then found too large to hold.
    if (End > HeadMost)
    {
        Image->TooLarge = 1;
        return 0;
    }
    if (End > Image->DataCapacity)
    {
        // A larger buffer, by at least HeadStep: the head grows tag by tag.
        uint32_t HeadStep = Image->HeadStep ? Image->HeadStep : 1u << 20;
        uint64_t Capacity = End - Image->HeadLength < HeadStep ? (uint64_t)Image->HeadLength + HeadStep : End;
        if (Capacity > Image->BytesRead) Capacity = Image->BytesRead;
        uint8_t* Grown = ObtainBuffer((uint32_t)Capacity);
        if (!Grown)
        {
            Image->TooLarge = IsTooLargeToHold(Capacity);
            return 0;
        }
        if (Image->HeadLength > 0) std::memcpy(Grown, Image->Data, Image->HeadLength);
        ReleaseBuffer(Image->Data, Image->DataCapacity);
        Image->Data = Grown;
        Image->DataCapacity = (uint32_t)Capacity;
    }
    uint32_t Reach = Image->DataCapacity;  // read as far as the buffer holds
    if (!ReadFileAt(Image->Source, Image->Data + Image->HeadLength, Reach - Image->HeadLength, Image->HeadLength))
    {
        Image->ReadFailed = 1;
        return 0;
    }
    Image->HeadLength = Reach;
    return 1;
}

int ReachTagAt(FileImage* Image, uint64_t At)
{
    if (!Image->Source) return 1;
    if (!ReachHead(Image, At + 10)) return 0;
    ByteRange Head = {Image->Data, Image->HeadLength};
    uint32_t Start = (uint32_t)At;
    uint32_t StoredSize = 0;
    if (At + 10 > Image->HeadLength || !BytesEqual(Head, Start, "ID3", 3) ||
        !ReadSynchsafe32(Head, Start + 6, &StoredSize))
        return 1;
    uint64_t Footer = Image->Data[Start + 3] == 4 && (Image->Data[Start + 5] & 0x10) ? 10 : 0;
    uint64_t StoredEnd = At + 10 + StoredSize + Footer;
    // A tag that claims more than the file holds is left for the header's
    // reader to refuse; the bytes behind a tag are there for its extended
    // header's reader, which reads behind a tiny body.
    if (StoredEnd > Image->BytesRead) return 1;
    return ReachHead(Image, StoredEnd + WindowSpare);
}

const uint8_t* BytesAt(FileImage* Image, uint64_t At, uint32_t Length, int Backward)
{
    if (!Image->Source) return Image->Data + At;
    if (At + Length <= Image->HeadLength) return Image->Data + At;
    if (At >= Image->WindowAt && At + Length <= Image->WindowAt + Image->WindowLength)
        return Image->Window + (At - Image->WindowAt);
    uint32_t Capacity = ScanLengthOf(Image) + WindowSpare;
    if (Length > Capacity || At + Length > Image->BytesRead) return nullptr;
    if (!Image->Window)
    {
        uint64_t Most = Image->BytesRead < Capacity ? Image->BytesRead : Capacity;
        Image->Window = ObtainBuffer((uint32_t)(Most > 0 ? Most : 1));
        if (!Image->Window) return nullptr;
        Image->WindowCapacity = (uint32_t)(Most > 0 ? Most : 1);
    }
    Capacity = Image->WindowCapacity;
    uint64_t Start = At;
    if (Backward) Start = At + Length > Capacity ? At + Length - Capacity : 0;
    uint64_t Left = Image->BytesRead - Start;
    uint32_t Take = Left < Capacity ? (uint32_t)Left : Capacity;
    Image->WindowLength = 0;
    if (!ReadFileAt(Image->Source, Image->Window, Take, Start))
    {
        Image->ReadFailed = 1;
        return nullptr;
    }
    // What the window holds of the head is shown as the tag stages left it.
    if (Start < Image->HeadLength)
    {
        uint64_t Overlap = Image->HeadLength - Start < Take ? Image->HeadLength - Start : Take;
        std::memcpy(Image->Window, Image->Data + Start, (size_t)Overlap);
    }
    Image->WindowAt = Start;
    Image->WindowLength = Take;
    return Image->Window + (At - Start);
}

void ForgetWindow(FileImage* Image) { Image->WindowLength = 0; }

void ReleaseImageBytes(FileImage* Image)
{
    ReleaseBuffer(Image->Window, Image->WindowCapacity);
    Image->Window = nullptr;
    Image->WindowLength = 0;
    if (!Image->Source) return;
    ReleaseBuffer(Image->Data, Image->DataCapacity);
    Image->Data = nullptr;
    Image->HeadLength = 0;
}
