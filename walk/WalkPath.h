#pragma once

#include <cstdint>
#include <string>

// Visits the entry Name (the whole target path at the root, ParentPath empty)
// and, for a folder, its whole tree depth first. Every file is counted, shown
// on the progress line and handed to ProcessFile with its output path under
// the job's OutputRoot. Stops as soon as the job's AbortRequested is set.
// In-place results are put in place in groups (BeginWalkOfFiles); the last
// group is finished before WalkPath returns.
void WalkPath(uint32_t Attributes, const std::u16string& Name, const std::u16string& ParentPath);

// Fills Dest with Path as the progress line shows it: whole up to 50 units,
// else the first 9 units, " ... " and the last 40 units.
void ShortenForDisplay(std::u16string* Dest, const std::u16string& Path);
