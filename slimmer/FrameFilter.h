#pragma once

#include "slimmer/FileImage.h"

// Walks the frames of the first tag (ID3v2.2 or ID3v2.3), keeps the first
// frame of each of the eleven kinds in StagedFrames and fills Id3v1.
void FilterFrames(FileImage* Image);

// Builds the new tag in RebuiltTag: the header of the old one with flags and
// revision cleared and a fresh size, then the kept frames in slot order.
void RebuildTag(FileImage* Image);

// Steps AudioStart over every ID3v2 tag that directly follows. Answers 0 when
// one of them runs past the bytes read (the file is then left alone), else 1.
int SkipStackedTags(FileImage* Image);
