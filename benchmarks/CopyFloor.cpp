// The floor the whole-run benchmark measures Plumora against: a plain program
// that walks a tree, reads every *.mp3 file whole and writes the same bytes
// back, with no tag work at all (streamed, the padding of its tag alone is
// left out).
//
//   plumora_copy_floor mirror [--named | --durable] [--all] [--stream [MODE]] SOURCE DEST
//       each file to the mirrored path under DEST; --named: each made without
//       a name (O_TMPFILE, Linux) and linked to its path once complete, the
//       crash-safe naming of a new file; --durable: each written under a
//       temporary name with its write-out started, and in groups of --batch
//       files (64 here) flushed, then renamed to its path: output that
//       survives a crash; --all: every regular file, not only *.mp3 files
//   plumora_copy_floor in-place [FLUSH] [--stream [MODE]] SOURCE
//       each file written to a new file beside it, flushed, then renamed over it
//       FLUSH: --flush each     fdatasync each new file before its rename (default)
//              --flush none     no flush at all (what the flush costs, by difference)
//              --flush batch    write up to --batch N files, fdatasync them all,
//                               then rename them all (default N 32)
//              --flush syncfs   write up to N files, one syncfs, then rename them
//              --flush started  as batch, with the write-out of each file started
//                               (sync_file_range) as soon as it is written
//
// --stream: each file is not read whole. Its ID3v2 tag is read and written
// again without its padding (the header's size made to match), then the rest
// of the file is copied at that shift: MODE range (the default) with
// copy_file_range, the kernel moving the bytes (4 MiB pieces where it cannot),
// MODE pieces through the buffer, 4 MiB at a time. The memory of a rewrite that
// holds the tag and a piece, whatever the file's size.
//
// One buffer is kept for the whole run and grown when a larger file comes, so
// the floor pays for no allocation per file. Any failure ends the program
// with exit code 1.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

enum FlushMode
{
    FlushEach,
    FlushNone,
    FlushBatch,
    FlushSyncfs,
    FlushStarted
};

enum StreamMode
{
    StreamNone,    // each file read whole
    StreamRange,   // the tag, then copy_file_range
    StreamPieces   // the tag, then pieces through the buffer
};

const size_t StreamPieceLength = 4u << 20;

struct FloorRun
{
    int Mirror;          // 1: write to DestRoot; 0: in place
    int Named;           // mirror: each file named once complete
    int Durable;         // mirror: each file named once complete and flushed, in groups
    int Flush;           // a FlushMode, in place only
    int All;             // mirror: every regular file, not only *.mp3 files
    int Stream;          // a StreamMode
    size_t BatchLength;  // files per group for FlushBatch and FlushSyncfs
    std::string SourceRoot;
    std::string DestRoot;
    uint8_t* Buffer;
    size_t BufferSize;
    unsigned TempNumber;
};

// A written new file that waits for its flush and rename.
struct PendingFile
{
    int Fd;
    std::string TemporaryPath;
    std::string Destination;
};

static void Fail(const std::string& What, const std::string& Path)
{
    std::fprintf(stderr, "plumora_copy_floor: %s %s: %s\n", What.c_str(), Path.c_str(), std::strerror(errno));
    std::exit(1);
}

static int HasMp3Name(const char* Name)
{
    size_t Length = std::strlen(Name);
    return Length >= 5 && strcasecmp(Name + Length - 4, ".mp3") == 0;
}

// Makes the run's buffer hold at least Size bytes.
static void GrowBuffer(FloorRun* Run, size_t Size, const std::string& Path)
{
    if (Size <= Run->BufferSize) return;
    // Page-aligned, as Plumora's large buffers are: the kernel copies
    // into a misaligned buffer markedly slower.
    std::free(Run->Buffer);
    Run->Buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, (Size + 4095) / 4096 * 4096));
    if (!Run->Buffer) Fail("malloc", Path);
    Run->BufferSize = Size;
}

// A source file opened for its copy: read whole into the run's buffer and
// closed (Fd -1), or, when the run streams, left open for WriteContents.
struct SourceFile
{
    int Fd;
    uint64_t Size;
    mode_t Mode;
};

// Opens the file at Path; unless the run streams, reads it whole into the
// run's buffer and closes it.
static SourceFile OpenSource(FloorRun* Run, const std::string& Path)
{
    int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) Fail("open", Path);
    struct stat Status;
    if (fstat(Fd, &Status) != 0) Fail("fstat", Path);
    SourceFile Source = {Fd, (uint64_t)Status.st_size, (mode_t)(Status.st_mode & 07777)};
    if (Run->Stream != StreamNone) return Source;
    size_t Size = (size_t)Source.Size;
    GrowBuffer(Run, Size, Path);
    size_t Done = 0;
    while (Done < Size)
    {
        ssize_t Got = read(Fd, Run->Buffer + Done, Size - Done);
        if (Got < 0 && errno == EINTR) continue;
        if (Got <= 0) Fail("read", Path);
        Done += (size_t)Got;
    }
    close(Fd);
    Source.Fd = -1;
    return Source;
}

static void CloseSource(SourceFile* Source)
{
    if (Source->Fd >= 0) close(Source->Fd);
    Source->Fd = -1;
}

static void WriteAll(int Fd, const uint8_t* Data, size_t Size, const std::string& Path)
{
    while (Size > 0)
    {
        ssize_t Put = write(Fd, Data, Size);
        if (Put < 0 && errno == EINTR) continue;
        if (Put <= 0) Fail("write", Path);
        Data += Put;
        Size -= (size_t)Put;
    }
}

// Reads Size bytes at At of Fd into Data; a short read is a failure.
static void ReadAllAt(int Fd, uint8_t* Data, size_t Size, uint64_t At, const std::string& Path)
{
    while (Size > 0)
    {
        ssize_t Got = pread(Fd, Data, Size, (off_t)At);
        if (Got < 0 && errno == EINTR) continue;
        if (Got <= 0) Fail("read", Path);
        Data += Got;
        Size -= (size_t)Got;
        At += (uint64_t)Got;
    }
}

static uint32_t ReadSyncsafe(const uint8_t* P)
{
    return (uint32_t)P[0] << 21 | (uint32_t)P[1] << 14 | (uint32_t)P[2] << 7 | P[3];
}

// Answers the length of the ID3v2 tag at the start of Source (its header,
// body and footer), 0 when it has none or one that runs past its end.
static uint64_t TagLengthOf(const SourceFile& Source, const std::string& Path)
{
    uint8_t Header[10];
    if (Source.Size < sizeof Header) return 0;
    ReadAllAt(Source.Fd, Header, sizeof Header, 0, Path);
    if (Header[0] != 'I' || Header[1] != 'D' || Header[2] != '3' || Header[3] < 2 || Header[3] > 4) return 0;
    if ((Header[6] | Header[7] | Header[8] | Header[9]) & 0x80) return 0;
    uint64_t FooterLength = Header[3] == 4 && (Header[5] & 0x10) ? 10 : 0;  // footer present, ID3v2.4
    uint64_t Length = 10 + (uint64_t)ReadSyncsafe(Header + 6) + FooterLength;
    return Length <= Source.Size ? Length : 0;
}

// Answers where the frames of the ID3v2.3 or ID3v2.4 tag Tag[0, Length) end
// and its padding begins; Length for a tag whose frames cannot be walked
// plainly (another version, unsynchronised, an extended header or a footer).
static uint64_t FramesEnd(const uint8_t* Tag, uint64_t Length)
{
    if (Length < 10 || (Tag[3] != 3 && Tag[3] != 4) || (Tag[5] & 0xD0)) return Length;
    uint64_t At = 10;
    while (Length - At >= 10 && Tag[At] != 0)  // a zero byte where a frame would start: the padding
    {
        uint64_t BodySize = Tag[3] == 4 ? ReadSyncsafe(Tag + At + 4)
                                        : (uint64_t)Tag[At + 4] << 24 | (uint64_t)Tag[At + 5] << 16 |
                                              (uint64_t)Tag[At + 6] << 8 | Tag[At + 7];
        if (Length - At - 10 < BodySize) return Length;
        At += 10 + BodySize;
    }
    return Length - At < 10 ? Length : At;
}

// Copies Length bytes from At of From to To, where To stands, through the
// run's buffer, StreamPieceLength bytes at a time.
static void CopyInPieces(FloorRun* Run, int From, uint64_t At, uint64_t Length, int To, const std::string& Path)
{
    GrowBuffer(Run, StreamPieceLength, Path);
    while (Length > 0)
    {
        size_t Take = (size_t)std::min<uint64_t>(Length, StreamPieceLength);
        ReadAllAt(From, Run->Buffer, Take, At, Path);
        WriteAll(To, Run->Buffer, Take, Path);
        At += Take;
        Length -= Take;
    }
}

// Writes Source's tag without its padding to To, then the rest of Source at
// that shift: in the kernel for StreamRange (pieces where it cannot), else
// in pieces.
static void WriteStreamed(FloorRun* Run, const SourceFile& Source, int To, const std::string& Path)
{
    uint64_t TagLength = TagLengthOf(Source, Path);
    GrowBuffer(Run, (size_t)TagLength, Path);
    ReadAllAt(Source.Fd, Run->Buffer, (size_t)TagLength, 0, Path);
    uint64_t NewTagLength = FramesEnd(Run->Buffer, TagLength);
    if (NewTagLength != TagLength)
    {
        uint64_t Stored = NewTagLength - 10;  // the size field of the header, syncsafe
        Run->Buffer[6] = (uint8_t)(Stored >> 21 & 0x7F);
        Run->Buffer[7] = (uint8_t)(Stored >> 14 & 0x7F);
        Run->Buffer[8] = (uint8_t)(Stored >> 7 & 0x7F);
        Run->Buffer[9] = (uint8_t)(Stored & 0x7F);
    }
    WriteAll(To, Run->Buffer, (size_t)NewTagLength, Path);
    uint64_t Copied = 0;
    uint64_t Length = Source.Size - TagLength;
    while (Run->Stream == StreamRange && Copied < Length)
    {
        loff_t In = (loff_t)(TagLength + Copied);
        loff_t Out = (loff_t)(NewTagLength + Copied);
        size_t Take = (size_t)std::min<uint64_t>(Length - Copied, (uint64_t)1 << 30);
        ssize_t Moved = copy_file_range(Source.Fd, &In, To, &Out, Take, 0);
        if (Moved < 0 && errno == EINTR) continue;
        if (Moved < 0 && Copied == 0 &&
            (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP))
            break;  // the kernel cannot copy between these files: nothing copied, To stands at NewTagLength
        if (Moved <= 0) Fail("copy_file_range", Path);
        Copied += (uint64_t)Moved;
    }
    if (Copied == 0) CopyInPieces(Run, Source.Fd, TagLength, Length, To, Path);
}

// Writes the file that Source was opened from to To.
static void WriteContents(FloorRun* Run, const SourceFile& Source, int To, const std::string& Path)
{
    if (Run->Stream == StreamNone)
        WriteAll(To, Run->Buffer, (size_t)Source.Size, Path);
    else
        WriteStreamed(Run, Source, To, Path);
}

static void FlushAndRename(std::vector<PendingFile>* Pending, int Flush)
{
    if (Pending->empty()) return;
    if (Flush == FlushSyncfs && syncfs(Pending->front().Fd) != 0) Fail("syncfs", Pending->front().TemporaryPath);
    if (Flush == FlushBatch || Flush == FlushStarted)
        for (PendingFile& File : *Pending)
            if (fdatasync(File.Fd) != 0) Fail("fdatasync", File.TemporaryPath);
    for (PendingFile& File : *Pending)
    {
        if (rename(File.TemporaryPath.c_str(), File.Destination.c_str()) != 0) Fail("rename", File.TemporaryPath);
        close(File.Fd);
    }
    Pending->clear();
}

// Writes Source to a new file of a temporary name in Folder, to take
// Destination's place once flushed: started on its way to the disk and
// left in Pending, whose group is flushed and renamed once full.
static void WriteBeside(FloorRun* Run, const std::string& Folder, const SourceFile& Source, mode_t Mode,
                        const std::string& Destination, std::vector<PendingFile>* Pending)
{
    char Name[40];
    std::snprintf(Name, sizeof Name, "/.~floor-%08x.partial", Run->TempNumber++);
    std::string TemporaryPath = Folder + Name;
    int Fd = open(TemporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode);
    if (Fd < 0) Fail("create", TemporaryPath);
    WriteContents(Run, Source, Fd, TemporaryPath);
    if (Run->Flush == FlushEach && fdatasync(Fd) != 0) Fail("fdatasync", TemporaryPath);
    if (Run->Flush == FlushStarted && sync_file_range(Fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
        Fail("sync_file_range", TemporaryPath);
    Pending->push_back({Fd, TemporaryPath, Destination});
    if (Run->Flush == FlushEach || Run->Flush == FlushNone || Pending->size() >= Run->BatchLength)
        FlushAndRename(Pending, Run->Flush);
}

static void CopyInPlace(FloorRun* Run, const std::string& Folder, const std::string& Path,
                        std::vector<PendingFile>* Pending)
{
    SourceFile Source = OpenSource(Run, Path);
    WriteBeside(Run, Folder, Source, Source.Mode, Path, Pending);
    CloseSource(&Source);
}

static void CopyToMirror(FloorRun* Run, const std::string& Path, const std::string& Destination,
                         std::vector<PendingFile>* Pending)
{
    SourceFile Source = OpenSource(Run, Path);
    if (Run->Durable)
    {
        WriteBeside(Run, Destination.substr(0, Destination.rfind('/')), Source, 0666, Destination, Pending);
        CloseSource(&Source);
        return;
    }
    if (!Run->Named)
    {
        int Fd = open(Destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (Fd < 0) Fail("create", Destination);
        WriteContents(Run, Source, Fd, Destination);
        close(Fd);
        CloseSource(&Source);
        return;
    }
#ifdef O_TMPFILE
    std::string Folder = Destination.substr(0, Destination.rfind('/'));
    int Fd = open(Folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    if (Fd < 0) Fail("create unnamed", Folder);
    WriteContents(Run, Source, Fd, Destination);
    if (linkat(Fd, "", AT_FDCWD, Destination.c_str(), AT_EMPTY_PATH) != 0) Fail("link", Destination);
    close(Fd);
    CloseSource(&Source);
#else
    Fail("unnamed files", Destination);
#endif
}

// Walks Folder depth first; Relative is its path below the source root.
static void WalkFolder(FloorRun* Run, const std::string& Relative, std::vector<PendingFile>* Pending)
{
    std::string Folder = Run->SourceRoot + Relative;
    if (Run->Mirror && mkdir((Run->DestRoot + Relative).c_str(), 0777) != 0 && errno != EEXIST)
        Fail("mkdir", Run->DestRoot + Relative);
    DIR* Listing = opendir(Folder.c_str());
    if (!Listing) Fail("opendir", Folder);
    while (const dirent* Entry = readdir(Listing))
    {
        if (std::strcmp(Entry->d_name, ".") == 0 || std::strcmp(Entry->d_name, "..") == 0) continue;
        std::string Child = Relative + "/" + Entry->d_name;
        unsigned char Type = Entry->d_type;
        if (Type == DT_UNKNOWN)
        {
            struct stat Status;
            if (lstat((Run->SourceRoot + Child).c_str(), &Status) != 0) Fail("lstat", Run->SourceRoot + Child);
            Type = S_ISDIR(Status.st_mode) ? DT_DIR : S_ISREG(Status.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (Type == DT_DIR)
            WalkFolder(Run, Child, Pending);
        else if (Type == DT_REG && (Run->All || HasMp3Name(Entry->d_name)))
        {
            if (Run->Mirror)
                CopyToMirror(Run, Run->SourceRoot + Child, Run->DestRoot + Child, Pending);
            else
                CopyInPlace(Run, Folder, Run->SourceRoot + Child, Pending);
        }
    }
    closedir(Listing);
}

static int Usage()
{
    std::fputs("usage: plumora_copy_floor mirror [--named | --durable] [--all] [--stream [range|pieces]] SOURCE DEST\n"
               "       plumora_copy_floor in-place [--flush each|none|batch|syncfs|started] [--batch N]\n"
               "                                   [--stream [range|pieces]] SOURCE\n",
               stderr);
    return 2;
}

int main(int argc, char** argv)
{
    if (argc < 3) return Usage();
    FloorRun Run = {};
    Run.Flush = FlushEach;
    Run.BatchLength = 32;
    std::string Command = argv[1];
    std::vector<std::string> Paths;
    for (int I = 2; I < argc; I++)
    {
        std::string Argument = argv[I];
        if (Argument == "--flush" && I + 1 < argc)
        {
            std::string Mode = argv[++I];
            if (Mode == "each")
                Run.Flush = FlushEach;
            else if (Mode == "none")
                Run.Flush = FlushNone;
            else if (Mode == "batch")
                Run.Flush = FlushBatch;
            else if (Mode == "syncfs")
                Run.Flush = FlushSyncfs;
            else if (Mode == "started")
                Run.Flush = FlushStarted;
            else
                return Usage();
        }
        else if (Argument == "--named")
            Run.Named = 1;
        else if (Argument == "--durable")
            Run.Durable = 1;
        else if (Argument == "--all")
            Run.All = 1;
        else if (Argument == "--stream")
        {
            Run.Stream = StreamRange;
            std::string Mode = I + 1 < argc ? argv[I + 1] : "";
            if (Mode == "range" || Mode == "pieces") I++;
            if (Mode == "pieces") Run.Stream = StreamPieces;
        }
        else if (Argument == "--batch" && I + 1 < argc)
            Run.BatchLength = (size_t)std::strtoul(argv[++I], nullptr, 10);
        else
            Paths.push_back(Argument);
    }
    if (Run.BatchLength == 0) Run.BatchLength = 1;
    if (Command == "mirror" && Paths.size() == 2)
    {
        Run.Mirror = 1;
        Run.DestRoot = Paths[1];
        if (Run.Durable)
        {
            Run.Flush = FlushStarted;
            Run.BatchLength = 64;
        }
    }
    else if (Command != "in-place" || Paths.size() != 1)
        return Usage();
    Run.SourceRoot = Paths[0];
    std::vector<PendingFile> Pending;
    WalkFolder(&Run, "", &Pending);
    FlushAndRename(&Pending, Run.Flush);
    std::free(Run.Buffer);
    return 0;
}
