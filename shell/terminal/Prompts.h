// The setup's questions, asked on standard error and answered on standard
// input: the target, the overwrite question and the output folder, each
// answered in advance where the command line did.
#pragma once

#include <string>

#include "shell/Setup.h"
#include "shell/terminal/Options.h"

// How the last setup ended, besides its own messages.
struct SetupEnd
{
    int Cancelled;  // the user said so: cancel, an empty path, the end of the input
};

// Makes the answers ready for the setup of one target.
void StartSetupAnswers(const TerminalOptions* Options);

// The answers for RunSetup.
const SetupUser* TerminalSetupUser();

// How the setup since StartSetupAnswers ended.
SetupEnd LastSetupEnd();

// Says that another run holds Target, naming its process.
void ShowTargetHeld(const std::u16string& Target, long Holder);

// A path as typed or dropped into a terminal, made into the path it names:
// the blanks around it and a pair of quotes around it go, a leading ~ or
// ~user is the home folder; a path that names nothing as typed but does with
// its backslash escapes undone (as some terminals drop a path) is taken so.
std::u16string CleanTypedPath(const std::u16string& Line);

// Reads one line of standard input without its line ending. Answers 0 at the
// end of the input, on a read error, and when a signal cancelled the run.
int ReadAnswerLine(std::u16string* Line);
