#pragma once

#include <cstdint>

// The text encodings a frame body may declare in its first byte. ID3v2.2 and
// ID3v2.3 know single bytes (0) and UTF-16 behind a byte-order mark (any other
// value); ID3v2.4 adds UTF-16 big-endian without a mark (2) and UTF-8 (3).
enum TextEncodingSet
{
    TextEncodings23 = 0,  // ID3v2.2 and ID3v2.3
    TextEncodings24 = 1   // ID3v2.4
};

// Fills Dest (Width + 1 bytes) from a text frame body of Size bytes: the text
// in the ANSI code page, cut to Width bytes without splitting a character,
// zero bytes behind it.
void ExtractTextField(const uint8_t* Body, uint8_t* Dest, int Width, int32_t Size,
                      int Encodings = TextEncodings23);

// Fills Dest (28 + 1 bytes) from a comment frame body of Size bytes and
// answers 1; answers 0 and leaves Dest untouched for a comment the ID3v1 block
// must not carry (a description beginning "iTun").
int ExtractComment(const uint8_t* Body, uint8_t* Dest, int32_t Size, int Encodings = TextEncodings23);

// The decimal number at the start of the zero-terminated Text; 0 when none.
int32_t ParseLeadingNumber(const uint8_t* Text);

// The genre number, 0 to 191, of a genre text "(n)...", "n" or a genre name
// of the ID3v1 list in any letter case; 255 for any other text. Of an ID3v2.4
// genre, which may hold several values, each ending with a zero, the first is
// read.
int32_t ParseGenre(const uint8_t* Body, int32_t Size, int Encodings = TextEncodings23);

// The leading number of a track text, or 0.
int32_t ParseTrackNumber(const uint8_t* Body, int32_t Size, int Encodings = TextEncodings23);
