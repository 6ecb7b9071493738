// Buffers on Windows: each buffer lives in a private heap of its own,
// created with the buffer's size as its initial size, so that it is exactly
// that size and releasing it gives all of it back (HeapDestroy).
#include "platform/win32/Calls.h"

#include <vector>

#include "platform/FaultPlan.h"
#include "platform/Platform.h"

// Which heap holds which buffer.
struct HeapBuffer
{
    uint8_t* Buffer;
    HANDLE Heap;
};
static std::vector<HeapBuffer> HeapBuffers;
static SRWLOCK HeapBuffersLock = SRWLOCK_INIT;

uint8_t* ObtainBuffer(uint32_t Size)
{
    if (FaultPlanHit(OpObtainBuffer)) return nullptr;
    SIZE_T Length = Size > 0 ? Size : 1;
    HANDLE Heap = HeapCreate(0, Length, 0);
    if (!Heap) return nullptr;
    uint8_t* Buffer = static_cast<uint8_t*>(HeapAlloc(Heap, 0, Length));
    if (!Buffer)
    {
        HeapDestroy(Heap);
        return nullptr;
    }
    AcquireSRWLockExclusive(&HeapBuffersLock);
    HeapBuffers.push_back({Buffer, Heap});
    ReleaseSRWLockExclusive(&HeapBuffersLock);
    return Buffer;
}

void ReleaseBuffer(uint8_t* Buffer, uint32_t)
{
    if (!Buffer) return;
    HANDLE Heap = nullptr;
    AcquireSRWLockExclusive(&HeapBuffersLock);
    for (size_t I = 0; I < HeapBuffers.size(); I++)
    {
        if (HeapBuffers[I].Buffer != Buffer) continue;
        Heap = HeapBuffers[I].Heap;
        HeapBuffers[I] = HeapBuffers.back();
        HeapBuffers.pop_back();
        break;
    }
    ReleaseSRWLockExclusive(&HeapBuffersLock);
    if (Heap) HeapDestroy(Heap);
}

uint64_t MemoryLimit() { return UINT64_MAX; }

size_t DescriptorBudget() { return (size_t)1 << 20; }
