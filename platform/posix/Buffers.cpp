// ObtainBuffer and ReleaseBuffer. A buffer of 64 KiB or more is a mapping of
// its own, page-aligned: the kernel copies a file into a buffer that does not
// start on a page markedly slower, and the heap would keep the pages of every
// size that came before. The last few mappings released are kept as spares,
// their pages in place: a buffer is lent the shortest spare that holds it,
// and when none does, the longest spare is made longer (on Linux its pages
// stay where they are, only the added ones are new). Files of changing sizes
// so keep reusing the same pages, and what is kept is the buffers of about
// the largest file, never more. Smaller buffers come from the heap, which
// keeps pages of their sizes at hand; under AddressSanitizer every buffer
// does, as it guards the heap.
#include <sys/resource.h>

#include <cstdlib>
#include <vector>

#include "platform/FaultPlan.h"
#include "platform/Platform.h"
#include "platform/posix/Calls.h"

struct Mapping
{
    void* Base = nullptr;
    size_t Length = 0;
};
static const int SpareLimit = 3;
struct BufferMappings
{
    Mapping Spare[SpareLimit];  // released, kept for a later buffer; Base null: free place
    std::vector<Mapping> Lent;  // out now; a spare may be longer than the size asked for
    ~BufferMappings()
    {
        for (Mapping& Kept : Spare)
            if (Kept.Base) munmap(Kept.Base, Kept.Length);
    }
};
static thread_local BufferMappings Mappings;
static const uint32_t SmallestMapped = 64u << 10;     // smaller buffers come from the heap
static const size_t LargestSpare = (size_t)64 << 20;  // larger mappings are given back at once

// Answers 1 when a buffer of Size bytes comes from the heap.
static int FromHeap(uint32_t Size) { return GuardedBuffers || Size < SmallestMapped; }

static size_t MappingLength(uint32_t Size)
{
    static const size_t Page = (size_t)sysconf(_SC_PAGESIZE);
    return ((size_t)Size + Page - 1) / Page * Page;
}

static void* NewMapping(size_t Length)
{
    return mmap(nullptr, Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// Answers the spare that is the shortest of those that hold Length bytes
// when Holding, else the longest; -1 when there is none.
static int ChooseSpare(size_t Length, int Holding)
{
    int Chosen = -1;
    for (int I = 0; I < SpareLimit; I++)
    {
        const Mapping& Kept = Mappings.Spare[I];
        if (!Kept.Base || (Holding && Kept.Length < Length)) continue;
        if (Chosen < 0)
            Chosen = I;
        else if (Holding ? Kept.Length < Mappings.Spare[Chosen].Length : Kept.Length > Mappings.Spare[Chosen].Length)
            Chosen = I;
    }
    return Chosen;
}

// Makes the spare Kept Length bytes long, Length being more than it holds;
// answers 0, with the spare given back, when there is no room for that.
static int LengthenSpare(Mapping* Kept, size_t Length)
{
    void* Moved = LengthenMapping(Kept->Base, Kept->Length, Length);
    if (Moved != MAP_FAILED)
    {
        *Kept = {Moved, Length};
        return 1;
    }
    munmap(Kept->Base, Kept->Length);
    void* Base = NewMapping(Length);
    if (Base == MAP_FAILED)
    {
        *Kept = Mapping();
        return 0;
    }
    *Kept = {Base, Length};
    return 1;
}

uint8_t* ObtainBuffer(uint32_t Size)
{
    if (FaultPlanHit(OpObtainBuffer)) return nullptr;
    if (FromHeap(Size)) return static_cast<uint8_t*>(malloc(Size > 0 ? Size : 1));
    size_t Length = MappingLength(Size);
    Mapping Taken;
    int Chosen = ChooseSpare(Length, 1);
    if (Chosen < 0) Chosen = ChooseSpare(Length, 0);
    if (Chosen >= 0)
    {
        Taken = Mappings.Spare[Chosen];
        Mappings.Spare[Chosen] = Mapping();
        if (Taken.Length < Length && !LengthenSpare(&Taken, Length)) return nullptr;
    }
    else
    {
        void* Base = NewMapping(Length);
        if (Base == MAP_FAILED) return nullptr;
        Taken = {Base, Length};
    }
    Mappings.Lent.push_back(Taken);
    return static_cast<uint8_t*>(Taken.Base);
}

// Keeps the mapping Released as a spare: in a free place, else in the place
// of the shortest spare when that is shorter; else it is given back.
static void KeepAsSpare(Mapping Released)
{
    int Place = -1;
    for (int I = 0; I < SpareLimit && Place < 0; I++)
        if (!Mappings.Spare[I].Base) Place = I;
    if (Place < 0)
    {
        Place = 0;
        for (int I = 1; I < SpareLimit; I++)
            if (Mappings.Spare[I].Length < Mappings.Spare[Place].Length) Place = I;
        if (Mappings.Spare[Place].Length >= Released.Length)
        {
            munmap(Released.Base, Released.Length);
            return;
        }
        munmap(Mappings.Spare[Place].Base, Mappings.Spare[Place].Length);
    }
    Mappings.Spare[Place] = Released;
}

// Size is the size the buffer was obtained with.
void ReleaseBuffer(uint8_t* Buffer, uint32_t Size)
{
    if (!Buffer) return;
    if (FromHeap(Size))
    {
        free(Buffer);
        return;
    }
    Mapping Released = {Buffer, MappingLength(Size)};
    for (size_t I = 0; I < Mappings.Lent.size(); I++)
    {
        if (Mappings.Lent[I].Base != Buffer) continue;
        Released = Mappings.Lent[I];
        Mappings.Lent[I] = Mappings.Lent.back();
        Mappings.Lent.pop_back();
        break;
    }
    if (Released.Length > LargestSpare)
        munmap(Released.Base, Released.Length);
    else
        KeepAsSpare(Released);
}

// --- What the run may take ---------------------------------------------------

// Answers the soft limit of Resource, or Infinite where none is set.
static uint64_t SoftLimit(int Resource, uint64_t Infinite)
{
    struct rlimit Limit;
    if (getrlimit(Resource, &Limit) != 0 || Limit.rlim_cur == RLIM_INFINITY) return Infinite;
    return (uint64_t)Limit.rlim_cur;
}

uint64_t MemoryLimit()
{
    uint64_t Space = SoftLimit(RLIMIT_AS, UINT64_MAX), Data = SoftLimit(RLIMIT_DATA, UINT64_MAX);
    return Space < Data ? Space : Data;
}

size_t DescriptorBudget()
{
    const uint64_t Most = 1 << 20;
    uint64_t Open = SoftLimit(RLIMIT_NOFILE, Most);
    return (size_t)(Open < Most ? Open : Most);
}
