#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "TestSupport.h"
#include "platform/Platform.h"
#include "platform/TempName.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

TEST(Platform, Utf8RoundTripKeepsEveryByte)
{
    const std::string Names[] = {"plain.mp3", "日本語の曲.mp3", "\xff\xfe.mp3", "a\xc3(b", "\xed\xa0\x80", "\xf0\x9f\x8e\xb5 song",
                                 "\xc0\xaf overlong", std::string("\x80\x81\x82", 3)};
    for (const std::string& Name : Names)
    {
        SCOPED_TRACE(Name);
        EXPECT_EQ(Name, PathToUtf8(Utf8ToPath(Name)));
    }
    EXPECT_EQ(u"日本語", Utf8ToPath("日本語"));
    EXPECT_EQ(std::u16string({0xDCFF, u'a'}), Utf8ToPath("\xff" "a"));
}

TEST(Platform, TemporaryNames)
{
    std::u16string S(1, PathSeparator);
    std::u16string Path = MakeTemporaryPath(u"x" + S + u"song.mp3", 0x0123abcd);
    EXPECT_EQ(u"x" + S + u".~plumora-0123abcd.partial", Path);
    EXPECT_EQ(1, IsTemporaryName(Path.substr(2)));
    EXPECT_EQ(0, IsTemporaryName(u".~plumora-0123abcd.partial.mp3"));
    EXPECT_EQ(0, IsTemporaryName(u".~plumora-0123abcX.partial"));
    EXPECT_EQ(0, IsTemporaryName(u"song.mp3"));
}

TEST(Platform, ReadFileAtRefusesAShortRead)
{
    TempFolder Folder;
    std::u16string Path = Folder.Join(u"a.mp3");
    WriteWholeFile(Path, Repeat(7, 1000));
    PlatformFile File;
    ASSERT_EQ(1, OpenFileExclusive(Path, &File));
    uint64_t Size = 0;
    ASSERT_EQ(1, GetOpenFileSize(&File, &Size));
    EXPECT_EQ(1000u, Size);
    Bytes Buffer(2000);
    EXPECT_EQ(1, ReadFileAt(&File, Buffer.data(), 1000, 0));
    EXPECT_EQ(0, ReadFileAt(&File, Buffer.data(), 1001, 0));  // the file ended early
    EXPECT_EQ(0, ReadFileAt(&File, Buffer.data(), 2, 999));
    CloseFile(&File);
}

TEST(Platform, OpenRefusesFoldersMissingAndReadOnlyFiles)
{
    TempFolder Folder;
    PlatformFile File;
    EXPECT_EQ(0, OpenFileExclusive(Folder.Path, &File));
    EXPECT_EQ(0, OpenFileExclusive(Folder.Join(u"missing.mp3"), &File));
    std::u16string Path = Folder.Join(u"ro.mp3");
    WriteWholeFile(Path, Repeat(1, 10));
    SetReadOnly(Path, 1);
    EXPECT_EQ(0, OpenFileExclusive(Path, &File));  // also for an administrator
    EXPECT_EQ(-1, File.Handle);
}

TEST(Platform, FolderCreationAndAttributes)
{
    TempFolder Folder;
    std::u16string Sub = Folder.Join(u"sub");
    EXPECT_EQ(NO_PATH_ATTRIBUTES, GetPathAttributes(Sub));
    EXPECT_EQ(1, CreateOneFolder(Sub));
    EXPECT_EQ(1, CreateOneFolder(Sub));  // exists already
    EXPECT_TRUE(GetPathAttributes(Sub) & FILE_ATTRIBUTE_DIRECTORY_BIT);
    EXPECT_EQ(0, CreateOneFolder(Folder.Join(u"no/parent")));
    WriteWholeFile(Folder.Join(u"file"), Repeat(1, 3));
    EXPECT_EQ(0, CreateOneFolder(Folder.Join(u"file")));
    EXPECT_FALSE(GetPathAttributes(Folder.Join(u"file")) & FILE_ATTRIBUTE_DIRECTORY_BIT);
}

TEST(Platform, ListingDeliversDotEntries)
{
    TempFolder Folder;
    WriteWholeFile(Folder.Join(u"a"), Repeat(1, 3));
    CreateOneFolder(Folder.Join(u"d"));
    FolderListing Listing;
    FolderEntry Entry;
    ASSERT_EQ(1, StartFolderListing(Folder.Path, &Listing, &Entry));
    std::vector<std::u16string> Names;
    do
    {
        Names.push_back(Entry.Name + ((Entry.Attributes & FILE_ATTRIBUTE_DIRECTORY_BIT) ? u"/" : u""));
    } while (NextFolderEntry(&Listing, &Entry));
    EndFolderListing(&Listing);
    std::sort(Names.begin(), Names.end());
    EXPECT_EQ(std::vector<std::u16string>({u"../", u"./", u"a", u"d/"}), Names);
}

#ifndef _WIN32
TEST(Platform, FullPaths)
{
    struct { const char16_t* Path; const char16_t* Full; } Cases[] = {
        {u"/a/b/", u"/a/b"}, {u"/a/./b//c/..", u"/a/b"}, {u"/", u"/"}, {u"/..", u"/"}, {u"/a/../../b", u"/b"},
    };
    for (const auto& Case : Cases)
    {
        std::u16string Full;
        ASSERT_EQ(1, MakeFullPath(Case.Path, &Full));
        EXPECT_EQ(std::u16string(Case.Full), Full);
    }
    std::u16string Relative;
    ASSERT_EQ(1, MakeFullPath(u"x/y", &Relative));
    EXPECT_EQ(u'/', Relative[0]);
    EXPECT_EQ(u"/x/y", Relative.substr(Relative.size() - 4));
}

#endif

#if defined(__linux__)
// Resident memory of this process, from /proc.
static long ResidentBytes()
{
    long Pages = 0, Resident = 0;
    FILE* Statm = std::fopen("/proc/self/statm", "r");
    if (!Statm) return -1;
    int Read = std::fscanf(Statm, "%ld %ld", &Pages, &Resident);
    std::fclose(Statm);
    return Read == 2 ? Resident * sysconf(_SC_PAGESIZE) : -1;
}

// Buffers as a walk takes them: one of the file's size and two for its tag,
// files of changing sizes one after another. Every byte of each is written and
// read back, and what the process holds stays near one file's buffers, not
// the sum of the sizes that came before. On a thread, as the walk's worker
// takes them.
static void TakeBuffersAsAWalk()
{
    const uint32_t MiB = 1u << 20;
    const uint32_t FileSizes[] = {3 * MiB, 9 * MiB + 77, 5 * MiB, 10 * MiB, 200 * 1024, 7 * MiB + 1, 10 * MiB + 4096};
    long Before = ResidentBytes();
    ASSERT_GT(Before, 0);
    long Peak = Before;
    std::vector<std::u16string> Kept;
    for (int Round = 0; Round < 3; Round++)
    {
        for (uint32_t Size : FileSizes)
        {
            uint32_t Sizes[3] = {Size, Size / 20 + 10, Size / 20 + 10};
            uint8_t* Buffers[3];
            for (int I = 0; I < 3; I++)
            {
                Buffers[I] = ObtainBuffer(Sizes[I]);
                ASSERT_NE(nullptr, Buffers[I]);
                std::memset(Buffers[I], 0x40 + I, Sizes[I]);
            }
            for (int I = 0; I < 3; I++)
            {
                EXPECT_EQ(0x40 + I, Buffers[I][0]);
                EXPECT_EQ(0x40 + I, Buffers[I][Sizes[I] - 1]);
            }
            Peak = std::max(Peak, ResidentBytes());
            Kept.push_back(std::u16string(40, u'x'));  // what the walk keeps meanwhile: paths, names
            for (int I = 2; I >= 0; I--) ReleaseBuffer(Buffers[I], Sizes[I]);
        }
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their runtimes hold memory of their own
    // The largest file's buffers plus one spare of the largest size.
    long Largest = 10 * MiB + 4096;
    EXPECT_LT(Peak - Before, Largest + 2 * (Largest / 20 + 10) + Largest + 2 * (long)MiB);
    EXPECT_LT(ResidentBytes() - Before, Largest + 2 * (long)MiB) << "more than the spare was kept";
#endif
}

TEST(Platform, BuffersOfChangingSizesStayWholeAndAreGivenBack)
{
    std::thread Worker(TakeBuffersAsAWalk);
    Worker.join();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their buffers come from malloc
// Pages this thread has had to be given so far.
static long FaultedPages()
{
    struct rusage Usage;
    return getrusage(RUSAGE_THREAD, &Usage) == 0 ? Usage.ru_minflt : -1;
}

// Small files of sizes that change up and down within a band, as in a folder
// of songs: once the first files have been through, later ones find their
// buffers' pages in place and the kernel need not give any anew.
static void TakeBuffersOfSmallFiles()
{
    const uint32_t KiB = 1024;
    std::vector<uint32_t> Sizes;
    for (uint32_t I = 0, Next = 7; I < 40; I++, Next = Next * 1103515245u + 12345u)
        Sizes.push_back(100 * KiB + (Next >> 8) % (150 * KiB));
    long Largest = *std::max_element(Sizes.begin(), Sizes.end());
    long Before = 0;
    for (int Round = 0; Round < 4; Round++)
    {
        if (Round == 1) Before = FaultedPages();
        for (uint32_t Size : Sizes)
        {
            uint32_t Lengths[2] = {Size, 70 * KiB + Size / 8};  // the file's and a tag's
            uint8_t* Buffers[2];
            for (int I = 0; I < 2; I++)
            {
                Buffers[I] = ObtainBuffer(Lengths[I]);
                ASSERT_NE(nullptr, Buffers[I]);
                std::memset(Buffers[I], 0x61 + I, Lengths[I]);
            }
            EXPECT_EQ(0x61, Buffers[0][Size - 1]);
            EXPECT_EQ(0x62, Buffers[1][0]);
            for (int I = 1; I >= 0; I--) ReleaseBuffer(Buffers[I], Lengths[I]);
        }
    }
    long Faulted = FaultedPages() - Before;
    ASSERT_GE(Before, 0);
    // Three rounds of 40 files whose buffers are mapped anew each time would
    // fault in thousands of pages; what is reused, none.
    EXPECT_LT(Faulted, Largest / sysconf(_SC_PAGESIZE)) << "pages faulted in after the first round";
}

TEST(Platform, SmallFilesOfChangingSizesReuseTheirBuffersPages)
{
    std::thread Worker(TakeBuffersOfSmallFiles);
    Worker.join();
}
#endif
#endif

}  // namespace
