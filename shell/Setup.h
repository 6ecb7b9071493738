// The setup of a job, shared by both front ends: the target, the root rule,
// the derived source paths, the overwrite question and the output folder.
#pragma once

#include <cstdint>
#include <string>

// Answers of the overwrite question, with the values of the Windows message box.
enum OverwriteAnswer
{
    AnswerYes = 6,    // IDYES: overwrite in place
    AnswerNo = 7,     // IDNO: choose another folder
    AnswerCancel = 2  // IDCANCEL, and everything else: end
};

// Browse modes.
enum BrowseMode
{
    BrowseTarget = 0,  // a file or folder to process
    BrowseOutput = 1   // the folder the results go to
};

// What the setup needs of the front end besides the message hook.
struct SetupUser
{
    // Asks the overwrite question (its text is OverwriteQuestionText) and
    // answers one of OverwriteAnswer.
    int (*AskOverwrite)(const std::u16string& Question);
    // Lets the user choose a path in the given mode (its title is
    // BrowseTitle(Mode)); answers 1 with *Path set, 0 when the user cancelled.
    int (*BrowseForPath)(std::u16string* Path, int Mode);
};

extern const char16_t OverwriteQuestionText[];

// The title shown when a path is asked for in the given mode.
const char16_t* BrowseTitle(int Mode);

// The path the Windows command line names: when it begins with a double
// quote, the first and the last character are dropped.
std::u16string TakeCommandLinePath(const std::u16string& CommandLine);

// Runs the setup and fills the setup fields of the job. CommandLinePath is the
// target named on the command line, or null when there is none (the user is
// then asked). Answers 1 when the job is to run, 0 when the program ends.
int RunSetup(const std::u16string* CommandLinePath, const SetupUser* User);

// Copies SourcePath into *Output, then cuts it at its last separator, searched
// from the end down to index 1; answers 1 when cut. A path whose only
// separator is its first character (a folder in the root of a POSIX file
// system) gives that root.
int GetParentDir(const std::u16string& SourcePath, std::u16string* Output);

// Fills *Output with the last component of the job's SourceBaseDir; answers 1
// when a separator was found, else copies the whole of it and answers 0.
int GetLastComponent(std::u16string* Output);

// The summary at the end of a run.
std::u16string SummaryText(int Cancelled, int32_t RewrittenCount, int32_t Mp3Count, int32_t FileCount);

// Value in decimal digits, a minus sign before a negative one.
std::u16string DecimalText(int32_t Value);
