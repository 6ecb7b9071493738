// The fuzz target: the in-memory rewrite of one file, in both modes, on the
// bytes libFuzzer hands in, with ID3v2.4 tags accepted or not as the input's
// fifth byte says. The sanitizers catch any read or write outside a buffer;
// the checks catch a result that breaks what the rewrite promises about the
// bytes it writes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/Platform.h"
#include "slimmer/ProcessFile.h"
#include "FuzzSupport.h"

// Runs the rewrite on a fresh copy of Input, as ProcessFile does after the
// read: a buffer of exactly size + 128 bytes, the spare bytes zero. Answers
// the result and, for SlimWrite, what would be written.
static int Slim(const uint8_t* Input, uint32_t Size, int InPlace, int AcceptId3v24, std::vector<uint8_t>* Written)
{
    FileImage Image = {};
    Image.AcceptId3v24 = AcceptId3v24;
    Image.BytesRead = Size;
    Image.DataCapacity = Size + Id3v1BlockLength;
    Image.Data = static_cast<uint8_t*>(std::malloc(Image.DataCapacity));
    std::memcpy(Image.Data, Input, Size);
    std::memset(Image.Data + Size, 0, Id3v1BlockLength);
    int Result = SlimImage(&Image, InPlace);
    Written->clear();
    if (Result == SlimWrite)
    {
        CHECK(Image.AudioStart <= Image.DataEnd && Image.DataEnd <= Image.BytesRead);
        // Unsynchronisation is removed inside the tags only, and every tag
        // lies before AudioStart: the audio is the file's own bytes, where
        // they stood.
        uint32_t AudioLength = (uint32_t)(Image.DataEnd - Image.AudioStart);
        CHECK(std::memcmp(Image.Data + Image.AudioStart, Input + Image.AudioStart, AudioLength) == 0);
        // The audio starts at a frame header that the next one confirmed, or,
        // with none confirmed, where the search entered: at 0 in a file
        // without an ID3v2 tag, so that no byte after the tags is dropped.
        if (Image.AudioFrameFound)
            CHECK((uint64_t)Image.AudioStart + 4 <= Size && Input[Image.AudioStart] == 0xFF &&
                  (Input[Image.AudioStart + 1] & 0xE0) == 0xE0);
        else if (!Image.HasId3v2)
            CHECK(Image.AudioStart == 0);
        if (Image.HasId3v2)
        {
            CHECK(Image.RebuiltTag != nullptr && Image.RebuiltTagLength >= 10);
            CHECK(Image.RebuiltTagLength <= Image.TagSize + 10);
            CHECK(std::memcmp(Image.RebuiltTag, "ID3", 3) == 0);
            // The version stays; revision and flags are cleared.
            CHECK(Image.RebuiltTag[3] == Input[3] && Image.RebuiltTag[4] == 0 && Image.RebuiltTag[5] == 0);
            CHECK(Input[3] != 4 || AcceptId3v24);
        }
        WritePiece Pieces[2];
        int PieceCount = GetResultPieces(&Image, Pieces);
        for (int I = 0; I < PieceCount; I++) Written->insert(Written->end(), Pieces[I].Data, Pieces[I].Data + Pieces[I].Length);
        size_t End = Written->size();
        CHECK(End >= Id3v1BlockLength && End <= (size_t)Size + Id3v1BlockLength);
        const uint8_t* Block = Written->data() + End - Id3v1BlockLength;
        CHECK(std::memcmp(Block, "TAG", 3) == 0);
        // One block: the audio does not end in another one. 128 bytes that
        // begin "TAG" there end an APE tag, whose footer stands 32 before
        // their end: they are no ID3v1 block.
        if (AudioLength >= Id3v1BlockLength && std::memcmp(Block - Id3v1BlockLength, "TAG", 3) == 0)
            CHECK(std::memcmp(Block - 32, "APETAGEX", 8) == 0);
        // The block is built from the ID3v2 text (ID3v1.1: a zero before the
        // track), or it is the file's own last block.
        if (Image.HasId3v2)
            CHECK(Block[125] == 0);
        else
            CHECK(std::memcmp(Block, Input + Size - Id3v1BlockLength, Id3v1BlockLength) == 0);
    }
    ReleaseTagBuffers(&Image);
    std::free(Image.Data);
    return Result;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Input, size_t Size)
{
    if (Size > 0xFFFFFFFFu - Id3v1BlockLength) return 0;
    // The revision byte of a tag header, which the rewrite does not examine.
    int AcceptId3v24 = Size > 4 && (Input[4] & 1) == 0;
    std::vector<uint8_t> InPlace, ToOutput, Other;
    int InPlaceResult = Slim(Input, (uint32_t)Size, 1, AcceptId3v24, &InPlace);
    int ToOutputResult = Slim(Input, (uint32_t)Size, 0, AcceptId3v24, &ToOutput);
    CHECK(InPlaceResult != SlimNoMemory && ToOutputResult != SlimNoMemory);
    // The modes differ only where the file already is what it would become:
    // in place it is then left alone, to an output folder it is copied.
    if (InPlaceResult == SlimWrite)
        CHECK(ToOutputResult == SlimWrite && InPlace == ToOutput);
    else if (ToOutputResult == SlimWrite)
        CHECK(ToOutput == std::vector<uint8_t>(Input, Input + Size));
    // Accepting ID3v2.4 changes nothing for a file whose first tag is of
    // another version; without it, a file that begins with one stays.
    int OtherResult = Slim(Input, (uint32_t)Size, 1, !AcceptId3v24, &Other);
    int Begins24 = Size >= 4 && std::memcmp(Input, "ID3\x04", 4) == 0;
    if (!Begins24) CHECK(OtherResult == InPlaceResult && Other == InPlace);
    else CHECK((AcceptId3v24 ? OtherResult : InPlaceResult) == SlimUntouched);
    return 0;
}
