// Path text, the same on every system: file names between UTF-8 and UTF-16
// (a byte that is not part of a UTF-8 sequence is carried as the unit
// DC00 + byte, DC80 to DCFF, and goes back as the same byte, so every name
// round-trips), and the folder part of a path.
#include <cstdint>
#include <string>

#include "platform/Platform.h"
#include "platform/PathText.h"

std::u16string FolderOf(const std::u16string& Path)
{
    return Path.substr(0, FolderPartLength(Path, Path.size(), PathSeparator));
}

std::u16string Utf8ToPath(const std::string& Text)
{
    std::u16string Path;
    Path.reserve(Text.size());
    const unsigned char* P = reinterpret_cast<const unsigned char*>(Text.data());
    size_t Size = Text.size();
    for (size_t At = 0; At < Size;)
    {
        unsigned char Lead = P[At];
        uint32_t CodePoint = 0;
        size_t Length = 0;
        uint32_t Minimum = 0;
        if (Lead < 0x80)
        {
            CodePoint = Lead;
            Length = 1;
        }
        else if (Lead >= 0xC2 && Lead <= 0xDF)
        {
            CodePoint = Lead & 0x1Fu;
            Length = 2;
            Minimum = 0x80;
        }
        else if (Lead >= 0xE0 && Lead <= 0xEF)
        {
            CodePoint = Lead & 0x0Fu;
            Length = 3;
            Minimum = 0x800;
        }
        else if (Lead >= 0xF0 && Lead <= 0xF4)
        {
            CodePoint = Lead & 0x07u;
            Length = 4;
            Minimum = 0x10000;
        }
        int Valid = Length > 0 && Size - At >= Length;
        for (size_t I = 1; Valid && I < Length; I++)
        {
            if ((P[At + I] & 0xC0) != 0x80)
                Valid = 0;
            else
                CodePoint = CodePoint << 6 | (P[At + I] & 0x3Fu);
        }
        if (Valid && (CodePoint < Minimum || CodePoint > 0x10FFFF || (CodePoint >= 0xD800 && CodePoint <= 0xDFFF)))
            Valid = 0;
        if (!Valid)
        {
            Path += (char16_t)(0xDC00 + Lead);  // a byte that is not UTF-8, carried as is
            At += 1;
            continue;
        }
        if (CodePoint >= 0x10000)
        {
            CodePoint -= 0x10000;
            Path += (char16_t)(0xD800 + (CodePoint >> 10));
            Path += (char16_t)(0xDC00 + (CodePoint & 0x3FF));
        }
        else
        {
            Path += (char16_t)CodePoint;
        }
        At += Length;
    }
    return Path;
}

std::string PathToUtf8(const std::u16string& Path)
{
    // No unit takes more than three bytes: a pair of surrogates takes four.
    std::string Text(Path.size() * 3, '\0');
    char* Out = Text.data();
    for (size_t At = 0; At < Path.size(); At++)
    {
        uint32_t Unit = Path[At];
        uint32_t CodePoint = Unit;
        if (Unit >= 0xD800 && Unit <= 0xDBFF && At + 1 < Path.size() && Path[At + 1] >= 0xDC00 && Path[At + 1] <= 0xDFFF)
        {
            CodePoint = 0x10000 + ((Unit - 0xD800) << 10) + (Path[At + 1] - 0xDC00u);
            At++;
        }
        else if (Unit >= 0xDC80 && Unit <= 0xDCFF)
        {
            *Out++ = (char)(Unit - 0xDC00);  // a carried byte goes back as it came
            continue;
        }
        else if (Unit >= 0xD800 && Unit <= 0xDFFF)
        {
            CodePoint = 0xFFFD;
        }
        if (CodePoint < 0x80)
        {
            *Out++ = (char)CodePoint;
        }
        else if (CodePoint < 0x800)
        {
            *Out++ = (char)(0xC0 | CodePoint >> 6);
            *Out++ = (char)(0x80 | (CodePoint & 0x3F));
        }
        else if (CodePoint < 0x10000)
        {
            *Out++ = (char)(0xE0 | CodePoint >> 12);
            *Out++ = (char)(0x80 | ((CodePoint >> 6) & 0x3F));
            *Out++ = (char)(0x80 | (CodePoint & 0x3F));
        }
        else
        {
            *Out++ = (char)(0xF0 | CodePoint >> 18);
            *Out++ = (char)(0x80 | ((CodePoint >> 12) & 0x3F));
            *Out++ = (char)(0x80 | ((CodePoint >> 6) & 0x3F));
            *Out++ = (char)(0x80 | (CodePoint & 0x3F));
        }
    }
    Text.resize((size_t)(Out - Text.data()));
    return Text;
}
