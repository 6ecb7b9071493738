// The floor the whole-run benchmark measures Plumora against: a plain program
// that walks a tree, reads every *.mp3 file whole and writes the same bytes
// back, with no tag work at all.
//
//   plumora_copy_floor mirror [--named | --durable] SOURCE DEST
//       each file to the mirrored path under DEST; --named: each made without
//       a name (O_TMPFILE, Linux) and linked to its path once complete, the
//       crash-safe naming of a new file; --durable: each written under a
//       temporary name with its write-out started, and in groups of --batch
//       files (64 here) flushed, then renamed to its path: output that
//       survives a crash
//   plumora_copy_floor in-place [FLUSH] SOURCE
//       each file written to a new file beside it, flushed, then renamed over it
//       FLUSH: --flush each     fdatasync each new file before its rename (default)
//              --flush none     no flush at all (what the flush costs, by difference)
//              --flush batch    write up to --batch N files, fdatasync them all,
//                               then rename them all (default N 32)
//              --flush syncfs   write up to N files, one syncfs, then rename them
//              --flush started  as batch, with the write-out of each file started
//                               (sync_file_range) as soon as it is written
//
// One buffer is kept for the whole run and grown when a larger file comes, so
// the floor pays for no allocation per file. Any failure ends the program
// with exit code 1.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

struct FloorRun
{
    int Mirror;          // 1: write to DestRoot; 0: in place
    int Named;           // mirror: each file named once complete
    int Durable;         // mirror: each file named once complete and flushed, in groups
    int Flush;           // a FlushMode, in place only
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

// Reads the file at Path whole into the run's buffer; answers its size.
static size_t ReadWhole(FloorRun* Run, const std::string& Path, mode_t* Mode)
{
    int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) Fail("open", Path);
    struct stat Status;
    if (fstat(Fd, &Status) != 0) Fail("fstat", Path);
    size_t Size = (size_t)Status.st_size;
    *Mode = Status.st_mode & 07777;
    if (Size > Run->BufferSize)
    {
        // Page-aligned, as Plumora's large buffers are: the kernel copies
        // into a misaligned buffer markedly slower.
        std::free(Run->Buffer);
        Run->Buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, (Size + 4095) / 4096 * 4096));
        if (!Run->Buffer) Fail("malloc", Path);
        Run->BufferSize = Size;
    }
    size_t Done = 0;
    while (Done < Size)
    {
        ssize_t Got = read(Fd, Run->Buffer + Done, Size - Done);
        if (Got < 0 && errno == EINTR) continue;
        if (Got <= 0) Fail("read", Path);
        Done += (size_t)Got;
    }
    close(Fd);
    return Size;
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

// Writes the run's buffer to a new file of a temporary name in Folder, to
// take Destination's place once flushed: started on its way to the disk
// and left in Pending, whose group is flushed and renamed once full.
static void WriteBeside(FloorRun* Run, const std::string& Folder, size_t Size, mode_t Mode,
                        const std::string& Destination, std::vector<PendingFile>* Pending)
{
    char Name[40];
    std::snprintf(Name, sizeof Name, "/.~floor-%08x.partial", Run->TempNumber++);
    std::string TemporaryPath = Folder + Name;
    int Fd = open(TemporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode);
    if (Fd < 0) Fail("create", TemporaryPath);
    WriteAll(Fd, Run->Buffer, Size, TemporaryPath);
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
    mode_t Mode = 0;
    size_t Size = ReadWhole(Run, Path, &Mode);
    WriteBeside(Run, Folder, Size, Mode, Path, Pending);
}

static void CopyToMirror(FloorRun* Run, const std::string& Path, const std::string& Destination,
                         std::vector<PendingFile>* Pending)
{
    mode_t Mode = 0;
    size_t Size = ReadWhole(Run, Path, &Mode);
    if (Run->Durable)
    {
        WriteBeside(Run, Destination.substr(0, Destination.rfind('/')), Size, 0666, Destination, Pending);
        return;
    }
    if (!Run->Named)
    {
        int Fd = open(Destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (Fd < 0) Fail("create", Destination);
        WriteAll(Fd, Run->Buffer, Size, Destination);
        close(Fd);
        return;
    }
#ifdef O_TMPFILE
    std::string Folder = Destination.substr(0, Destination.rfind('/'));
    int Fd = open(Folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    if (Fd < 0) Fail("create unnamed", Folder);
    WriteAll(Fd, Run->Buffer, Size, Destination);
    if (linkat(Fd, "", AT_FDCWD, Destination.c_str(), AT_EMPTY_PATH) != 0) Fail("link", Destination);
    close(Fd);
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
        else if (Type == DT_REG && HasMp3Name(Entry->d_name))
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
    std::fputs("usage: plumora_copy_floor mirror [--named | --durable] SOURCE DEST\n"
               "       plumora_copy_floor in-place [--flush each|none|batch|syncfs|started] [--batch N] SOURCE\n",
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
