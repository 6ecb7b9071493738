// The command line of the terminal program:
//
//   plumora [OPTION]... [PATH]...
//
// and the texts of --help (English, or Japanese in a Japanese locale) and
// --version.
#pragma once

#include <string>
#include <vector>

struct TerminalOptions
{
    int Overwrite;                   // 0: ask; else the OverwriteAnswer that --in-place or --output gives
    std::u16string OutputPath;       // with --output
    std::string CodePage;            // an iconv name
    int DryRun;                      // -n, --dry-run
    int Verbose;                     // -v, --verbose
    int Quiet;                       // -q, --quiet
    int KeepTimes;                   // --keep-times
    int CopyOthers;                  // --copy-others
    int AcceptId3v24;                // --v24
    std::vector<std::string> Paths;  // the targets in the order given; none: asked for
};

// What the command line asks for.
enum CommandLineRequest
{
    RequestRun = 0,
    RequestHelp = 1,
    RequestVersion = 2,
    RequestUsageError = 3  // *Error says what is wrong
};

// Reads the arguments into *Options. Answers a CommandLineRequest.
int ReadCommandLine(int ArgumentCount, char** Arguments, TerminalOptions* Options, std::string* Error);

// The text of --help, in the language of the locale.
const char* HelpText();

// "Try 'plumora --help' for more information." with its line feed, in the
// language of the help, as the usage errors are.
std::string UsageHintText();

// The usage error of a code page that iconv does not know.
std::string UnknownCodePageText(const std::string& Name);

// "plumora X.Y.Z" and a line feed.
std::string VersionText();
