// The terminal's side of the two hooks: messages on standard error, and the
// progress line, shown only while a walk runs and standard error is a terminal.
#pragma once

#include <string>

void OpenProgressLine();
void CloseProgressLine();
void WriteToError(const std::string& Utf8);
