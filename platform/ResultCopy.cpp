/*
 * Builds, encodes, reads back and checks a copy record: a header describing an old file and the
 * result meant to replace it, followed by the result's bytes. DescribeForCopy and HashForCopy fill
 * a CopyHeader, and EncodeCopyHeader turns it into bytes. ReadCopyHeader later parses and verifies
 * those bytes, and MatchWithCopy compares a target file with the record to tell whether it holds
 * the result, a mixture of old and new, or something else. Writer and reader share one hash, one
 * block length and one field order, so a change on one side needs the same change on the other.
 */
#include "platform/ResultCopy.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/TempName.h"

static const uint8_t CopyMagic[16] = {0x00, 'P', 'l', 'u', 'm', 'o', 'r', 'a', ' ', 'c', 'o', 'p', 'y', 0x0D, 0x0A, 0x1A};
static const uint32_t CopyFormat = 1;
// Magic 16, format 4, name length 4 and nine 64-bit fields of 72 together give 96. The name starts
// at this offset.
static const size_t CopyFixedLength = 96;

// Fills the fields that need no file contents. TargetName, OldBlocks, ResultHash and Length stay
// as they were, so HashForCopy and the caller must supply what the encoder needs.
void DescribeForCopy(const PlatformFile* Source, const FileIdentity& Identity, uint64_t OldSize,
                     const WritePiece* Pieces, int PieceCount, int KeepTimes, CopyHeader* Header)
{
    Header->Device = Identity.Volume;
    Header->Inode = Identity.Index;
    Header->OldSize = OldSize;
    Header->OldModified = Source->Modified;
    Header->OldChanged = Source->Changed;  // 0 on Windows, which keeps no change time
    Header->ResultLength = TotalLength(Pieces, PieceCount);
    // -1 marks a time that was not kept. It passes through the unsigned encoding and comes back as
    // -1 through the casts in ReadCopyHeader.
    Header->KeptAccessed = KeepTimes ? Source->Accessed : -1;
    Header->KeptModified = KeepTimes ? Source->Modified : -1;
}

uint64_t HashBlock(const uint8_t* Data, size_t Length)
{
    // The length goes into the seed, so a tail of one zero byte and a tail of two start from
    // different values although Tail is 0 for both.
    uint64_t Hash = 0x9E3779B97F4A7C15ull ^ Length;
    size_t At = 0;
    for (; Length - At >= 8; At += 8)
    {
        uint64_t Word;
        // memcpy reads the word without requiring Data to be aligned.
        std::memcpy(&Word, Data + At, 8);
        Hash = (Hash ^ Word) * 0x9FB21C651E98DF25ull;
        Hash = Hash << 29 | Hash >> 35;
    }
    uint64_t Tail = 0;
    for (; At < Length; At++) Tail = Tail << 8 | Data[At];
    return MixBits(Hash ^ MixBits(Tail + Length - At));
}

// Takes the same step as TakeBlock, so it reproduces a Whole only from the same starting value,
// with the contents cut into the same blocks in the same order.
uint64_t FoldContents(uint64_t Hash, const uint8_t* Data, size_t Length)
{
    return MixBits(Hash + HashBlock(Data, Length));
}

// Hashes bytes that arrive in any pieces, block by block: each block's hash
// is kept when Blocks is set, and all of them are folded into Whole.
struct BlockHasher
{
    uint8_t Block[CopyBlockLength];
    // Bytes waiting in Block. Between calls this is below CopyBlockLength, because HashBytes
    // hashes a block as soon as it is full.
    uint32_t Filled;
    uint64_t Whole;
    std::vector<uint64_t>* Blocks;
};

static void StartHashing(BlockHasher* Hasher, std::vector<uint64_t>* Blocks)
{
    Hasher->Filled = 0;
    Hasher->Whole = 0x51ED27A1C0FFEE11ull;
    Hasher->Blocks = Blocks;
}

static void TakeBlock(BlockHasher* Hasher, const uint8_t* Data, size_t Length)
{
    uint64_t Hash = HashBlock(Data, Length);
    if (Hasher->Blocks) Hasher->Blocks->push_back(Hash);
    Hasher->Whole = MixBits(Hasher->Whole + Hash);
}

static void HashBytes(BlockHasher* Hasher, const uint8_t* Data, size_t Length)
{
    while (Length > 0)
    {
        // With nothing waiting, a full block is hashed straight from the caller's memory.
        // Otherwise bytes go through Block, so the cuts between pieces don't affect the hash:
        // pieces of CopyBlockLength - 1 and 2 bytes give one full block and leave 1 byte waiting.
        if (Hasher->Filled == 0 && Length >= CopyBlockLength)
        {
            TakeBlock(Hasher, Data, CopyBlockLength);
            Data += CopyBlockLength;
            Length -= CopyBlockLength;
            continue;
        }
        size_t Take = CopyBlockLength - Hasher->Filled < Length ? CopyBlockLength - Hasher->Filled : Length;
        std::memcpy(Hasher->Block + Hasher->Filled, Data, Take);
        Hasher->Filled += (uint32_t)Take;
        Data += Take;
        Length -= Take;
        if (Hasher->Filled == CopyBlockLength)
        {
            TakeBlock(Hasher, Hasher->Block, CopyBlockLength);
            Hasher->Filled = 0;
        }
    }
}

// Hashes the short last block, which HashBytes leaves waiting. Without this call its hash would be
// missing from both Whole and Blocks. Empty input adds no block and returns the starting value.
static uint64_t EndHashing(BlockHasher* Hasher)
{
    if (Hasher->Filled > 0) TakeBlock(Hasher, Hasher->Block, Hasher->Filled);
    Hasher->Filled = 0;
    return Hasher->Whole;
}

static void Put32(std::vector<uint8_t>* Bytes, uint32_t Value)
{
    // Low byte first on any machine: 0x01020304 is stored as 04 03 02 01, which Get32 reassembles.
    for (int Shift = 0; Shift < 32; Shift += 8) Bytes->push_back((uint8_t)(Value >> Shift));
}

static void Put64(std::vector<uint8_t>* Bytes, uint64_t Value)
{
    for (int Shift = 0; Shift < 64; Shift += 8) Bytes->push_back((uint8_t)(Value >> Shift));
}

// The caller has checked that Data[At, At + 4) or [At, At + 8) was read.
static uint32_t Get32(const uint8_t* Data, size_t At)
{
    return (uint32_t)Data[At] | (uint32_t)Data[At + 1] << 8 | (uint32_t)Data[At + 2] << 16 | (uint32_t)Data[At + 3] << 24;
}

static uint64_t Get64(const uint8_t* Data, size_t At) { return (uint64_t)Get32(Data, At) | (uint64_t)Get32(Data, At + 4) << 32; }

// The order of the Put calls fixes the offsets that ReadCopyHeader uses. Header.Length is not
// stored; the reader derives it. A 5-byte name and two old blocks give 96 + 5 + 16 + 8 = 125
// bytes.
std::vector<uint8_t> EncodeCopyHeader(const CopyHeader& Header)
{
    std::vector<uint8_t> Bytes(CopyMagic, CopyMagic + sizeof CopyMagic);
    Put32(&Bytes, CopyFormat);
    Put32(&Bytes, (uint32_t)Header.TargetName.size());
    Put64(&Bytes, Header.Device);
    Put64(&Bytes, Header.Inode);
    Put64(&Bytes, Header.OldSize);
    Put64(&Bytes, (uint64_t)Header.OldModified);
    Put64(&Bytes, (uint64_t)Header.OldChanged);
    Put64(&Bytes, Header.ResultLength);
    Put64(&Bytes, Header.ResultHash);
    Put64(&Bytes, (uint64_t)Header.KeptAccessed);
    Put64(&Bytes, (uint64_t)Header.KeptModified);
    Bytes.insert(Bytes.end(), Header.TargetName.begin(), Header.TargetName.end());
    for (uint64_t Hash : Header.OldBlocks) Put64(&Bytes, Hash);
    // The closing hash covers everything before it, so it has to be appended last.
    Put64(&Bytes, HashBlock(Bytes.data(), Bytes.size()));
    return Bytes;
}

// Hashes the bytes of Piece: a piece of the source file is read in parts of
// SourceCopyLength bytes. Answers 0 when a buffer or a read failed.
static int HashPiece(BlockHasher* Hasher, const WritePiece& Piece)
{
    if (Piece.Data)
    {
        HashBytes(Hasher, Piece.Data, (size_t)Piece.Length);
        return 1;
    }
    uint32_t ChunkLength = (uint32_t)std::min<uint64_t>(Piece.Length, SourceCopyLength);
    // An empty piece still asks for 1 byte, and the release below must name the same length. The
    // loop then doesn't run, so a ChunkLength of 0 cannot stall it.
    uint8_t* Chunk = ObtainBuffer(ChunkLength > 0 ? ChunkLength : 1);
    if (!Chunk) return 0;
    int Read = 1;
    for (uint64_t At = 0; Read && At < Piece.Length; At += ChunkLength)
    {
        uint32_t Take = (uint32_t)std::min<uint64_t>(ChunkLength, Piece.Length - At);
        Read = CopyPieceBytes(Piece, At, Chunk, Take);
        if (Read) HashBytes(Hasher, Chunk, Take);
    }
    ReleaseBuffer(Chunk, ChunkLength > 0 ? ChunkLength : 1);
    return Read;
}

// Hashes the old contents block by block, then the pieces of the result as one continuous stream.
// Block hashes are appended, so Header->OldBlocks must be empty on entry. On a 0 answer the header
// may be partly filled and must not be used.
int HashForCopy(const WritePiece& Old, const WritePiece* Pieces, int PieceCount, CopyHeader* Header)
{
    BlockHasher* Hasher = static_cast<BlockHasher*>(malloc(sizeof(BlockHasher)));
    if (!Hasher) return 0;
    StartHashing(Hasher, &Header->OldBlocks);
    int Hashed = HashPiece(Hasher, Old);
    // Called for its side effect: it pushes the hash of the short last block into OldBlocks. The
    // returned total is not needed.
    EndHashing(Hasher);
    StartHashing(Hasher, nullptr);
    for (int I = 0; Hashed && I < PieceCount; I++)
        Hashed = HashPiece(Hasher, Pieces[I]);
    Header->ResultHash = EndHashing(Hasher);
    free(Hasher);
    return Hashed;
}

int CopyPieceBytes(const WritePiece& Piece, uint64_t Skip, uint8_t* Into, uint32_t Length)
{
    // Subtracting after the first test avoids the overflow that Skip + Length could cause. With a
    // 10-byte piece, Skip 8 and Length 4, 2 < 4 answers 0.
    if (Skip > Piece.Length || Piece.Length - Skip < Length) return 0;
    if (Piece.Data)
    {
        std::memcpy(Into, Piece.Data + Skip, Length);
        return 1;
    }
    return ReadFileAt(Piece.From, Into, Length, Piece.FromAt + Skip);
}

// Reads the fixed part first, since it gives the size of the rest. Fields are stored before they
// are verified, so after a 0 answer Header may hold unverified values.
int ReadCopyHeader(CopyReadAt Read, intptr_t File, CopyHeader* Header)
{
    uint8_t Fixed[CopyFixedLength];
    if (!Read(File, Fixed, sizeof Fixed, 0)) return 0;
    if (std::memcmp(Fixed, CopyMagic, sizeof CopyMagic) != 0 || Get32(Fixed, 16) != CopyFormat) return 0;
    uint32_t NameLength = Get32(Fixed, 20);
    Header->Device = Get64(Fixed, 24);
    Header->Inode = Get64(Fixed, 32);
    Header->OldSize = Get64(Fixed, 40);
    Header->OldModified = (int64_t)Get64(Fixed, 48);
    Header->OldChanged = (int64_t)Get64(Fixed, 56);
    Header->ResultLength = Get64(Fixed, 64);
    Header->ResultHash = Get64(Fixed, 72);
    Header->KeptAccessed = (int64_t)Get64(Fixed, 80);
    Header->KeptModified = (int64_t)Get64(Fixed, 88);
    // Results and the files they replace are below 4 GiB; names below NAME_MAX.
    if (NameLength == 0 || NameLength > 4096 || Header->OldSize > 0xFFFFFFFFull || Header->ResultLength > 0xFFFFFFFFull)
        return 0;
    // Rounds up, so a short last block counts as one and an empty old file has none. The size
    // limits above bound this count, and with it the allocation below.
    uint64_t BlockCount = (Header->OldSize + CopyBlockLength - 1) / CopyBlockLength;
    size_t RestLength = (size_t)(NameLength + BlockCount * 8 + 8);
    std::vector<uint8_t> Bytes(Fixed, Fixed + sizeof Fixed);
    Bytes.resize(sizeof Fixed + RestLength);
    if (!Read(File, Bytes.data() + sizeof Fixed, RestLength, sizeof Fixed)) return 0;
    size_t HashAt = Bytes.size() - 8;
    if (Get64(Bytes.data(), HashAt) != HashBlock(Bytes.data(), HashAt)) return 0;
    Header->TargetName.assign(reinterpret_cast<const char*>(Bytes.data()) + CopyFixedLength, NameLength);
    Header->OldBlocks.clear();
    for (uint64_t I = 0; I < BlockCount; I++) Header->OldBlocks.push_back(Get64(Bytes.data(), CopyFixedLength + NameLength + I * 8));
    // The result's bytes begin at this offset in the copy, where MatchWithCopy reads them.
    Header->Length = Bytes.size();
    return 1;
}

// Splits the target into segments and tests each against the result's bytes, then against the old
// block hashes. The copy itself is checked in the same pass, and a failed allocation, read or hash
// gives CopyUnsound whatever the target holds.
int MatchWithCopy(CopyReadAt Read, intptr_t Copy, const CopyHeader& Header, intptr_t Target, uint64_t FileSize)
{
    uint64_t Low = Header.OldSize < Header.ResultLength ? Header.OldSize : Header.ResultLength;
    uint64_t High = Header.OldSize < Header.ResultLength ? Header.ResultLength : Header.OldSize;
    // A whole number of blocks, so a block never straddles two chunks and can be hashed from one
    // buffer.
    const size_t ChunkLength = (size_t)256 * CopyBlockLength;
    uint8_t* Result = static_cast<uint8_t*>(malloc(ChunkLength));
    uint8_t* File = static_cast<uint8_t*>(malloc(ChunkLength));
    int Sound = Result && File;
    int Unmatched = 0, AllResult = FileSize == Header.ResultLength;
    BlockHasher* Hasher = static_cast<BlockHasher*>(malloc(sizeof(BlockHasher)));
    Sound = Sound && Hasher;
    if (Sound) StartHashing(Hasher, nullptr);
    // Runs to the longer of the two, so the whole result is hashed even if the target is shorter.
    // Past the end of either one the take is 0, and Read must report success for that.
    uint64_t End = FileSize > Header.ResultLength ? FileSize : Header.ResultLength;
    for (uint64_t Offset = 0; Sound && Offset < End; Offset += ChunkLength)
    {
        size_t ResultTake = Offset >= Header.ResultLength ? 0 : (size_t)(Header.ResultLength - Offset < ChunkLength ? Header.ResultLength - Offset : ChunkLength);
        size_t FileTake = Offset >= FileSize ? 0 : (size_t)(FileSize - Offset < ChunkLength ? FileSize - Offset : ChunkLength);
        if (!Read(Copy, Result, ResultTake, Header.Length + Offset) || !Read(Target, File, FileTake, Offset))
        {
            Sound = 0;
            break;
        }
        HashBytes(Hasher, Result, ResultTake);
        // The target's bytes in segments: its blocks, also cut at its old end.
        for (uint64_t Start = Offset; Start < Offset + FileTake;)
        {
            uint64_t BlockStart = Start / CopyBlockLength * CopyBlockLength;
            uint64_t Stop = BlockStart + CopyBlockLength;
            // The old file's last block may be short, and its stored hash covers only those bytes.
            // With OldSize at two blocks plus 100 bytes, the third block splits into a 100-byte
            // segment and the remainder.
            if (Start < Header.OldSize && Header.OldSize < Stop) Stop = Header.OldSize;
            if (Stop > Offset + FileTake) Stop = Offset + FileTake;
            const uint8_t* Bytes = File + (Start - Offset);
            size_t Length = (size_t)(Stop - Start);
            int IsResult = Stop <= Header.ResultLength && std::memcmp(Bytes, Result + (Start - Offset), Length) == 0;
            uint64_t OldStop = BlockStart + CopyBlockLength < Header.OldSize ? BlockStart + CopyBlockLength : Header.OldSize;
            // Only a complete old block can be compared with its hash. The Stop test also fails
            // for segments beyond OldSize, which keeps the index within OldBlocks.
            int IsOld = !IsResult && Start == BlockStart && Stop == OldStop &&
                        HashBlock(Bytes, Length) == Header.OldBlocks[(size_t)(BlockStart / CopyBlockLength)];
            // A segment equal in old and new counts as result, so unchanged blocks don't prevent
            // CopyComplete.
            if (!IsResult) AllResult = 0;
            if (!IsResult && !IsOld) Unmatched++;
            Start = Stop;
        }
    }
    if (Sound) Sound = EndHashing(Hasher) == Header.ResultHash;
    free(Result);
    free(File);
    free(Hasher);
    if (!Sound) return CopyUnsound;
    if (AllResult) return CopyComplete;
    // One segment matching neither side is tolerated, as a block only partly overwritten would be;
    // two are not. The size must also lie between the old and new lengths: for 100 and 300, 200
    // passes and 301 is foreign.
    if (FileSize < Low || FileSize > High || Unmatched > 1) return CopyForeign;
    return CopyPartial;
}
