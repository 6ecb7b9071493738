// The writer thread of write behind, its jobs and the budget of their buffers.
#include "walk/WriteBehind.h"

#include <cstring>
#include <system_error>

#include "walk/Outcomes.h"

static const size_t BehindJobLimit = 2;
static const uint64_t BehindByteLimit = (uint64_t)4 << 20;
static const uint64_t BehindResultLimit = (uint64_t)2 << 20;  // a larger tag is written at once

uint64_t HeldLength(const WritePiece* Pieces, int PieceCount)
{
    uint64_t Length = 0;
    for (int I = 0; I < PieceCount; I++)
        if (Pieces[I].Data) Length += Pieces[I].Length;
    return Length;
}

int FitsBehind(uint64_t Length) { return Length <= BehindResultLimit; }

// New files begun behind the walk whose flushes are waited for together.
static const size_t BehindGroupLimit = 64;

// Marks Entry done with its outcome set; a failure that stops the job gives
// up every job behind it. Under the writer's lock.
static void EndJob(BackgroundWriter* Behind, OutputJob* Entry, int GivenUp)
{
    if (!GivenUp && FailureStopsTheJob(Entry->Result, Behind->KeepGoing)) Behind->GivenUp = 1;
    Entry->GivenUp = GivenUp;
    Entry->Done = 1;
    Behind->Unfinished--;
    Behind->Changed.notify_all();
}

// Puts the buffer of the job Entry, whose bytes are written, back among the
// spares (or lets it go). Under the writer's lock.
static void ReturnBuffer(BackgroundWriter* Behind, OutputJob* Entry)
{
    if (!Entry->Bytes) return;
    if (Behind->Spare.size() < BehindJobLimit)  // kept, and still counted
        Behind->Spare.emplace_back(std::move(Entry->Bytes), Entry->Capacity);
    else
        Behind->BytesHeld -= Entry->Capacity;
    Entry->Bytes.reset();
    Entry->Capacity = 0;
}

// The new files begun behind the walk, waiting for their names; a fixed
// array, so that keeping one takes no memory.
struct BegunFiles
{
    OutputJob* Jobs[BehindGroupLimit];
    size_t Count;
};

// The first step of a job that is not given up: its new file begun (*Begins
// 1), or its outcome set. The steps take memory (the names, the record of
// the files written): an allocation that fails there is the job's memory
// failure, as it is in the walk's thread, and the writer goes on.
static void BeginJob(BackgroundWriter* Behind, OutputJob* Entry, int* Begins)
{
    *Begins = 0;
    try
    {
        if (IsTakenByRun(Behind->Written, &Entry->Folder, Entry->OutputPath))
        {
            Entry->Result.Outcome = OutputOutcome(&Entry->Result, OutputNameTaken, 0);
            return;
        }
        // The job stays where it is in the queue: its source's place too.
        for (int I = 0; I < Entry->PieceCount; I++)
            if (!Entry->Pieces[I].Data) Entry->Pieces[I].From = &Entry->Source;
        int Answer = Entry->Copy ? BeginCopyIn(&Entry->Folder, Entry->Result.FilePath, Entry->OutputPath, 1,
                                               &Entry->Pending)
                                 : BeginNewFileIn(&Entry->Folder, Entry->OutputPath, Entry->Pieces, Entry->PieceCount,
                                                  &Entry->Source, Behind->KeepTimes, &Entry->Pending);
        *Begins = Answer == ReplacePending;
        if (Answer == ReplaceDone) RememberWritten(Behind->Written, &Entry->Folder, Entry->OutputPath);
        if (!*Begins) Entry->Result.Outcome = OutcomeOfReplace(Answer, &Entry->Result);
    }
    catch (...)
    {
        AbandonReplaceFileContents(&Entry->Pending);
        *Begins = 0;
        Entry->Result.Outcome = FileNoMemory;
    }
}

// The second step of a job begun: its new file named, unless a file of the
// run took the name meanwhile (a job before it in the group, of a name that
// the file system takes for the same); memory failures as in BeginJob.
static void NameJob(BackgroundWriter* Behind, OutputJob* Entry)
{
    try
    {
        if (IsTakenByRun(Behind->Written, &Entry->Folder, Entry->OutputPath))
        {
            AbandonReplaceFileContents(&Entry->Pending);
            Entry->Result.Outcome = OutputOutcome(&Entry->Result, OutputNameTaken, 0);
            return;
        }
        int Answer = FinishReplaceFileContents(&Entry->Pending);
        Entry->Result.Outcome = OutcomeOfReplace(Answer, &Entry->Result);
        if (Answer == ReplaceDone) RememberWritten(Behind->Written, &Entry->Folder, Entry->OutputPath);
    }
    catch (...)
    {
        AbandonReplaceFileContents(&Entry->Pending);
        Entry->Result.Outcome = FileNoMemory;
    }
}

// The second step of the new files in Begun, in the order they were begun:
// each named (see NameJob), unless a failure before it stopped the job.
static void FinishGroup(BackgroundWriter* Behind, BegunFiles* Begun)
{
    for (size_t I = 0; I < Begun->Count; I++)
    {
        OutputJob* Entry = Begun->Jobs[I];
        int GivenUp;
        {
            std::lock_guard<std::mutex> Hold(Behind->Lock);
            GivenUp = Behind->GivenUp;
        }
        if (GivenUp)
        {
            AbandonReplaceFileContents(&Entry->Pending);
            Entry->Result.Outcome = FileUntouched;
            Entry->Result.Reason = LeftUnsaid;
        }
        else
        {
            NameJob(Behind, Entry);
        }
        CloseFolder(&Entry->Folder);
        std::lock_guard<std::mutex> Hold(Behind->Lock);
        EndJob(Behind, Entry, GivenUp);
    }
    Begun->Count = 0;
}

// The writer thread takes the jobs in the order they came and begins each
// one's new file (see BeginNewFileIn), its buffer free again then; the
// files begun are flushed and named together, once as many as the
// descriptors allow (64 at most) are begun, the walk waits for them with no
// job left to begin, the writer is to stop, or a
// job is done without a new file (failed, or not written). Whether a file
// of the run took its destination is asked as each is begun and again
// before it is named: a job before it, in the same folder, may have been
// written there under a name that the file system takes for the same. After
// a failure that stops the job it writes none of the jobs behind it: each
// is given up, left as not reached.
static void WriteBehindTheWalk(BackgroundWriter* Behind)
{
    BegunFiles Begun;  // jobs stay where they are until done: the walk takes only jobs done
    Begun.Count = 0;
    std::unique_lock<std::mutex> Hold(Behind->Lock);
    for (;;)
    {
        int NoneWaits = Behind->Taken == Behind->Jobs.size();
        if (Begun.Count > 0 &&
            (Begun.Count >= Behind->GroupLimit || Begun.Count >= BehindGroupLimit ||
             (NoneWaits && (Behind->Draining || Behind->Stopping))))
        {
            Hold.unlock();
            FinishGroup(Behind, &Begun);
            Hold.lock();
            continue;
        }
        Behind->Changed.wait(Hold, [&] {
            return Behind->Stopping || Behind->Taken < Behind->Jobs.size() || (Behind->Draining && Begun.Count > 0);
        });
        if (Behind->Taken == Behind->Jobs.size() && Begun.Count > 0) continue;  // drained above
        if (Behind->Taken == Behind->Jobs.size()) return;
        OutputJob& Entry = Behind->Jobs[Behind->Taken++];
        int GivenUp = Behind->GivenUp;
        Hold.unlock();
        int Begins = 0;
        if (GivenUp)
        {
            Entry.Result.Outcome = FileUntouched;
            Entry.Result.Reason = LeftUnsaid;
        }
        else
        {
            BeginJob(Behind, &Entry, &Begins);
        }
        CloseFile(&Entry.Source);  // its bytes are copied
        if (!Begins) CloseFolder(&Entry.Folder);
        // A job done at once comes after the files begun before it: they are
        // named first, and when one of them stops the job, this one was not
        // reached.
        if (!Begins && Begun.Count > 0)
        {
            FinishGroup(Behind, &Begun);
            std::lock_guard<std::mutex> Check(Behind->Lock);
            if (!GivenUp && Behind->GivenUp)
            {
                GivenUp = 1;
                Entry.Result.Outcome = FileUntouched;
                Entry.Result.Reason = LeftUnsaid;
            }
        }
        Hold.lock();
        Behind->Unwritten--;
        ReturnBuffer(Behind, &Entry);
        if (Begins)
        {
            Begun.Jobs[Begun.Count++] = &Entry;
            Behind->Changed.notify_all();
        }
        else
        {
            EndJob(Behind, &Entry, GivenUp);
        }
    }
}

void StopWriter(BackgroundWriter* Behind)
{
    if (!Behind->Thread.joinable()) return;
    {
        std::lock_guard<std::mutex> Hold(Behind->Lock);
        Behind->Stopping = 1;
    }
    Behind->Changed.notify_all();
    Behind->Thread.join();
}

BackgroundWriter::~BackgroundWriter() { StopWriter(this); }

void ResetWriter(BackgroundWriter* Behind, int KeepTimes, int KeepGoing)
{
    StopWriter(Behind);
    Behind->Jobs.clear();
    Behind->Taken = 0;
    Behind->Unfinished = 0;
    Behind->Unwritten = 0;
    Behind->Draining = 0;
    Behind->GroupLimit = BehindGroupLimit;
    Behind->Spare.clear();
    Behind->BytesHeld = 0;
    Behind->Stopping = 0;
    Behind->GivenUp = 0;
    Behind->KeepTimes = KeepTimes;
    Behind->KeepGoing = KeepGoing;
}

int WaitForWriter(BackgroundWriter* Behind)
{
    std::unique_lock<std::mutex> Hold(Behind->Lock);
    Behind->Draining++;
    Behind->Changed.notify_all();
    Behind->Changed.wait(Hold, [&] { return Behind->Unfinished == 0; });
    Behind->Draining--;
    return Behind->GivenUp;
}

int WaitForWrites(BackgroundWriter* Behind)
{
    std::unique_lock<std::mutex> Hold(Behind->Lock);
    Behind->Changed.wait(Hold, [&] { return Behind->Unwritten == 0; });
    return Behind->GivenUp;
}

// The spare that holds Length bytes, the shortest such; -1 when none does.
static int SpareFor(const BackgroundWriter& Behind, uint64_t Length)
{
    int Chosen = -1;
    for (size_t I = 0; I < Behind.Spare.size(); I++)
        if (Behind.Spare[I].second >= Length && (Chosen < 0 || Behind.Spare[I].second < Behind.Spare[Chosen].second))
            Chosen = (int)I;
    return Chosen;
}

// Answers 1 when a buffer of Length bytes can be had within the bytes the
// writer may hold: a spare that holds it, or a new one once the spares go.
static int HasRoomFor(const BackgroundWriter& Behind, uint64_t Length)
{
    if (Behind.Unwritten >= BehindJobLimit || (Behind.GroupLimit < 2 && Behind.Unwritten >= 1)) return 0;
    if (SpareFor(Behind, Length) >= 0) return 1;
    uint64_t Spares = 0;
    for (const auto& Kept : Behind.Spare) Spares += Kept.second;
    return Behind.BytesHeld - Spares + Length <= BehindByteLimit;
}

// Takes a buffer of Length bytes, HasRoomFor being 1: a spare, or a new one
// in place of the spares. Answers its size.
static uint32_t TakeBuffer(BackgroundWriter* Behind, uint64_t Length, std::unique_ptr<uint8_t[]>* Buffer)
{
    int Chosen = SpareFor(*Behind, Length);
    if (Chosen >= 0)
    {
        uint32_t Size = Behind->Spare[Chosen].second;
        *Buffer = std::move(Behind->Spare[Chosen].first);
        Behind->Spare.erase(Behind->Spare.begin() + Chosen);
        return Size;
    }
    for (const auto& Kept : Behind->Spare) Behind->BytesHeld -= Kept.second;
    Behind->Spare.clear();
    Buffer->reset(new uint8_t[Length]);
    Behind->BytesHeld += Length;
    return (uint32_t)Length;
}

// Waits until a job whose buffer takes Length bytes may be handed to the
// writer; answers FileQueued with *Entry's buffer taken, or as QueueOutput
// answers when it may not.
static int MakeRoomBehind(BackgroundWriter* Behind, std::unique_lock<std::mutex>* Hold, uint64_t Length,
                          FileResult* Result, OutputJob* Entry)
{
    Behind->Changed.wait(*Hold,
                         [&] { return Behind->GivenUp || Behind->Unwritten == 0 || HasRoomFor(*Behind, Length); });
    if (Behind->GivenUp || !HasRoomFor(*Behind, Length))
    {
        if (!Behind->GivenUp) return NoRoomBehind;
        Result->Reason = LeftUnsaid;
        return FileUntouched;
    }
    Entry->Capacity = Length > 0 ? TakeBuffer(Behind, Length, &Entry->Bytes) : 0;
    return FileQueued;
}

// Hands Entry, its result, destination and folder held for it, to the writer.
static void HandOver(BackgroundWriter* Behind, OutputJob* Entry, const FileResult* Result,
                     const std::u16string& OutputPath, const PlatformFolder* Held)
{
    Entry->Result = *Result;
    Entry->Result.Outcome = FileQueued;
    Entry->OutputPath = OutputPath;
    Entry->Folder = *Held;
    Entry->Done = 0;
    Entry->GivenUp = 0;
    std::lock_guard<std::mutex> Hold(Behind->Lock);
    Behind->Jobs.push_back(std::move(*Entry));
    Behind->Unfinished++;
    Behind->Unwritten++;
    Behind->Changed.notify_all();
}

int QueueOutput(BackgroundWriter* Behind, PlatformFile* Source, FileResult* Result, const PlatformFolder* Folder,
                const std::u16string& OutputPath, const WritePiece* Pieces, int PieceCount, uint64_t Length)
{
    PlatformFolder Held;
    if (!DuplicateFolder(Folder, &Held)) return NoRoomBehind;
    OutputJob Entry;
    std::unique_lock<std::mutex> Hold(Behind->Lock);
    int Room = MakeRoomBehind(Behind, &Hold, Length, Result, &Entry);
    Hold.unlock();
    if (Room != FileQueued)
    {
        CloseFolder(&Held);
        return Room;
    }
    // The pieces in memory go to the buffer; a piece of the source stays
    // one, copied by the writer from the source it takes over.
    uint8_t* At = Entry.Bytes.get();
    Entry.PieceCount = PieceCount;
    for (int I = 0; I < PieceCount; I++)
    {
        Entry.Pieces[I] = Pieces[I];
        if (!Pieces[I].Data) continue;
        std::memcpy(At, Pieces[I].Data, (size_t)Pieces[I].Length);
        Entry.Pieces[I].Data = At;
        At += Pieces[I].Length;
    }
    // Its folder stays for the walk to close: the copy needs only the file.
    Entry.Source = *Source;
    Entry.Source.Folder = -1;
    Source->Handle = -1;
    Entry.Copy = 0;
    HandOver(Behind, &Entry, Result, OutputPath, &Held);
    return FileQueued;
}

int QueueCopy(BackgroundWriter* Behind, FileResult* Result, const PlatformFolder* Folder,
              const std::u16string& OutputPath)
{
    PlatformFolder Held;
    if (!DuplicateFolder(Folder, &Held)) return NoRoomBehind;
    OutputJob Entry;
    std::unique_lock<std::mutex> Hold(Behind->Lock);
    int Room = MakeRoomBehind(Behind, &Hold, 0, Result, &Entry);
    Hold.unlock();
    if (Room != FileQueued)
    {
        CloseFolder(&Held);
        return Room;
    }
    Entry.PieceCount = 0;
    Entry.Source.Handle = -1;  // the writer opens the file
    Entry.Copy = 1;
    HandOver(Behind, &Entry, Result, OutputPath, &Held);
    return FileQueued;
}

int StartWriter(BackgroundWriter* Behind)
{
    if (Behind->Thread.joinable()) return 1;
    try
    {
        Behind->Thread = std::thread(WriteBehindTheWalk, Behind);
    }
    catch (const std::system_error&)
    {
        return 0;
    }
    return 1;
}

int HasOutputs(BackgroundWriter* Behind, int OldestDone)
{
    std::lock_guard<std::mutex> Hold(Behind->Lock);
    return !Behind->Jobs.empty() && (!OldestDone || Behind->Jobs.front().Done);
}

int TakeOutputs(BackgroundWriter* Behind, std::vector<FileResult>* Finished, int WaitForAll)
{
    int GivenUp = 0;
    std::unique_lock<std::mutex> Hold(Behind->Lock);
    while (!Behind->Jobs.empty())
    {
        if (!WaitForAll && !Behind->Jobs.front().Done) break;
        if (!Behind->Jobs.front().Done)
        {
            Behind->Draining++;
            Behind->Changed.notify_all();
            Behind->Changed.wait(Hold, [&] { return Behind->Jobs.front().Done != 0; });
            Behind->Draining--;
        }
        OutputJob& Entry = Behind->Jobs.front();
        GivenUp += Entry.GivenUp;
        Finished->push_back(std::move(Entry.Result));
        Behind->Jobs.pop_front();
        Behind->Taken--;
    }
    return GivenUp;
}
