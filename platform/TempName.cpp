/*
 * Makes and parses temporary names, and derives the number in them from a file's identity.
 * ReadTemporaryNumber undoes what MakeTemporaryPath writes, so marker, digits and ending must stay
 * in step between them; IsBoundNumber recomputes what BoundTemporaryNumber gives.
 */
#include "platform/TempName.h"

#include "platform/Platform.h"

static const char16_t TemporaryMarker[] = u".~plumora-";
static const char16_t TemporaryEnding[] = u".partial";
static const size_t NumberLength = 8;

std::u16string MakeTemporaryPath(const std::u16string& Destination, uint32_t Number)
{
    static const char16_t Hex[] = u"0123456789abcdef";
    size_t Cut = Destination.rfind(PathSeparator);
    std::u16string Path = Cut == std::u16string::npos ? std::u16string() : Destination.substr(0, Cut + 1);
    Path += TemporaryMarker;
    // Highest digit first with zeros kept, so 42 becomes 0000002a and the name's length is fixed.
    for (int Shift = 28; Shift >= 0; Shift -= 4) Path += Hex[(Number >> Shift) & 0xF];
    Path += TemporaryEnding;
    return Path;
}

// Capital digits are refused, so each number has one spelling. *Number is untouched on failure.
int ReadTemporaryNumber(const std::u16string& Name, uint32_t* Number)
{
    const std::u16string Marker = TemporaryMarker, Ending = TemporaryEnding;
    if (Name.size() != Marker.size() + NumberLength + Ending.size()) return 0;
    if (Name.compare(0, Marker.size(), Marker) != 0) return 0;
    if (Name.compare(Marker.size() + NumberLength, Ending.size(), Ending) != 0) return 0;
    uint32_t Value = 0;
    for (size_t At = Marker.size(); At < Marker.size() + NumberLength; At++)
    {
        char16_t C = Name[At];
        if (C >= u'0' && C <= u'9')
            Value = Value << 4 | (uint32_t)(C - u'0');
        else if (C >= u'a' && C <= u'f')
            Value = Value << 4 | (uint32_t)(C - u'a' + 10);
        else
            return 0;
    }
    *Number = Value;
    return 1;
}

int IsTemporaryName(const std::u16string& Name)
{
    uint32_t Number;
    return ReadTemporaryNumber(Name, &Number);
}

// Each step can be undone, so different inputs give different answers; 0 stays 0.
uint64_t MixBits(uint64_t X)
{
    X ^= X >> 33;
    X *= 0xFF51AFD7ED558CCDull;
    X ^= X >> 33;
    X *= 0xC4CEB9FE1A85EC53ull;
    X ^= X >> 33;
    return X;
}

uint32_t BoundTemporaryNumber(uint64_t Volume, uint64_t Index, int Kind, int Attempt)
{
    // Volume is mixed before Index joins it; a plain XOR would give volume 1, index 2 the same
    // value as volume 2, index 1.
    uint64_t Mixed = MixBits(MixBits(Volume ^ 0x706C756D6F7261ull) ^ Index);
    Mixed = MixBits(Mixed ^ (uint64_t)Kind << 56 ^ (uint64_t)Attempt << 48);
    return (uint32_t)(Mixed ^ Mixed >> 32);
}

// The name does not tell which attempt made it, so each is tried.
int IsBoundNumber(uint32_t Number, uint64_t Volume, uint64_t Index, int Kind)
{
    for (int Attempt = 0; Attempt < BoundAttempts; Attempt++)
        if (Number == BoundTemporaryNumber(Volume, Index, Kind, Attempt)) return 1;
    return 0;
}
