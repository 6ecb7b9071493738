/*
 * Turns the argument vector into a TerminalOptions and words the help, the version and the usage
 * errors. ReadCommandLine goes through the arguments once, handing long options to TakeLongOption
 * and grouped letters to TakeLetter; both write straight into the options and answer a
 * CommandLineRequest, with a message in *Error when it is a usage error. The clash of --in-place
 * and --output is caught as they are taken, because they share one field; clashes between
 * independent flags wait until the loop is over. Error texts go through Say, which picks the
 * language from the environment at each call.
 */
#include "shell/terminal/Options.h"

#include <cstdlib>
#include <cstring>

#include "platform/Platform.h"
#include "shell/Setup.h"
#include "PlumoraVersion.h"

// Nothing derives this text from the parser: a new or changed option has to be carried by hand
// into both help texts, and the exit statuses have to agree with ExitStatus in the terminal front
// end.
static const char EnglishHelp[] =
    "usage: plumora [OPTION]... [PATH]...\n"
    "\n"
    "Slims the tags of every MP3 file under each PATH (a file or a folder): one\n"
    "small ID3v2 tag with the eleven frames players show (title, album, artist,\n"
    "year, genre, track, part of a set, band, composer, the first picture, a\n"
    "comment) and one ID3v1 block at the end. The rest of the tags is dropped:\n"
    "lyrics, user text frames (ReplayGain among them), sort names, ratings, every\n"
    "picture but the first. Files with an ID3v2.4 tag or no tag are left alone.\n"
    "Without PATH, a path is asked for; without --in-place, --output or\n"
    "--dry-run, whether to overwrite the files is asked.\n"
    "\n"
    "      --in-place       overwrite each file where it is\n"
    "      --output=DIR     write the results under DIR, mirroring the tree\n"
    "                       (DIR/<name of PATH>/...); the sources stay as they are\n"
    "      --copy-others    with --output: copy every file that is not rewritten\n"
    "                       (other MP3 files, pictures, playlists) as it is, its\n"
    "                       times too, so that DIR holds a whole copy; without it\n"
    "                       such files are left out, and the line under the\n"
    "                       summary counts them\n"
    "  -n, --dry-run        read and judge every file (in place, unless --output\n"
    "                       is given) and write nothing at all; print a line per\n"
    "                       MP3 file and the summary that the real run would print\n"
    "  -v, --verbose        print a line per MP3 file during the run\n"
    "  -q, --quiet          print only the summary line and errors\n"
    "      --keep-times     keep the modification and access times of the files\n"
    "                       written (else they are the time of the run)\n"
    "      --v24            slim ID3v2.4 tags too\n"
    "      --codepage=NAME  code page of the ID3v1 text, an iconv name\n"
    "                       (default CP932)\n"
    "  -h, --help           show this text\n"
    "  -V, --version        show the version\n"
    "      --               end of the options: every argument after it is a PATH\n"
    "\n"
    "In place, a file whose result would be the file itself is not written.\n"
    "Ctrl-C, SIGTERM and SIGHUP cancel: the file in hand is finished, then the\n"
    "cancelled summary is printed. A run on a target that another run of the\n"
    "same user holds ends at once and names that process (the lock files are\n"
    "in /run/plumora for root, in /run/lock/plumora-UID for other users).\n"
    "\n"
    "Exit status:\n"
    "  0      the run went to its end\n"
    "  1      nothing was done: the setup of every PATH refused (target missing,\n"
    "         a root, the output folder refused, another run holds the target)\n"
    "         or was cancelled\n"
    "  2      wrong usage\n"
    "  3      one or more files failed (a write or memory failure)\n"
    "  4      some PATHs were done, the setup of others refused or was cancelled\n"
    "  128+N  cancelled by signal N (130 for Ctrl-C), after the cancelled summary\n"
    "\n"
    "See plumora(1).\n";

// Same options and statuses in the same order as EnglishHelp. Japanese characters take two columns
// on a terminal, so these lines hold fewer characters for the same width.
static const char JapaneseHelp[] =
    "使い方: plumora [オプション]... [パス]...\n"
    "\n"
    "各パス (ファイルまたはフォルダ) の下のすべての MP3 ファイルのタグを小さく\n"
    "します。ID3v2 タグにはプレーヤーが表示する 11 種類のフレーム (タイトル、\n"
    "アルバム、アーティスト、年、ジャンル、トラック番号、ディスク番号、バンド、\n"
    "作曲者、最初の画像、コメント) だけを残し、ファイルの最後に ID3v1 ブロックを\n"
    "1 つ置きます。それ以外は削除します: 歌詞、ユーザー定義テキスト (ReplayGain\n"
    "を含む)、ソート用の読み、レーティング、最初の 1 枚以外の画像。ID3v2.4 の\n"
    "タグを持つファイルとタグのないファイルはそのままです。パスがなければ入力を\n"
    "求め、--in-place も --output も --dry-run もなければ上書きするかどうかを\n"
    "尋ねます。\n"
    "\n"
    "      --in-place       ファイルをその場で上書きする\n"
    "      --output=DIR     結果を DIR の下にツリーのまま書く\n"
    "                       (DIR/<パスの名前>/...)。元のファイルはそのまま\n"
    "      --copy-others    --output と共に: 書き換えないファイル (他の MP3、\n"
    "                       画像、プレイリスト) も日時ごとそのままコピーし、DIR\n"
    "                       を完全な複製にする。指定しなければそれらは出力\n"
    "                       されず、集計の下の行に数が出る\n"
    "  -n, --dry-run        すべてのファイルを読んで判定し (--output がなければ\n"
    "                       その場で上書きするものとして)、何も書かない。MP3\n"
    "                       ファイルごとに 1 行と、実際の実行と同じ集計を表示する\n"
    "  -v, --verbose        実行中に MP3 ファイルごとに 1 行を表示する\n"
    "  -q, --quiet          集計の行とエラーだけを表示する\n"
    "      --keep-times     書いたファイルの更新日時とアクセス日時を元のままにする\n"
    "                       (指定しなければ実行した時刻になる)\n"
    "      --v24            ID3v2.4 のタグも小さくする\n"
    "      --codepage=NAME  ID3v1 の文字のコードページ (iconv の名前、既定は\n"
    "                       CP932)\n"
    "  -h, --help           この説明を表示する\n"
    "  -V, --version        バージョンを表示する\n"
    "      --               オプションの終わり: これより後の引数はすべてパス\n"
    "\n"
    "その場で上書きするとき、結果が元のファイルと同じになるファイルは書きません。\n"
    "Ctrl-C、SIGTERM、SIGHUP で中止します: 処理中のファイルを仕上げてから中止の\n"
    "集計を表示します。同じユーザーの別の実行が処理中の対象には、そのプロセスを\n"
    "示してすぐに終わります (ロックファイルは root なら /run/plumora、ほかの\n"
    "ユーザーなら /run/lock/plumora-UID にあります)。\n"
    "\n"
    "終了ステータス:\n"
    "  0      最後まで実行した\n"
    "  1      何もしなかった: すべてのパスが設定で拒否された (対象がない、ルート、\n"
    "         出力先が使えない、別の実行が対象を処理中) か、キャンセルされた\n"
    "  2      使い方の誤り\n"
    "  3      1 つ以上のファイルで失敗した (書き込みの失敗またはメモリ不足)\n"
    "  4      一部のパスは実行し、ほかのパスは設定で拒否されたかキャンセルされた\n"
    "  128+N  シグナル N で中止した (Ctrl-C は 130)。中止の集計の後\n"
    "\n"
    "詳しくは plumora(1) を見てください (日本語版: man -L ja plumora)。\n";

// Answers 1 when the locale that messages follow is Japanese: the first of
// LC_ALL, LC_MESSAGES and LANG that is set decides.
static int IsJapaneseLocale()
{
    // The order is the precedence: LC_ALL=C with LANG=ja_JP.UTF-8 gives English, since the loop
    // stops at LC_ALL.
    static const char* const Variables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* Variable : Variables)
    {
        const char* Value = getenv(Variable);
        // An empty variable counts as unset and the next one is asked. Only the first two letters
        // are compared, so "ja" and "ja_JP.UTF-8" both match.
        if (Value && *Value) return std::strncmp(Value, "ja", 2) == 0;
    }
    return 0;
}

const char* HelpText() { return IsJapaneseLocale() ? JapaneseHelp : EnglishHelp; }

// The usage errors in the language of the help: English and Japanese, with
// %s for the option or the value named.
struct UsageWords
{
    const char* English;
    const char* Japanese;
};
static const UsageWords UnknownOption = {"unknown option '%s'", "不明なオプション '%s' です"};
static const UsageWords NeedsFolder = {"option '--output' needs a folder", "オプション '--output' にはフォルダが必要です"};
static const UsageWords InPlaceAndOutput = {"--in-place and --output cannot be given together",
                                            "--in-place と --output は同時に指定できません"};
static const UsageWords OutputTwice = {"option '--output' is given twice", "オプション '--output' が 2 回指定されています"};
static const UsageWords NeedsCodePage = {"option '--codepage' needs the name of a code page",
                                         "オプション '--codepage' にはコードページの名前が必要です"};
static const UsageWords TakesNoValue = {"option '%s' takes no value", "オプション '%s' は値を取りません"};
static const UsageWords QuietAndVerbose = {"--quiet and --verbose cannot be given together",
                                           "--quiet と --verbose は同時に指定できません"};
static const UsageWords CopyOthersInPlace = {"--copy-others needs --output: it cannot be given with --in-place",
                                             "--copy-others は --output と共に使います: --in-place とは指定できません"};
static const UsageWords UnknownCodePage = {"unknown code page: %s", "不明なコードページです: %s"};
// Carries its own line end, unlike the error texts above, which get theirs from the caller.
static const UsageWords UsageHint = {"Try 'plumora --help' for more information.\n",
                                     "詳しくは 'plumora --help' を実行してください。\n"};

// The words in the language of the help, with Named in place of the %s.
static std::string Say(const UsageWords& Words, const std::string& Named = std::string())
{
    // A copy, so that filling in the name leaves the shared table text as it is.
    std::string Text = IsJapaneseLocale() ? Words.Japanese : Words.English;
    size_t At = Text.find("%s");
    // Plain replacement, not printf formatting: a percent sign in what the user typed stays
    // literal. Only the first %s is filled, and a text without one ignores Named.
    if (At != std::string::npos) Text.replace(At, 2, Named);
    return Text;
}

std::string UsageHintText() { return Say(UsageHint); }

// Worded here but used by the caller: whether a code page name is known shows only when
// SelectAnsiCodePage tries it, after the command line has been read.
std::string UnknownCodePageText(const std::string& Name) { return Say(UnknownCodePage, Name); }

std::string VersionText() { return std::string("plumora ") + PLUMORA_VERSION_TEXT + "\n"; }

// The options without a value, by their long name and their letter (0: none).
struct FlagOption
{
    // Without the leading dashes, as TakeLongOption cuts them off before comparing.
    const char* Name;
    char Letter;
    // A pointer to member: it names which int of TerminalOptions the flag sets to 1, so one loop
    // can serve all the rows.
    int TerminalOptions::*Field;
};
// Read by both TakeLetter and TakeLongOption, so a plain flag needs just one row here. --in-place,
// --help and --version are handled apart, as they do more than set a field to 1.
static const FlagOption FlagOptions[] = {
    {"dry-run", 'n', &TerminalOptions::DryRun},       {"verbose", 'v', &TerminalOptions::Verbose},
    {"quiet", 'q', &TerminalOptions::Quiet},          {"keep-times", 0, &TerminalOptions::KeepTimes},
    {"copy-others", 0, &TerminalOptions::CopyOthers}, {"v24", 0, &TerminalOptions::AcceptId3v24},
};

// Takes one letter of a group of short options; answers a CommandLineRequest.
static int TakeLetter(char Letter, TerminalOptions* Options, std::string* Error)
{
    // Help and version end the group, because the caller's letter loop goes on only while the
    // answer is RequestRun: in "-hx" the x is never looked at.
    if (Letter == 'h') return RequestHelp;
    if (Letter == 'V') return RequestVersion;
    // Rows with letter 0 are passed over and can be reached only by their long name.
    for (const FlagOption& Flag : FlagOptions)
        if (Flag.Letter && Flag.Letter == Letter)
        {
            Options->*Flag.Field = 1;
            return RequestRun;
        }
    *Error = Say(UnknownOption, std::string("-") + Letter);
    // The message names the one letter and not the group: "-nx" is reported as '-x'.
    return RequestUsageError;
}

// Takes --output's folder.
static int TakeOutput(const std::string& Folder, TerminalOptions* Options, std::string* Error)
{
    // Reached by "--output=", by an empty next argument, and by --output as the last argument,
    // where no value was found.
    if (Folder.empty())
    {
        *Error = Say(NeedsFolder);
        return RequestUsageError;
    }
    // Overwrite doubles as the record of an earlier choice: 0 means none yet, AnswerYes means
    // --in-place, AnswerNo an earlier --output. A second --output is refused even when it names
    // the same folder.
    if (Options->Overwrite != 0)
    {
        *Error = Say(Options->Overwrite == AnswerYes ? InPlaceAndOutput : OutputTwice);
        return RequestUsageError;
    }
    // Stored as the answer the overwrite question would have got: No means that the results go to
    // another folder.
    Options->Overwrite = AnswerNo;
    Options->OutputPath = Utf8ToPath(Folder);
    return RequestRun;
}

// Takes one long option, "--name" or "--name=value"; a value may also be the
// next argument (*Next, moved past it). Answers a CommandLineRequest.
static int TakeLongOption(const std::string& Argument, int ArgumentCount, char** Arguments, int* Next,
                          TerminalOptions* Options, std::string* Error)
{
    // The first equals sign ends the name, so the value may hold more of them: "--output=a=b"
    // names the folder "a=b".
    size_t Equals = Argument.find('=');
    // Skips the two dashes. In "--output=DIR" the sign is at index 8, so 8 - 2 = 6 characters are
    // taken from index 2.
    std::string Name = Argument.substr(2, Equals == std::string::npos ? std::string::npos : Equals - 2);
    // Kept apart from the value itself, so that "--quiet=" still counts as having a value and is
    // refused below.
    int HasValue = Equals != std::string::npos;
    std::string Value = HasValue ? Argument.substr(Equals + 1) : std::string();
    if (Name == "output" || Name == "codepage")
    {
        // The next argument is taken whatever it looks like, even with a leading dash. Moving
        // *Next past it keeps ReadCommandLine from reading it again as a PATH.
        if (!HasValue && *Next < ArgumentCount)
        {
            Value = Arguments[(*Next)++];
            HasValue = 1;
        }
        if (Name == "output") return TakeOutput(Value, Options, Error);
        if (Value.empty())
        {
            *Error = Say(NeedsCodePage);
            return RequestUsageError;
        }
        // A repeated --codepage replaces the earlier one, unlike --output, which may be given
        // once.
        Options->CodePage = Value;
        return RequestRun;
    }
    // Stays -1 until a name matches, which is how an unknown option is told below.
    int Request = -1;
    if (Name == "help") Request = RequestHelp;
    if (Name == "version") Request = RequestVersion;
    if (Name == "in-place")
    {
        // Together with the check in TakeOutput this catches the pair in either order. Repeating
        // --in-place is accepted.
        if (Options->Overwrite == AnswerNo)
        {
            *Error = Say(InPlaceAndOutput);
            return RequestUsageError;
        }
        Options->Overwrite = AnswerYes;
        Request = RequestRun;
    }
    // Names must match in full: an abbreviation such as "--verb" is an unknown option.
    for (const FlagOption& Flag : FlagOptions)
        if (Name == Flag.Name)
        {
            Options->*Flag.Field = 1;
            Request = RequestRun;
        }
    // Comes before the value check, so "--foo=1" is reported as the unknown option '--foo' and not
    // as one that takes no value.
    if (Request < 0)
    {
        *Error = Say(UnknownOption, Argument.substr(0, Equals));
        return RequestUsageError;
    }
    // The field may already be set by now; that has no effect, since the usage error ends the
    // reading.
    if (HasValue)
    {
        *Error = Say(TakesNoValue, "--" + Name);
        return RequestUsageError;
    }
    return Request;
}

// Starts *Options afresh, so earlier contents are lost. *Error is written only when the answer is
// RequestUsageError. Reading starts at index 1, after the program's own name.
int ReadCommandLine(int ArgumentCount, char** Arguments, TerminalOptions* Options, std::string* Error)
{
    *Options = TerminalOptions();
    Options->CodePage = "CP932";
    int OptionsEnded = 0;
    int Request = RequestRun;
    // No step in the loop head: the body moves Next past each argument, and TakeLongOption moves
    // it once more when it takes a separate value.
    for (int Next = 1; Next < ArgumentCount;)
    {
        std::string Argument = Arguments[Next++];
        int Taken = RequestRun;
        // A lone "-" and an empty argument are PATHs, as is everything after "--". PATHs and
        // options may be mixed in any order.
        if (OptionsEnded || Argument.size() < 2 || Argument[0] != '-')
            Options->Paths.push_back(Argument);
        else if (Argument == "--")
            OptionsEnded = 1;
        else if (Argument[1] == '-')
            Taken = TakeLongOption(Argument, ArgumentCount, Arguments, &Next, Options, Error);
        else
            for (size_t At = 1; At < Argument.size() && Taken == RequestRun; At++)
                Taken = TakeLetter(Argument[At], Options, Error);
        // A usage error wins over an earlier --help, because reading goes on after a help request:
        // "--help --foo" answers the error.
        if (Taken == RequestUsageError) return RequestUsageError;
        if (Request == RequestRun) Request = Taken;  // the first of --help and --version wins
    }
    // Help and version are answered before the combinations are checked, so "-q -v --help" still
    // shows the help.
    if (Request != RequestRun) return Request;
    // Checked once at the end, since the two flags set separate fields and may come in either
    // order.
    if (Options->Quiet && Options->Verbose)
    {
        *Error = Say(QuietAndVerbose);
        return RequestUsageError;
    }
    // Passes while Overwrite is still 0: the user may yet choose an output folder when asked
    // whether to overwrite.
    if (Options->CopyOthers && Options->Overwrite == AnswerYes)
    {
        *Error = Say(CopyOthersInPlace);
        return RequestUsageError;
    }
    return RequestRun;
}
