// The fuzz target of the reader of a copy's header, which parses files that
// a later run finds in users' folders. The first byte chooses the input: as
// it stands (a file found), or a header written from the input's fields and
// then cut and damaged where the input says, so that the reader meets headers
// whose own hash holds as well. A header read back must be bounded as the
// reader promises.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/ResultCopy.h"
#include "FuzzSupport.h"

static int ReadFromBytes(intptr_t File, uint8_t* Data, size_t Length, uint64_t At)
{
    const std::vector<uint8_t>* Source = reinterpret_cast<const std::vector<uint8_t>*>(File);
    if (At > Source->size() || Source->size() - At < Length) return 0;
    if (Length) std::memcpy(Data, Source->data() + At, Length);
    return 1;
}

// Takes Width bytes of the input as a little-endian number; zero past its end.
static uint64_t Take(const uint8_t** At, const uint8_t* End, int Width)
{
    uint64_t Value = 0;
    for (int I = 0; I < Width && *At < End; I++, (*At)++) Value |= (uint64_t)**At << (8 * I);
    return Value;
}

// A header written from the input's fields: small sizes, so that its blocks
// fit; then cut at and damaged at the positions the input gives.
static std::vector<uint8_t> MadeHeader(const uint8_t* At, const uint8_t* End)
{
    CopyHeader Header = {};
    Header.Device = Take(&At, End, 8);
    Header.Inode = Take(&At, End, 8);
    Header.OldSize = Take(&At, End, 2) * 7;
    Header.OldModified = (int64_t)Take(&At, End, 8);
    Header.ResultLength = Take(&At, End, 4);
    Header.KeptAccessed = (int64_t)Take(&At, End, 8);
    size_t NameLength = (size_t)Take(&At, End, 1);
    for (size_t I = 0; I < NameLength && At < End; I++) Header.TargetName.push_back((char)*At++);
    for (uint64_t I = 0; I < (Header.OldSize + CopyBlockLength - 1) / CopyBlockLength; I++)
        Header.OldBlocks.push_back(I * 0x9E3779B97F4A7C15ull);
    std::vector<uint8_t> Bytes = EncodeCopyHeader(Header);
    size_t Cut = (size_t)Take(&At, End, 2);
    if (Cut < Bytes.size()) Bytes.resize(Cut);
    size_t Flip = (size_t)Take(&At, End, 2);
    uint8_t Mask = (uint8_t)Take(&At, End, 1);
    if (Flip < Bytes.size()) Bytes[Flip] ^= Mask;
    Bytes.insert(Bytes.end(), At, End);  // the result
    return Bytes;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    if (Size == 0) return 0;
    std::vector<uint8_t> File = Data[0] & 1 ? MadeHeader(Data + 1, Data + Size) : std::vector<uint8_t>(Data + 1, Data + Size);
    CopyHeader Header;
    if (!ReadCopyHeader(ReadFromBytes, reinterpret_cast<intptr_t>(&File), &Header)) return 0;
    CHECK(Header.Length <= File.size());
    CHECK(!Header.TargetName.empty() && Header.TargetName.size() <= 4096);
    CHECK(Header.OldSize <= 0xFFFFFFFFull && Header.ResultLength <= 0xFFFFFFFFull);
    CHECK(Header.OldBlocks.size() == (Header.OldSize + CopyBlockLength - 1) / CopyBlockLength);
    CHECK(Header.Length == 96 + Header.TargetName.size() + 8 * Header.OldBlocks.size() + 8);
    return 0;
}
