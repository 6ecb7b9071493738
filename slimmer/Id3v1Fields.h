#pragma once

#include <cstdint>

// Fills Dest (Width + 1 bytes) from a text frame body of Size bytes: the text
// in the ANSI code page, cut to Width bytes without splitting a double-byte
// character, zero bytes behind it.
void ExtractTextField(const uint8_t* Body, uint8_t* Dest, int Width, int32_t Size);

// Fills Dest (28 + 1 bytes) from a comment frame body of Size bytes and
// answers 1; answers 0 and leaves Dest untouched for a comment the ID3v1 block
// must not carry (a description beginning "iTun").
int ExtractComment(const uint8_t* Body, uint8_t* Dest, int32_t Size);

// The decimal number at the start of the zero-terminated Text; 0 when none.
int32_t ParseLeadingNumber(const uint8_t* Text);

// The genre number of a "(n)" genre text, or 255.
int32_t ParseGenre(const uint8_t* Body, int32_t Size);

// The leading number of a track text, or 0.
int32_t ParseTrackNumber(const uint8_t* Body, int32_t Size);
