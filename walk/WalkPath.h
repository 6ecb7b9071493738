#pragma once

#include <cstdint>
#include <string>

#include "walk/WriteQueue.h"

// Visits the entry Name (the whole target path at the root, ParentPath empty)
// and, for a folder, its whole tree depth first. Every file is counted, shown
// on the progress line and handed to ProcessFile with its output path under
// the job's OutputRoot. Stops as soon as the job's AbortRequested is set. The
// results go through one write queue, whose last results are put in place
// before WalkPath returns.
void WalkPath(uint32_t Attributes, const std::u16string& Name, const std::u16string& ParentPath);

// One file of a walk, as WalkPath handles it: counted, shown on the progress
// line, rewritten through Queue and, once in place, counted as rewritten. A
// failure is shown as "<path>　\n\n<what went wrong>" and stops the job, after
// the results waiting in the queue were put in place; when one of those
// fails, it is the one shown, and this file stays as it was. The file is
// opened by its name in Folder, the folder the walk holds, when one is given.
void WalkFile(WriteQueue* Queue, const std::u16string& FullPath, const std::u16string& OutputPath,
              const PlatformFolder* Folder = nullptr);

// Puts the results waiting in Queue in place and counts them; the first that
// fails is shown and stops the job. Answers 0 then.
int FinishQueuedFiles(WriteQueue* Queue);

// The path of the result of the file FullPath of the job's tree: the job's
// OutputRoot joined with what follows its SourceBaseDir, by one separator
// (the POSIX root "/", as either, ends in one of its own).
std::u16string OutputPathOf(const std::u16string& FullPath);

// Fills Dest with Path as the progress line shows it: whole up to 50 units,
// else the first 9 units, " ... " and the last 40 units.
void ShortenForDisplay(std::u16string* Dest, const std::u16string& Path);
