#pragma once

#include "slimmer/FileImage.h"

// Walks the frames of the first tag (ID3v2.2 or ID3v2.3; ID3v2.4 too when
// AcceptId3v24 is set and the tag was read with KeepId3v24Frames), keeps the
// first frame of each of the eleven kinds in StagedFrames and fills Id3v1.
// Kept frames are copied as stored; an ID3v2.4 copy gets its own
// unsynchronisation flag when the tag header had that flag.
void FilterFrames(FileImage* Image);

// Builds the new tag in RebuiltTag: the header of the old one with flags and
// revision cleared and a fresh size, then the kept frames in slot order.
void RebuildTag(FileImage* Image);

// Steps AudioStart over every ID3v2 tag that directly follows, reading the
// head on as far as they reach. Answers 0 when one of them runs past the
// bytes read (the file is then left alone), -1 when the head could not be
// read on (no memory, or ReadFailed), else 1.
int SkipStackedTags(FileImage* Image);
