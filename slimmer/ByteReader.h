// Bounded reads of untrusted bytes. A range says which bytes may be read;
// every read answers 0 and leaves its output untouched when the bytes asked
// for do not lie wholly inside it.
#pragma once

#include <cstdint>
#include <cstring>

struct ByteRange
{
    const uint8_t* Data;
    uint32_t Size;  // Data[0, Size) may be read
};

// Answers 1 when Data[At, At + Length) lies inside Range.
inline int RangeHolds(ByteRange Range, uint32_t At, uint32_t Length)
{
    return At <= Range.Size && Range.Size - At >= Length;  // subtract, never add: no wrap
}

// Answers 1 when the Length bytes at At equal Expected.
inline int BytesEqual(ByteRange Range, uint32_t At, const char* Expected, uint32_t Length)
{
    return RangeHolds(Range, At, Length) && std::memcmp(Range.Data + At, Expected, Length) == 0;
}

inline int ReadBigEndian32(ByteRange Range, uint32_t At, uint32_t* Value)
{
    if (!RangeHolds(Range, At, 4)) return 0;
    const uint8_t* P = Range.Data + At;
    *Value = (uint32_t)P[0] << 24 | (uint32_t)P[1] << 16 | (uint32_t)P[2] << 8 | P[3];
    return 1;
}

inline int ReadBigEndian24(ByteRange Range, uint32_t At, uint32_t* Value)
{
    if (!RangeHolds(Range, At, 3)) return 0;
    const uint8_t* P = Range.Data + At;
    *Value = (uint32_t)P[0] << 16 | (uint32_t)P[1] << 8 | P[2];
    return 1;
}

inline int ReadBigEndian16(ByteRange Range, uint32_t At, uint16_t* Value)
{
    if (!RangeHolds(Range, At, 2)) return 0;
    const uint8_t* P = Range.Data + At;
    *Value = (uint16_t)((uint32_t)P[0] << 8 | P[1]);
    return 1;
}

inline int ReadLittleEndian16(ByteRange Range, uint32_t At, uint16_t* Value)
{
    if (!RangeHolds(Range, At, 2)) return 0;
    const uint8_t* P = Range.Data + At;
    *Value = (uint16_t)((uint32_t)P[1] << 8 | P[0]);
    return 1;
}

inline int ReadLittleEndian32(ByteRange Range, uint32_t At, uint32_t* Value)
{
    if (!RangeHolds(Range, At, 4)) return 0;
    const uint8_t* P = Range.Data + At;
    *Value = (uint32_t)P[3] << 24 | (uint32_t)P[2] << 16 | (uint32_t)P[1] << 8 | P[0];
    return 1;
}

// The four 7-bit groups of a synchsafe integer, first byte most significant;
// bit 7 of each byte is dropped.
inline int ReadSynchsafe32(ByteRange Range, uint32_t At, uint32_t* Value)
{
    if (!RangeHolds(Range, At, 4)) return 0;
    const uint8_t* P = Range.Data + At;
    *Value = (uint32_t)(P[0] & 0x7F) << 21 | (uint32_t)(P[1] & 0x7F) << 14 | (uint32_t)(P[2] & 0x7F) << 7 |
             (uint32_t)(P[3] & 0x7F);
    return 1;
}

inline void WriteSynchsafe32(uint8_t* Out, uint32_t Value)
{
    Out[0] = (uint8_t)((Value >> 21) & 0x7F);
    Out[1] = (uint8_t)((Value >> 14) & 0x7F);
    Out[2] = (uint8_t)((Value >> 7) & 0x7F);
    Out[3] = (uint8_t)(Value & 0x7F);
}
