// The in-memory rewrite on typical files: an ID3v2.3 tag of UTF-16 text
// frames, a picture, frames that are dropped and padding, then MPEG-1 Layer
// III audio, an APE tag and an ID3v1 block. Throughput is counted in bytes of
// the whole file per second.
//
//   BM_SlimImage             SlimImage alone on a file already in memory
//   BM_SlimImageWithBuffer   as ProcessFile runs it: the image buffer obtained,
//                            filled (a copy stands for the read), slimmed, released
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "slimmer/ProcessFile.h"

using Bytes = std::vector<uint8_t>;

// The engine reaches the user through these two hooks; nothing is shown here.
void ShowUserMessage(const std::u16string&, uint32_t) {}
void SetProgressText(const std::u16string&) {}

static void Append(Bytes* To, const Bytes& Part) { To->insert(To->end(), Part.begin(), Part.end()); }

static Bytes Synchsafe(uint32_t Size)
{
    return Bytes{(uint8_t)((Size >> 21) & 0x7F), (uint8_t)((Size >> 14) & 0x7F), (uint8_t)((Size >> 7) & 0x7F),
                 (uint8_t)(Size & 0x7F)};
}

// An ID3v2.3 frame: identifier, 32-bit big-endian body size, two flag bytes.
static Bytes Frame(const char* Id, const Bytes& Body)
{
    Bytes Result(Id, Id + 4);
    uint32_t Size = (uint32_t)Body.size();
    Append(&Result, {(uint8_t)(Size >> 24), (uint8_t)(Size >> 16), (uint8_t)(Size >> 8), (uint8_t)Size, 0, 0});
    Append(&Result, Body);
    return Result;
}

// A text frame body in UTF-16 with the byte-order mark FF FE (encoding 01).
static Bytes Utf16Text(const std::u16string& Text)
{
    Bytes Body{0x01, 0xFF, 0xFE};
    for (char16_t Unit : Text) Append(&Body, {(uint8_t)Unit, (uint8_t)(Unit >> 8)});
    return Body;
}

static Bytes Comment(const std::u16string& Text)
{
    Bytes Body{0x01, 'j', 'p', 'n', 0xFF, 0xFE, 0x00, 0x00};  // empty description
    Bytes Value = Utf16Text(Text);
    Body.insert(Body.end(), Value.begin() + 1, Value.end());
    return Body;
}

static Bytes RandomBytes(std::mt19937* Random, size_t Length)
{
    Bytes Result(Length);
    for (uint8_t& Byte : Result) Byte = (uint8_t)(*Random)();
    return Result;
}

// MPEG-1 Layer III frames of 417 bytes (128 kbit/s, 44.1 kHz), each starting
// FF FB 90 64, with random bodies.
static Bytes AudioFrames(std::mt19937* Random, size_t Length)
{
    Bytes Result = RandomBytes(Random, Length);
    for (size_t At = 0; At + 4 <= Length; At += 417)
    {
        Result[At] = 0xFF;
        Result[At + 1] = 0xFB;
        Result[At + 2] = 0x90;
        Result[At + 3] = 0x64;
    }
    return Result;
}

static Bytes ApeTag(std::mt19937* Random, uint32_t ItemsLength)
{
    auto Part = [](uint32_t Size, uint32_t Flags) {
        Bytes P{'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X', 0xD0, 0x07, 0, 0};
        Append(&P, {(uint8_t)Size, (uint8_t)(Size >> 8), (uint8_t)(Size >> 16), (uint8_t)(Size >> 24)});
        Append(&P, {1, 0, 0, 0});  // item count
        Append(&P, {(uint8_t)Flags, (uint8_t)(Flags >> 8), (uint8_t)(Flags >> 16), (uint8_t)(Flags >> 24)});
        P.resize(32, 0);
        return P;
    };
    Bytes Result = Part(ItemsLength + 32, 0xA0000000u);  // header: has header, is header
    Append(&Result, RandomBytes(Random, ItemsLength));
    Append(&Result, Part(ItemsLength + 32, 0x80000000u));
    return Result;
}

static Bytes Id3v1Block()
{
    Bytes Block(128, 0);
    std::memcpy(Block.data(), "TAGOld title", 12);
    Block[127] = 12;
    return Block;
}

// A typical file: AudioLength bytes of audio behind a tag with a picture of
// PictureLength bytes.
static Bytes TypicalFile(size_t AudioLength, size_t PictureLength)
{
    std::mt19937 Random(12345);
    Bytes Body;
    Append(&Body, Frame("TIT2", Utf16Text(u"夜明けのスキャット (Live at Budokan)")));
    Append(&Body, Frame("TPE1", Utf16Text(u"由紀さおり")));
    Append(&Body, Frame("TALB", Utf16Text(u"The Best Collection 1969–1979")));
    Append(&Body, Frame("TYER", Bytes{0x00, '1', '9', '6', '9'}));
    Append(&Body, Frame("TCON", Utf16Text(u"(12)J-Pop")));
    Append(&Body, Frame("TRCK", Utf16Text(u"7/14")));
    Append(&Body, Frame("TPOS", Utf16Text(u"1/2")));
    Append(&Body, Frame("TENC", Utf16Text(u"Some Encoder 2.0")));
    Append(&Body, Frame("TXXX", Utf16Text(u"REPLAYGAIN_TRACK_GAIN\u0000-6.20 dB")));
    Append(&Body, Frame("PRIV", RandomBytes(&Random, 2000)));
    Append(&Body, Frame("COMM", Comment(u"Remastered from the original tapes")));
    Bytes Picture{0x00, 'i', 'm', 'a', 'g', 'e', '/', 'j', 'p', 'e', 'g', 0x00, 0x03, 0x00};
    Append(&Picture, {0xFF, 0xD8, 0xFF, 0xE0});
    Append(&Picture, RandomBytes(&Random, PictureLength));
    Append(&Body, Frame("APIC", Picture));
    Append(&Body, Frame("USLT", Utf16Text(std::u16string(3000, u'歌'))));
    Body.resize(Body.size() + 4096, 0);  // padding

    Bytes File{'I', 'D', '3', 3, 0, 0};
    Append(&File, Synchsafe((uint32_t)Body.size()));
    Append(&File, Body);
    Append(&File, AudioFrames(&Random, AudioLength));
    Append(&File, ApeTag(&Random, 400));
    Append(&File, Id3v1Block());
    return File;
}

// One prepared file: the bytes as read, in a buffer with the 128 spare bytes,
// and a pristine copy of the tail that a rewrite changes.
struct PreparedFile
{
    Bytes Original;
    Bytes Data;
    uint32_t TailStart;  // the first byte a rewrite may change
};

static void LoadImage(FileImage* Image, Bytes* Data, uint32_t Length)
{
    *Image = FileImage();
    Image->Data = Data->data();
    Image->BytesRead = Length;
    Image->DataCapacity = Length + Id3v1BlockLength;
}

static PreparedFile Prepare(benchmark::State& State)
{
    static int CodePageSelected = SelectAnsiCodePage("CP932");
    (void)CodePageSelected;
    PreparedFile Prepared;
    Prepared.Original = TypicalFile((size_t)State.range(0) << 10, (size_t)State.range(1) << 10);
    Prepared.Data = Prepared.Original;
    Prepared.Data.resize(Prepared.Original.size() + Id3v1BlockLength, 0);
    FileImage Image;
    LoadImage(&Image, &Prepared.Data, (uint32_t)Prepared.Original.size());
    if (SlimImage(&Image, 1) != SlimWrite) State.SkipWithError("the typical file was not rewritten");
    Prepared.TailStart = (uint32_t)Image.DataEnd;
    ReleaseTagBuffers(&Image);
    return Prepared;
}

// Puts back the bytes from TailStart on that the last rewrite changed.
static void RestoreTail(PreparedFile* Prepared)
{
    std::memcpy(Prepared->Data.data() + Prepared->TailStart, Prepared->Original.data() + Prepared->TailStart,
                Prepared->Original.size() - Prepared->TailStart);
    std::memset(Prepared->Data.data() + Prepared->Original.size(), 0, Id3v1BlockLength);
}

static void BM_SlimImage(benchmark::State& State)
{
    PreparedFile Prepared = Prepare(State);
    uint32_t Length = (uint32_t)Prepared.Original.size();
    for (auto _ : State)
    {
        RestoreTail(&Prepared);
        FileImage Image;
        LoadImage(&Image, &Prepared.Data, Length);
        int Result = SlimImage(&Image, 1);
        benchmark::DoNotOptimize(Result);
        benchmark::DoNotOptimize(Image.RebuiltTag[Image.RebuiltTagLength - 1]);
        ReleaseTagBuffers(&Image);
    }
    State.SetBytesProcessed((int64_t)State.iterations() * Length);
}

static void BM_SlimImageWithBuffer(benchmark::State& State)
{
    PreparedFile Prepared = Prepare(State);
    uint32_t Length = (uint32_t)Prepared.Original.size();
    for (auto _ : State)
    {
        FileImage Image;
        LoadImage(&Image, &Prepared.Data, Length);
        Image.Data = ObtainBuffer(Image.DataCapacity);
        std::memcpy(Image.Data, Prepared.Original.data(), Length);
        std::memset(Image.Data + Length, 0, Id3v1BlockLength);
        int Result = SlimImage(&Image, 1);
        benchmark::DoNotOptimize(Result);
        benchmark::DoNotOptimize(Image.Data[Image.DataEnd]);
        ReleaseTagBuffers(&Image);
        ReleaseBuffer(Image.Data, Image.DataCapacity);
    }
    State.SetBytesProcessed((int64_t)State.iterations() * Length);
}

// Arguments: audio KiB, picture KiB.
static void TypicalSizes(benchmark::internal::Benchmark* Bench)
{
    Bench->ArgNames({"audio_kib", "picture_kib"});
    Bench->Args({4096, 100});
    Bench->Args({7168, 300});
    Bench->Args({10240, 600});
    Bench->Args({200, 30});  // a short file
}

BENCHMARK(BM_SlimImage)->Apply(TypicalSizes);
BENCHMARK(BM_SlimImageWithBuffer)->Apply(TypicalSizes);

BENCHMARK_MAIN();
