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

// A path as typed, pasted or dropped into a terminal, made into the path it
// names: the blanks around it go; a file:// URI is its path, percent escapes
// undone; a path that names something as typed is taken so, else it is read
// as a shell reads one word ('…'\''…', "…", backslash escapes); a leading
// ~ or ~user outside quotes is the home folder.
std::u16string CleanTypedPath(const std::u16string& Line);

// The target typed in the setup since StartSetupAnswers, as CleanTypedPath
// made it; empty when none was typed.
const std::u16string& LastTypedPath();

// Reads one line of standard input without its line ending. Answers 0 at the
// end of the input, on a read error, and when a signal cancelled the run;
// the prompt's line is then ended on a terminal.
int ReadAnswerLine(std::u16string* Line);
