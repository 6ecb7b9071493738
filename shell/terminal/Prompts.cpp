#include "shell/terminal/Prompts.h"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/Platform.h"
#include "shell/terminal/Signals.h"
#include "shell/terminal/TargetLock.h"
#include "shell/terminal/TerminalHooks.h"
#include "shell/terminal/TerminalText.h"
#include "walk/JobState.h"

static const char AnswerPrompt[] = "[はい(y) / いいえ(n) / キャンセル(c)] ";
static const char16_t AskAgainText[] = u"はい(y)、いいえ(n)、キャンセル(c) のどれかで答えてください";

struct SetupAnswers
{
    const TerminalOptions* Options;
    int OutputGiven;           // --output's folder was handed out once in this setup
    SetupEnd End;
    std::u16string TypedPath;  // the target as typed, made into the path it names
};
static SetupAnswers Answers = {nullptr, 0, {0}, std::u16string()};

// Bytes read from standard input and not yet taken as a line.
static std::string PendingInput;

// The end of the input or a cancel at a prompt: on a terminal the prompt's
// line is ended, as typing a line would have ended it.
static int EndOfAnswers()
{
    if (isatty(STDIN_FILENO)) WriteToError("\n");
    return 0;
}

int ReadAnswerLine(std::u16string* Line)
{
    for (;;)
    {
        size_t End = PendingInput.find('\n');
        if (End != std::string::npos)
        {
            std::string Text = PendingInput.substr(0, End);
            PendingInput.erase(0, End + 1);
            if (!Text.empty() && Text.back() == '\r') Text.pop_back();
            *Line = Utf8ToPath(Text);
            return 1;
        }
        if (CancelSignal()) return EndOfAnswers();
        char Buffer[4096];
        ssize_t Got = read(STDIN_FILENO, Buffer, sizeof Buffer);
        if (Got < 0 && errno == EINTR) continue;  // a cancel is seen at the top
        if (Got <= 0)
        {
            if (PendingInput.empty()) return EndOfAnswers();
            *Line = Utf8ToPath(PendingInput);  // a last line without its line feed
            PendingInput.clear();
            return 1;
        }
        PendingInput.append(Buffer, (size_t)Got);
    }
}

static int IsBlank(char16_t Unit) { return Unit == u' ' || Unit == u'\t' || Unit == u'\r' || Unit == u'\n'; }

static std::u16string TrimBlanks(const std::u16string& Text)
{
    size_t First = 0, Last = Text.size();
    while (First < Last && IsBlank(Text[First])) First++;
    while (Last > First && IsBlank(Text[Last - 1])) Last--;
    return Text.substr(First, Last - First);
}

// The home folder of the user named, or of this user for an empty name;
// empty when there is none.
static std::u16string HomeFolder(const std::u16string& User)
{
    if (User.empty())
    {
        const char* Home = getenv("HOME");
        if (Home && *Home) return Utf8ToPath(Home);
    }
    struct passwd* Entry = User.empty() ? getpwuid(getuid()) : getpwnam(PathToUtf8(User).c_str());
    return Entry && Entry->pw_dir ? Utf8ToPath(Entry->pw_dir) : std::u16string();
}

// A leading ~ or ~user, up to the first separator, is the home folder.
static std::u16string ExpandTilde(const std::u16string& Path)
{
    if (Path.empty() || Path[0] != u'~') return Path;
    size_t End = Path.find(u'/');
    if (End == std::u16string::npos) End = Path.size();
    std::u16string Home = HomeFolder(Path.substr(1, End - 1));
    return Home.empty() ? Path : Home + Path.substr(End);
}

// Reads Text as a shell reads one word: 'single quotes' keep all within
// them, "double quotes" all but a backslash before $, `, " and \, and
// outside quotes a backslash keeps the character after it. Answers 0 when
// the text is no one word so (an open quote, a blank outside quotes).
static int ShellWord(const std::u16string& Text, std::u16string* Word)
{
    Word->clear();
    for (size_t At = 0; At < Text.size(); At++)
    {
        char16_t Unit = Text[At];
        if (Unit == u'\'')
        {
            size_t End = Text.find(u'\'', At + 1);
            if (End == std::u16string::npos) return 0;
            Word->append(Text, At + 1, End - At - 1);
            At = End;
        }
        else if (Unit == u'"')
        {
            for (At++; At < Text.size() && Text[At] != u'"'; At++)
            {
                char16_t Next = At + 1 < Text.size() ? Text[At + 1] : 0;
                if (Text[At] == u'\\' && (Next == u'$' || Next == u'`' || Next == u'"' || Next == u'\\')) At++;
                *Word += Text[At];
            }
            if (At == Text.size()) return 0;
        }
        else if (Unit == u'\\')
        {
            if (++At == Text.size()) return 0;
            *Word += Text[At];
        }
        else if (IsBlank(Unit))
            return 0;
        else
            *Word += Unit;
    }
    return 1;
}

static int HexValue(char16_t Unit)
{
    if (Unit >= u'0' && Unit <= u'9') return Unit - u'0';
    if (Unit >= u'a' && Unit <= u'f') return Unit - u'a' + 10;
    if (Unit >= u'A' && Unit <= u'F') return Unit - u'A' + 10;
    return -1;
}

// The path of a file URI ("file:///Music/My%20Album", "file://localhost/...")
// with its percent escapes undone, as bytes of the name; answers 0 for text
// that is no such URI.
static int FileUriPath(const std::u16string& Text, std::u16string* Path)
{
    static const char16_t Scheme[] = u"file://";
    if (Text.compare(0, 7, Scheme) != 0) return 0;
    size_t Start = Text.find(u'/', 7);
    if (Start == std::u16string::npos) return 0;
    std::u16string Host = Text.substr(7, Start - 7);
    if (!Host.empty() && Host != u"localhost") return 0;
    std::string Bytes;
    for (size_t At = Start; At < Text.size(); At++)
    {
        int High = At + 2 < Text.size() ? HexValue(Text[At + 1]) : -1;
        int Low = At + 2 < Text.size() ? HexValue(Text[At + 2]) : -1;
        if (Text[At] == u'%' && High >= 0 && Low >= 0)
        {
            Bytes += (char)(High * 16 + Low);
            At += 2;
        }
        else
            Bytes += PathToUtf8(Text.substr(At, 1));
    }
    *Path = Utf8ToPath(Bytes);
    return 1;
}

std::u16string CleanTypedPath(const std::u16string& Line)
{
    std::u16string Path = TrimBlanks(Line);
    std::u16string Word;
    if (FileUriPath(Path, &Word)) return Word;
    // A path that names something as typed is taken as it is; else as the
    // shell would read it, a leading ~ or ~user unquoted being the home folder.
    if (GetPathAttributes(ExpandTilde(Path)) != NO_PATH_ATTRIBUTES) return ExpandTilde(Path);
    if (!ShellWord(Path, &Word)) return ExpandTilde(Path);
    int Quoted = !Path.empty() && (Path[0] == u'\'' || Path[0] == u'"' || Path[0] == u'\\');
    return Quoted ? Word : ExpandTilde(Word);
}

// Answers the OverwriteAnswer of a typed answer, 0 when it is none: y, yes,
// はい; n, no, いいえ; c, cancel, キャンセル; in any letter case, full-width
// letters as well.
static int AnswerOf(const std::u16string& Typed)
{
    std::u16string Text = TrimBlanks(Typed);
    for (char16_t& Unit : Text)
    {
        if (Unit >= 0xFF01 && Unit <= 0xFF5E) Unit = (char16_t)(Unit - 0xFF01 + 0x21);  // full-width ASCII
        if (Unit >= u'A' && Unit <= u'Z') Unit = (char16_t)(Unit - u'A' + u'a');
    }
    if (Text == u"y" || Text == u"yes" || Text == u"はい") return AnswerYes;
    if (Text == u"n" || Text == u"no" || Text == u"いいえ") return AnswerNo;
    if (Text == u"c" || Text == u"cancel" || Text == u"キャンセル") return AnswerCancel;
    return 0;
}

void ShowTargetHeld(const std::u16string& Target, long Holder)
{
    std::u16string Process = Holder > 0 ? Utf8ToPath(std::to_string(Holder)) : u"不明";
    ShowUserMessage(u"別の Plumora (プロセス " + Process + u") が " + Target + u" を処理中です", MESSAGE_WARNING);
}

// The question comes once the target is known: a target that another run
// holds is refused there, before anything is asked. A dry run writes
// nothing and runs beside any other; without --in-place or --output it
// judges the files as in place, and asks nothing.
static int AskOverwrite(const std::u16string& Question)
{
    long Holder = 0;
    if (!Answers.Options->DryRun && FindTargetLockHolder(Job.SourcePath, &Holder))
    {
        ShowTargetHeld(Job.SourcePath, Holder);
        return AnswerCancel;
    }
    if (Answers.Options->Overwrite) return Answers.Options->Overwrite;
    if (Answers.Options->DryRun) return AnswerYes;
    ShowUserMessage(Question, MESSAGE_QUESTION);
    for (;;)
    {
        WriteToError(AnswerPrompt);
        std::u16string Line;
        if (!ReadAnswerLine(&Line))
        {
            Answers.End.Cancelled = 1;
            return AnswerCancel;
        }
        int Answer = AnswerOf(Line);
        if (Answer == AnswerCancel) Answers.End.Cancelled = 1;
        if (Answer) return Answer;
        ShowUserMessage(AskAgainText, MESSAGE_PLAIN);
    }
}

static int BrowseForPath(std::u16string* Path, int Mode)
{
    Path->clear();
    if (Mode == BrowseOutput && Answers.Options->Overwrite == AnswerNo)
    {
        // The folder of --output is the one choice; once refused, the setup ends.
        if (Answers.OutputGiven) return 0;
        Answers.OutputGiven = 1;
        *Path = Answers.Options->OutputPath;
        return 1;
    }
    WriteToError("Plumora: " + PathToUtf8(BrowseTitle(Mode)) + "\n> ");
    std::u16string Line;
    std::u16string Typed = ReadAnswerLine(&Line) ? CleanTypedPath(Line) : std::u16string();
    if (Mode == BrowseTarget) Answers.TypedPath = Typed;
    if (Typed.empty())
    {
        Answers.End.Cancelled = 1;
        return 0;
    }
    // Like a picker, answer the full path of what was typed, so that "." is
    // the current folder and not a root.
    if (!MakeFullPath(Typed, Path)) *Path = Typed;
    return 1;
}

static const SetupUser TerminalUser = {AskOverwrite, BrowseForPath};

void StartSetupAnswers(const TerminalOptions* Options)
{
    Answers.Options = Options;
    Answers.OutputGiven = 0;
    Answers.End = SetupEnd{0};
    Answers.TypedPath.clear();
}

const std::u16string& LastTypedPath() { return Answers.TypedPath; }

const SetupUser* TerminalSetupUser() { return &TerminalUser; }

SetupEnd LastSetupEnd() { return Answers.End; }
