// The temporary file written beside a result before it replaces the
// destination: ".~plumora-<8 hex digits>.partial" in the destination's folder.
// The name is short, so it fits wherever the destination's own name fits, it
// never ends in ".mp3", and the walk recognises and skips it.
#pragma once

#include <cstdint>
#include <string>

// Answers the temporary path for Destination, made distinct by Number.
std::u16string MakeTemporaryPath(const std::u16string& Destination, uint32_t Number);
