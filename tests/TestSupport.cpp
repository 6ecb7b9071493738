/*
 * Gives the tests temporary folders, file access, byte builders for MP3, ID3 and APE data, and
 * ways to run the slimmer without a full job. The builders return Bytes that Cat joins into one
 * file, which can go to SlimBytes, entirely in memory, or to disk and through ProcessFileAtOnce or
 * RewriteAsAWalkDoes. Messages and progress texts are appended to the global Hooks instead of
 * being shown. Hooks, Job and Faults are shared by the whole process, so EngineTest::SetUp resets
 * them before each test of that fixture.
 */
#include "TestSupport.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/FaultPlan.h"
#include "platform/Platform.h"
#include "platform/ResultCopy.h"
#include "platform/TempName.h"
#include "slimmer/ProcessFile.h"
#include "walk/JobState.h"
#include "walk/Outcomes.h"
#include "walk/OutputFolders.h"
#include "walk/WalkPath.h"

namespace fs = std::filesystem;

HookRecord Hooks;

void ClearHookRecord() { Hooks = HookRecord(); }

// Text and flags go into two parallel lists: the flags of Messages[i] are MessageFlags[i], so both
// must grow together.
void ShowUserMessage(const std::u16string& Text, uint32_t Flags)
{
    Hooks.Messages.push_back(Text);
    Hooks.MessageFlags.push_back(Flags);
}

void SetProgressText(const std::u16string& Text) { Hooks.ProgressTexts.push_back(Text); }

// Windows takes the UTF-16 units over one by one, without a conversion that could alter them;
// elsewhere the path goes through UTF-8.
static fs::path AsFsPath(const std::u16string& Path)
{
#ifdef _WIN32
    return fs::path(std::wstring(Path.begin(), Path.end()));
#else
    return fs::path(PathToUtf8(Path));
#endif
}

static std::u16string FromFsPath(const fs::path& Path)
{
#ifdef _WIN32
    std::wstring W = Path.wstring();
    return std::u16string(W.begin(), W.end());
#else
    return Utf8ToPath(Path.string());
#endif
}

TempFolder::TempFolder()
{
    std::random_device Seed;
    std::mt19937 Random(Seed());
    fs::path Base = fs::temp_directory_path();
    for (;;)
    {
        fs::path Candidate = Base / ("plumora-test-" + std::to_string(Random()));
        std::error_code Error;
        // create_directory answers false for a name that already exists, so the loop draws another
        // number and the folder is always one this object made itself.
        if (fs::create_directory(Candidate, Error))
        {
            // The canonical form has links in the temporary path resolved, so a path built from it
            // does not run through a link by accident.
            Path = FromFsPath(fs::canonical(Candidate));
            return;
        }
    }
}

TempFolder::~TempFolder()
{
    std::error_code Error;
    // Read-only entries left by a test must not keep the folder alive.
    for (auto It = fs::recursive_directory_iterator(AsFsPath(Path), Error); !Error && It != fs::recursive_directory_iterator(); It.increment(Error))
        fs::permissions(It->path(), fs::perms::owner_all, fs::perm_options::add, Error);
    fs::remove_all(AsFsPath(Path), Error);
}

// Tests write Relative with '/' on each platform: "a/b.mp3" becomes "a\b.mp3" below the folder on
// Windows. Nothing else is normalized.
std::u16string TempFolder::Join(const std::u16string& Relative) const
{
    std::u16string Result = Path;
    Result += PathSeparator;
    for (char16_t C : Relative) Result += (C == u'/') ? PathSeparator : C;
    return Result;
}

std::u16string U16(const char* Utf8) { return Utf8ToPath(Utf8); }
std::string U8(const std::u16string& Text) { return PathToUtf8(Text); }

int WriteWholeFile(const std::u16string& Path, const Bytes& Content)
{
    std::ofstream Out(AsFsPath(Path), std::ios::binary | std::ios::trunc);
    if (!Out) return 0;
    Out.write(reinterpret_cast<const char*>(Content.data()), (std::streamsize)Content.size());
    return Out.good() ? 1 : 0;
}

// Replaces what Content held; when the file cannot be opened, answers 0 and leaves Content as it
// was.
int ReadFileBytes(const std::u16string& Path, Bytes* Content)
{
    std::ifstream In(AsFsPath(Path), std::ios::binary);
    if (!In) return 0;
    Content->assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    return 1;
}

int MakeFolders(const std::u16string& Path)
{
    std::error_code Error;
    fs::create_directories(AsFsPath(Path), Error);
    return Error ? 0 : 1;
}

// Answers bare names, not paths. They are sorted because directory iteration has no fixed order,
// so tests can compare whole lists. A folder that cannot be opened gives an empty list.
std::vector<std::u16string> ListFolder(const std::u16string& Path)
{
    std::vector<std::u16string> Names;
    std::error_code Error;
    for (auto& Entry : fs::directory_iterator(AsFsPath(Path), Error)) Names.push_back(FromFsPath(Entry.path().filename()));
    std::sort(Names.begin(), Names.end());
    return Names;
}

// Answers the path at which the file stands afterwards. Elsewhere than on Windows the name stays
// and all permissions are taken away; on Windows the file moves to the temporary name computed
// from its own volume serial number and file index, which a rename on the same volume keeps.
std::u16string MakeUnfinishedTemporary(const std::u16string& Path)
{
#ifndef _WIN32
    std::error_code Error;
    fs::permissions(AsFsPath(Path), fs::perms::none, Error);
    return Path;
#else
    HANDLE File = CreateFileW(reinterpret_cast<const wchar_t*>(Path.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION Information = {};
    if (File == INVALID_HANDLE_VALUE) return Path;
    GetFileInformationByHandle(File, &Information);
    // The handle was opened without delete sharing, so the rename below would fail while it is
    // open.
    CloseHandle(File);
    uint64_t Index = (uint64_t)Information.nFileIndexHigh << 32 | Information.nFileIndexLow;
    std::u16string Bound =
        MakeTemporaryPath(Path, BoundTemporaryNumber(Information.dwVolumeSerialNumber, Index, TemporaryNewFile, 0));
    MoveFileW(reinterpret_cast<const wchar_t*>(Path.c_str()), reinterpret_cast<const wchar_t*>(Bound.c_str()));
    return Bound;
#endif
}

#ifdef _WIN32
// Sets up the state of a write stopped halfway: a complete copy of Result under a temporary name
// beside CopyBeside, and Path with only its first three copy blocks overwritten. Old must be the
// file's present content, since size and hash are taken from it and not from the file. Result must
// hold at least 3 * CopyBlockLength bytes, because that many are read from it unchecked. Answers
// the copy's path, or an empty string when a step failed.
std::u16string LeaveStoppedWriteThrough(const std::u16string& Path, const std::u16string& CopyBeside, int Attempt,
                                        const Bytes& Old, const Bytes& Result)
{
    HANDLE File = CreateFileW(reinterpret_cast<const wchar_t*>(Path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (File == INVALID_HANDLE_VALUE) return u"";
    BY_HANDLE_FILE_INFORMATION Information;
    CopyHeader Header;
    WritePiece Piece = {Result.data(), (uint32_t)Result.size()};
    std::u16string CopyPath;
    if (GetFileInformationByHandle(File, &Information))
    {
        Header.Device = Information.dwVolumeSerialNumber;
        Header.Inode = (uint64_t)Information.nFileIndexHigh << 32 | Information.nFileIndexLow;
        Header.OldSize = Old.size();
        Header.OldModified = Header.OldChanged = 0;
        Header.ResultLength = Result.size();
        Header.KeptAccessed = Header.KeptModified = -1;
        // The header keeps the last path component as UTF-16 bytes, low byte first: U+3042 is
        // stored as 42 30. Without a backslash rfind gives npos, which plus 1 is 0, so the whole
        // string is taken.
        for (char16_t Unit : CopyBeside.substr(CopyBeside.rfind(u'\\') + 1))
        {
            Header.TargetName.push_back((char)(Unit & 0xFF));
            Header.TargetName.push_back((char)(Unit >> 8));
        }
        uint32_t Number = BoundTemporaryNumber(Header.Device, Header.Inode, TemporaryCopy, Attempt);
        CopyPath = MakeTemporaryPath(CopyBeside, Number);
    }
    DWORD Put = 0;
    // The order matters: the header is encoded after HashForCopy has been given it, and the target
    // is touched only once the copy is written. A failure stops the chain, so a failed copy leaves
    // the target's content unchanged.
    if (CopyPath.empty() || !HashForCopy({Old.data(), Old.size()}, &Piece, 1, &Header) ||
        !WriteWholeFile(CopyPath, Cat({EncodeCopyHeader(Header), Result})) ||
        !WriteFile(File, Result.data(), 3 * CopyBlockLength, &Put, nullptr) || Put != 3 * CopyBlockLength)
        CopyPath.clear();
    CloseHandle(File);
    return CopyPath;
}

// Answers 1 when the system reports a second hard link name for the file at Path. Both functions
// are looked up at run time, so a system that lacks them gives 0 instead of keeping the test
// program from starting.
int SystemListsBothNames(const std::u16string& Path)
{
    HMODULE Kernel = GetModuleHandleW(L"kernel32.dll");
    auto FindFirst = reinterpret_cast<decltype(&FindFirstFileNameW)>(
        reinterpret_cast<void*>(GetProcAddress(Kernel, "FindFirstFileNameW")));
    auto FindNext = reinterpret_cast<decltype(&FindNextFileNameW)>(
        reinterpret_cast<void*>(GetProcAddress(Kernel, "FindNextFileNameW")));
    if (!FindFirst || !FindNext) return 0;
    std::vector<wchar_t> Name(32768);
    DWORD Length = (DWORD)Name.size();
    HANDLE Search = FindFirst(reinterpret_cast<const wchar_t*>(Path.c_str()), 0, &Length, Name.data());
    if (Search == INVALID_HANDLE_VALUE) return 0;
    // Length is also an output: the first call left the length of the name there, which the next
    // call would take for the buffer's size.
    Length = (DWORD)Name.size();
    int Both = FindNext(Search, &Length, Name.data()) != 0;
    FindClose(Search);
    return Both;
}
#endif

// Changes the write bits of owner, group and others together. Clearing read-only therefore grants
// write to all three, whatever they had before.
void SetReadOnly(const std::u16string& Path, int ReadOnly)
{
    std::error_code Error;
    fs::perms Write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    fs::permissions(AsFsPath(Path), Write, ReadOnly ? fs::perm_options::remove : fs::perm_options::add, Error);
}

Bytes Text(const char* Ascii) { return Bytes(Ascii, Ascii + std::strlen(Ascii)); }

Bytes Cat(std::initializer_list<Bytes> Parts)
{
    Bytes Result;
    for (const Bytes& Part : Parts) Result.insert(Result.end(), Part.begin(), Part.end());
    return Result;
}

Bytes Repeat(uint8_t Value, size_t Count) { return Bytes(Count, Value); }

// Second is the header's second byte; masking its lowest bit gives FA and FB the same frame
// length. Frames follow each other from byte 0, and the last is cut off where Length ends: 1000
// bytes of MPEG-1 have headers at 0, 417 and 834. FindAudioStart needs the next header whole to
// confirm a frame, so at least 417 + 4 = 421 bytes here.
Bytes Audio(size_t Length, uint8_t Second)
{
    // Byte 2 = 0x90: bitrate index 9, sample-rate index 0, no padding. That is
    // 128 kbit/s at 44.1 kHz for MPEG-1 (417 bytes a frame), 80 kbit/s at
    // 22.05 kHz for MPEG-2 (261) and at 11.025 kHz for MPEG-2.5 (522).
    size_t FrameLength = (Second & 0xFE) == 0xFA ? 417 : (Second & 0xFE) == 0xF2 ? 261 : 522;
    const uint8_t Header[4] = {0xFF, Second, 0x90, 0x64};
    Bytes Result(Length);
    // The filler runs from 0x20 to 0x5C and so never contains 0xFF, which keeps a false frame
    // header from arising between the real ones.
    for (size_t At = 0; At < Length; At++)
        Result[At] = At % FrameLength < 4 ? Header[At % FrameLength] : (uint8_t)(0x20 + At % 61);
    return Result;
}

// A title of 30 bytes or more fills its field and leaves no closing zero; a longer one is cut. The
// fields between title and genre stay zero.
Bytes Id3v1Block(const char* Title)
{
    Bytes Block(128, 0);
    std::memcpy(Block.data(), "TAG", 3);
    std::memcpy(Block.data() + 3, Title, std::min<size_t>(30, std::strlen(Title)));
    Block[127] = 255;
    return Block;
}

// The size is stored with seven bits to a byte: 257 becomes 00 00 02 01. Bits from 28 upward are
// lost. By the ID3v2 standard Size leaves out these ten header bytes.
Bytes Id3v2Header(uint8_t Major, uint8_t Flags, uint32_t Size)
{
    return Bytes{'I', 'D', '3', Major, 0, Flags, (uint8_t)((Size >> 21) & 0x7F), (uint8_t)((Size >> 14) & 0x7F),
                 (uint8_t)((Size >> 7) & 0x7F), (uint8_t)(Size & 0x7F)};
}

// The length of Id picks the layout: three characters give the ID3v2.2 header of six bytes with a
// 24-bit size, otherwise the size has 32 bits and two zero flag bytes follow. The size is plain
// big-endian, as in ID3v2.3; ID3v2.4 uses seven bits to a byte, which agrees only for bodies under
// 128 bytes.
Bytes Frame(const char* Id, const Bytes& Body)
{
    Bytes Result(Id, Id + std::strlen(Id));
    uint32_t Size = (uint32_t)Body.size();
    if (Result.size() == 3)
    {
        Result.insert(Result.end(), {(uint8_t)(Size >> 16), (uint8_t)(Size >> 8), (uint8_t)Size});
    }
    else
    {
        Result.insert(Result.end(), {(uint8_t)(Size >> 24), (uint8_t)(Size >> 16), (uint8_t)(Size >> 8), (uint8_t)Size, 0, 0});
    }
    Result.insert(Result.end(), Body.begin(), Body.end());
    return Result;
}

// The size field counts items and footer but not the header, which is what StripTrailingTags
// expects. ApeTag(67, 1) is 131 bytes long and states 99: the scan goes back 99, finds the
// header's preamble there and goes back 32 more. It is also the length at which the header's "TAG"
// stands 128 bytes before the end, like an ID3v1 block. The items are mere filler.
Bytes ApeTag(uint32_t ItemsLength, int WithHeader)
{
    auto Part = [](uint32_t Size) {
        Bytes P = Text("APETAGEX");
        P.insert(P.end(), {0xD0, 0x07, 0, 0});
        P.insert(P.end(), {(uint8_t)Size, (uint8_t)(Size >> 8), (uint8_t)(Size >> 16), (uint8_t)(Size >> 24)});
        P.resize(32, 0);
        return P;
    };
    Bytes Items(ItemsLength, 0x61);
    Bytes Result = WithHeader ? Part(ItemsLength + 32) : Bytes();
    Result.insert(Result.end(), Items.begin(), Items.end());
    Bytes Footer = Part(ItemsLength + 32);
    Result.insert(Result.end(), Footer.begin(), Footer.end());
    return Result;
}

void EngineTest::SetUp()
{
    ResetJobState();
    ClearHookRecord();
    Faults = {0, 0, OpAllFaults, 0, 0};
}

void EngineTest::TearDown() { Faults = {0, 0, OpAllFaults, 0, 0}; }

// Replaces the global plan and starts its counters at zero. Scopes do not nest: the inner
// destructor puts back the resting plan, not the outer one. Fired and Calls must be read while the
// object lives, since its destructor clears them.
ScopedFaults::ScopedFaults(int FailAt, int OpMask, int Error) { Faults = {FailAt, 0, OpMask, 0, Error}; }
ScopedFaults::~ScopedFaults() { Faults = {0, 0, OpAllFaults, 0, 0}; }
int ScopedFaults::Fired() const { return Faults.Fired; }
int ScopedFaults::Calls() const { return Faults.Calls; }

// Success is read from the job's counter, so the queue must be finished before the comparison: a
// queued result is put in place only later. A file left alone gives 0.
int RewriteAsAWalkDoes(const std::u16string& Source, const std::u16string& OutputPath)
{
    int32_t Before = Job.RewrittenCount;
    WriteQueue Queue;
    StartWriteQueue(&Queue, 0, 0, 0);
    WalkFile(&Queue, Source, OutputPath);
    FinishQueuedFiles(&Queue);
    EndWriteQueue(&Queue);
    return Job.RewrittenCount != Before;
}

// Works on a copy with 128 zero bytes behind the file, the room PlaceId3v1Block needs when DataEnd
// is still at the file's end. Output is emptied in any case and filled only for SlimWrite.
int SlimBytes(const Bytes& File, int InPlace, Bytes* Output)
{
    FileImage Image = {};
    Image.BytesRead = (uint32_t)File.size();
    Image.DataCapacity = (uint32_t)Image.BytesRead + 128;
    Bytes Data(File);
    Data.resize(Image.DataCapacity, 0);
    Image.Data = Data.data();
    int Result = SlimImage(&Image, InPlace);
    Output->clear();
    if (Result == SlimWrite)
    {
        // Two are enough because this image is held whole; only one read in parts can need a
        // third.
        WritePiece Pieces[2];
        int PieceCount = GetResultPieces(&Image, Pieces);
        for (int I = 0; I < PieceCount; I++) Output->insert(Output->end(), Pieces[I].Data, Pieces[I].Data + Pieces[I].Length);
    }
    // Comes after the pieces are copied out, since the first may point into a tag buffer.
    ReleaseTagBuffers(&Image);
    return Result;
}

// The writer of ProcessFileAtOnce; its context is the KeepTimes option.
static int WriteResultAtOnce(void* Context, PlatformFile* Source, FileResult* Result,
                             const std::u16string& OutputPath, const WritePiece* Pieces, int PieceCount)
{
    int KeepTimes = *static_cast<const int*>(Context);
    if (!OutputPath.empty())
    {
        int Made;
        // The output's folder has to be reached first; if that fails, no file is written and the
        // outcome is that of a failed replace.
        int Written = ReachFolderOf(OutputPath, Result->FilePath, &Made) &&
                      WriteNewFile(OutputPath, Pieces, PieceCount, Source, KeepTimes);
        return OutcomeOfReplace(Written ? ReplaceDone : ReplaceFailed, Result);
    }
    PendingReplace Pending;
    // Runs the stages of a replace in one go, each only if the one before calls for it: a pending
    // replace is finished, and one still settling is settled with waiting. Begun holds the latest
    // answer, which decides the outcome.
    int Begun = BeginReplaceFileContents(Source, Result->FilePath, Pieces, PieceCount, KeepTimes, &Pending);
    if (Begun == ReplacePending) Begun = FinishReplaceFileContents(&Pending);
    Result->ResultLeftAt = Pending.ResultLeftAt;
    if (IsReplaceSettling(&Pending)) Begun = SettleReplaceFileContents(&Pending, SettleAfterWaiting, WalkSettleTiming);
    return OutcomeOfReplace(Begun, Result);
}

// KeepTimes and AtOnce live in this call, so the writer's context is valid only until it returns.
// Null Options mean that times are not kept.
int ProcessFileAtOnce(const std::u16string& FilePath, const std::u16string& OutputPath, const SlimOptions* Options,
                      FileResult* Result)
{
    int KeepTimes = Options ? Options->KeepTimes : 0;
    ResultWriter AtOnce = {&KeepTimes, WriteResultAtOnce};
    return ProcessFile(FilePath, OutputPath, Options, &AtOnce, Result);
}
