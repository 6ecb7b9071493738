// The terminal's side of the two hooks and its two streams: messages on
// standard error; the progress line, shown on standard error only while a
// walk runs and only when it is a terminal; the lines and the summary on
// standard output. Every name reaches the terminal escaped (TerminalText.h).
#pragma once

#include <string>

// Shows the progress line from now on (the count of files met so far and the
// path, fitted to the terminal's width), until CloseProgressLine.
void OpenProgressLine();

// Clears the progress line from the screen and shows it no more.
void CloseProgressLine();

// Writes UTF-8 text to standard error, after clearing the progress line.
void WriteToError(const std::string& Utf8);

// Writes UTF-8 text to standard output, after clearing the progress line.
// Answers 0 when standard output is gone (a closed pipe): from then on
// nothing more is written there, and the job is cancelled as by Ctrl-C.
int WriteToOutput(const std::string& Utf8);

// Answers 1 once a write to standard output found it closed.
int IsOutputGone();
