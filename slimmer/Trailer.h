#pragma once

#include "slimmer/FileImage.h"

// Answers 1 and moves DataEnd back by 128 when the 128 bytes before DataEnd
// begin with "TAG" and do not end an APE tag; answers 0 and changes nothing
// when not.
int HasId3v1Tag(FileImage* Image);

// Moves AudioStart onto the first confirmed MPEG Layer III frame before
// DataEnd: a valid frame header (FF; FB, FA, F3, F2, E3 or E2; a bitrate index
// of 1 to 14; a sample-rate index of 0 to 2) with a second one of the same
// version and sample rate one frame length later. Sets AudioFrameFound; when
// no frame is confirmed, AudioStart stays where it is.
void FindAudioStart(FileImage* Image);

// Moves DataEnd back over stacked ID3v1 blocks and one APE tag. Answers 0 when
// an APE size reaches before the start of the data (the file is then left
// alone), else 1.
int StripTrailingTags(FileImage* Image);

// Puts the one ID3v1 block at Data[DataEnd, DataEnd + 128): built from Id3v1
// when the file has an ID3v2 tag, else copied from the file's last 128 bytes.
void PlaceId3v1Block(FileImage* Image);
