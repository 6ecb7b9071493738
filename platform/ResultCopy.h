// The copy of a result that is written through its own file (a file with
// more than one name, or, on POSIX, with an owner or extended attribute that
// a new file cannot carry). The result is first written whole to a copy
// beside the file, with what identifies the file, and put on the disk; only
// then is it written into the file, the file is flushed and the copy
// removed. A run stopped on the way leaves the copy, and the next run that
// meets the file or the copy completes the write, when the file is still the
// one the copy was made for. The copy's name is bound to its target's
// identity (TemporaryCopy), so that the file's open finds it. Both systems
// make and read copies alike; only the calls that read and write them differ.
//
// The copy begins with its header, little-endian:
//    0  16  CopyMagic: no MP3 file begins so (a result begins with "ID3" or an audio frame)
//   16   4  the format, 1
//   20   4  N, the length of the target's name in bytes
//   24   8  the target's device (Windows: its volume's serial number)
//   32   8  its inode (Windows: its file index)
//   40   8  its size before the write
//   48   8  its modification time before the write, in nanoseconds (Windows: in FILETIME units)
//   56   8  its change time before the write (Windows: 0)
//   64   8  the result's length
//   72   8  the result's hash (see HashForCopy)
//   80   8  the access time the result keeps, as above; -1: no times are kept
//   88   8  the modification time the result keeps
//   96   N  the target's name in the copy's folder (UTF-8; Windows: UTF-16LE)
//    .  8B  the hashes of the target's blocks before the write, B = its size / CopyBlockLength, rounded up
//    .   8  the hash of every byte of the header before it
// and the result follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Platform.h"

// A write through a file that was cut short leaves it in whole blocks of the
// result and of the old contents (the system writes a page at a time), but
// for one at most where the write stopped. The hashes tell them apart; they
// are made to find accidental differences, not to resist a forger, who would
// have to own the copy and the file anyway.
const uint32_t CopyBlockLength = 4096;

struct CopyHeader
{
    uint64_t Device, Inode, OldSize;
    int64_t OldModified, OldChanged;
    uint64_t ResultLength, ResultHash;
    int64_t KeptAccessed, KeptModified;  // KeptAccessed -1: no times are kept
    std::string TargetName;
    std::vector<uint64_t> OldBlocks;
    uint64_t Length;  // of the whole header: where the result begins
};

// What is to become of a copy met after its run.
enum CopyFate
{
    CopyUsed = 0,      // its write is complete now: the copy goes
    CopyStale = 1,     // it is not its target's, or not sound: the copy goes, the target stays as it is
    CopyKept = 2,      // the target is busy, or the write failed: the copy stays for a later run
    CopyOfAnother = 3  // (Windows) its header names another file, though its name is bound to this one: it
                       // stays, and keeps nothing of this file back
};

// Fills what the header says of its target, the file Source of Identity
// that was OldSize bytes long, and of the result in Pieces; the target's
// name and the hashes are the caller's.
void DescribeForCopy(const PlatformFile* Source, const FileIdentity& Identity, uint64_t OldSize,
                     const WritePiece* Pieces, int PieceCount, int KeepTimes, CopyHeader* Header);

// Answers 1 when the copy of Header was made for the file of Identity.
inline int IsCopyFor(const CopyHeader& Header, const FileIdentity& Identity)
{
    return SameIdentity({Header.Device, Header.Inode}, Identity);
}

// Reads Length bytes at offset At of the open file File, all of them; answers
// 0 when it cannot.
typedef int (*CopyReadAt)(intptr_t File, uint8_t* Data, size_t Length, uint64_t At);

// Hashes up to a block, in the machine's byte order: a copy is read where it
// was written.
uint64_t HashBlock(const uint8_t* Data, size_t Length);

// A file's contents are hashed in pieces of ContentPieceLength bytes, so
// that contents held whole and contents read a piece at a time hash alike.
const uint32_t ContentPieceLength = 1 << 20;

// Folds the next piece of a file's contents into Hash, which starts at 0:
// ContentPieceLength bytes, or fewer for the last piece of the file.
uint64_t FoldContents(uint64_t Hash, const uint8_t* Data, size_t Length);


// Fills Header's hashes: of the target's old contents Old (a piece of
// memory or of the file), block by block, and of the result in its pieces.
// Answers 0 when there is no memory for it or a piece could not be read.
int HashForCopy(const WritePiece& Old, const WritePiece* Pieces, int PieceCount, CopyHeader* Header);

// The header's bytes, its own hash at their end.
std::vector<uint8_t> EncodeCopyHeader(const CopyHeader& Header);

// Reads the header of the copy File into *Header. Answers 0 when the file
// does not begin with a whole, sound header of a copy. Every length in it is
// untrusted: each is bounded before anything is read by it. The target's
// name is as the copy says: the caller checks that it is one component.
int ReadCopyHeader(CopyReadAt Read, intptr_t File, CopyHeader* Header);

// What the contents of a target are next to the result in its copy.
enum CopyMatch
{
    CopyUnsound = 0,    // the copy's result is not what its hash says
    CopyForeign = 1,    // the target is not as the write leaves it at any moment: another program changed it
    CopyPartial = 2,    // the target is what the write leaves it as at some moment before its end
    CopyComplete = 3    // the target is the result
};

// Compares the target Target, FileSize bytes long, block by block with the
// result in the copy Copy and with the hashes of its old blocks; answers a
// CopyMatch.
int MatchWithCopy(CopyReadAt Read, intptr_t Copy, const CopyHeader& Header, intptr_t Target, uint64_t FileSize);
