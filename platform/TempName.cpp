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
    for (int Shift = 28; Shift >= 0; Shift -= 4) Path += Hex[(Number >> Shift) & 0xF];
    Path += TemporaryEnding;
    return Path;
}

int IsTemporaryName(const std::u16string& Name)
{
    const std::u16string Marker = TemporaryMarker, Ending = TemporaryEnding;
    if (Name.size() != Marker.size() + NumberLength + Ending.size()) return 0;
    if (Name.compare(0, Marker.size(), Marker) != 0) return 0;
    if (Name.compare(Marker.size() + NumberLength, Ending.size(), Ending) != 0) return 0;
    for (size_t At = Marker.size(); At < Marker.size() + NumberLength; At++)
    {
        char16_t C = Name[At];
        if (!((C >= u'0' && C <= u'9') || (C >= u'a' && C <= u'f'))) return 0;
    }
    return 1;
}
