// The temporary file written beside a result before it replaces the
// destination: ".~plumora-<8 hex digits>.partial" in the destination's folder.
// The name is short, so it fits wherever the destination's own name fits, it
// never ends in ".mp3", and the walk recognises and skips it.
#pragma once

#include <cstdint>
#include <string>

// Answers the temporary path for Destination, made distinct by Number.
std::u16string MakeTemporaryPath(const std::u16string& Destination, uint32_t Number);

// Answers 1 with *Number set when Name is a temporary name, 0 when not.
int ReadTemporaryNumber(const std::u16string& Name, uint32_t* Number);

// On POSIX the number in a temporary name is bound to what the file is: for
// a new file that is to take a destination's place, its own volume and
// index (device and inode); for a copy of a result, those of its target. A
// file of such a name whose number is not its own was not made by this
// program. Attempt (0 to BoundAttempts - 1) makes the next name when one is
// taken.
enum TemporaryKind
{
    TemporaryNewFile = 1,
    TemporaryCopy = 2
};
const int BoundAttempts = 4;
uint32_t BoundTemporaryNumber(uint64_t Volume, uint64_t Index, int Kind, int Attempt);

// Answers 1 when Number is one of the numbers bound to the given identity.
int IsBoundNumber(uint32_t Number, uint64_t Volume, uint64_t Index, int Kind);

// Mixes the bits of X so that every bit of the answer depends on every bit of
// X (the finaliser of a well-known 64-bit hash): the names above and the
// hashes of copies are made with it.
uint64_t MixBits(uint64_t X);
