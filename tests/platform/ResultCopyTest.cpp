// The header of a copy of a result, as a later run reads it back from a file
// it finds in a user's folder: every field round trips, and a header that is
// cut short, damaged or states lengths past its bounds is no header.
#include "platform/ResultCopy.h"

#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport.h"

namespace {

// Reads from the bytes that File points at, as a copy's file is read.
int ReadFromBytes(intptr_t File, uint8_t* Data, size_t Length, uint64_t At)
{
    const Bytes* Source = reinterpret_cast<const Bytes*>(File);
    if (At > Source->size() || Source->size() - At < Length) return 0;
    if (Length) std::memcpy(Data, Source->data() + At, Length);
    return 1;
}

CopyHeader SampleHeader()
{
    CopyHeader Header = {};
    Header.Device = 0x0102030405060708ull;
    Header.Inode = 0x1112131415161718ull;
    Header.OldSize = 2 * CopyBlockLength + 5;  // three blocks
    Header.OldModified = -7;
    Header.OldChanged = 1700000000123456789ll;
    Header.ResultLength = 9000;
    Header.ResultHash = 0xABCDEF0123456789ull;
    Header.KeptAccessed = -1;
    Header.KeptModified = 42;
    Header.TargetName = "01 曲.mp3";
    Header.OldBlocks = {1, 2, 3};
    return Header;
}

int ReadBack(const Bytes& File, CopyHeader* Header)
{
    return ReadCopyHeader(ReadFromBytes, reinterpret_cast<intptr_t>(&File), Header);
}

TEST(ResultCopy, HeaderRoundTrips)
{
    CopyHeader Written = SampleHeader();
    Bytes File = EncodeCopyHeader(Written);
    size_t HeaderLength = File.size();
    File.resize(File.size() + 100, 0x5A);  // the result follows
    CopyHeader Read;
    ASSERT_EQ(1, ReadBack(File, &Read));
    EXPECT_EQ(Written.Device, Read.Device);
    EXPECT_EQ(Written.Inode, Read.Inode);
    EXPECT_EQ(Written.OldSize, Read.OldSize);
    EXPECT_EQ(Written.OldModified, Read.OldModified);
    EXPECT_EQ(Written.OldChanged, Read.OldChanged);
    EXPECT_EQ(Written.ResultLength, Read.ResultLength);
    EXPECT_EQ(Written.ResultHash, Read.ResultHash);
    EXPECT_EQ(Written.KeptAccessed, Read.KeptAccessed);
    EXPECT_EQ(Written.KeptModified, Read.KeptModified);
    EXPECT_EQ(Written.TargetName, Read.TargetName);
    EXPECT_EQ(Written.OldBlocks, Read.OldBlocks);
    EXPECT_EQ(HeaderLength, Read.Length);
}

// Sets the 32-bit or 64-bit little-endian field at At and puts the header's
// own hash right again, so that only the field's bound can refuse it.
void SetField(Bytes* File, size_t At, uint64_t Value, int Width)
{
    for (int I = 0; I < Width; I++) (*File)[At + I] = (uint8_t)(Value >> (8 * I));
    size_t HashAt = File->size() - 8;
    uint64_t Hash = HashBlock(File->data(), HashAt);
    for (int I = 0; I < 8; I++) (*File)[HashAt + I] = (uint8_t)(Hash >> (8 * I));
}

TEST(ResultCopy, UnsoundHeadersAreRefused)
{
    const Bytes Sound = EncodeCopyHeader(SampleHeader());
    const size_t NameAt = 96;
    struct { const char* Name; size_t At; uint64_t Value; int Width; } Fields[] = {
        {"FormatTwo", 16, 2, 4},
        {"NameEmpty", 20, 0, 4},
        {"NameTooLong", 20, 4097, 4},
        {"NameOf4GiB", 20, 0xFFFFFFFFull, 4},
        {"OldSizeOfAllBits", 40, ~0ull, 8},
        {"NameLongerThanTheFile", 20, 1000, 4},
        {"OldSizePast4GiB", 40, 0x100000000ull, 8},
        {"ResultPast4GiB", 64, 0x100000000ull, 8},
        {"MoreOldBlocksThanWritten", 40, 5 * CopyBlockLength, 8},
    };
    for (const auto& Field : Fields)
    {
        SCOPED_TRACE(Field.Name);
        Bytes File = Sound;
        SetField(&File, Field.At, Field.Value, Field.Width);
        CopyHeader Read;
        EXPECT_EQ(0, ReadBack(File, &Read));
    }
    const struct { const char* Name; size_t At; } Flips[] = {
        {"Magic", 1}, {"Device", 24}, {"Name", NameAt + 1}, {"OldBlockHash", Sound.size() - 16}, {"OwnHash", Sound.size() - 1},
    };
    for (const auto& Flip : Flips)
    {
        SCOPED_TRACE(Flip.Name);
        Bytes File = Sound;
        File[Flip.At] ^= 0x40;
        CopyHeader Read;
        EXPECT_EQ(0, ReadBack(File, &Read));
    }
}

TEST(ResultCopy, EveryPrefixOfAHeaderIsRefused)
{
    const Bytes Sound = EncodeCopyHeader(SampleHeader());
    for (size_t Length = 0; Length < Sound.size(); Length++)
    {
        SCOPED_TRACE(Length);
        Bytes File(Sound.begin(), Sound.begin() + (long)Length);
        CopyHeader Read;
        EXPECT_EQ(0, ReadBack(File, &Read));
    }
}

// Regression: an MP3 file is never taken for a copy, whatever its length.
TEST(ResultCopy, Mp3FilesAreNoCopies)
{
    for (const Bytes& File : {Cat({Id3v2Header(3, 0, 0), Audio(2000)}), Audio(96), Bytes(200, 0)})
    {
        CopyHeader Read;
        EXPECT_EQ(0, ReadBack(File, &Read));
    }
}

}  // namespace
