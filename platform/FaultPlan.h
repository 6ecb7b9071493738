// Fault injection for tests: each operation of the platform layer that can
// fail first asks the plan whether to fail. A test sets FailAtCall to n and
// the n-th counted call fails; 0 turns the plan off.
#pragma once

enum FaultOp
{
    OpOpen = 1 << 0,
    OpSize = 1 << 1,
    OpRead = 1 << 2,
    OpWrite = 1 << 3,
    OpFlush = 1 << 4,
    OpReplace = 1 << 5,
    OpCreateFolder = 1 << 6,
    OpObtainBuffer = 1 << 7,
    OpCreateFile = 1 << 8,
    OpListFolder = 1 << 9,
    OpAllFaults = 0x3FF,
    // Not among all faults, each asked for by a test of its own: a double
    // failure of the Windows replace (the old file gone, the new one kept),
    // a folder that refuses a new file as access denied (Windows), and a
    // file system that refuses to give a file permission bits with the
    // plan's Error (POSIX: EPERM where the kernel's FAT drivers cannot store
    // them, ENOSYS from FAT through FUSE).
    OpStrandReplace = 1 << 10,
    OpDenyCreate = 1 << 11,
    OpRefuseMode = 1 << 12
};

struct FaultPlan
{
    int FailAtCall;  // 0: never fail
    int Calls;       // calls counted so far
    int OpMask;      // which operations are counted (FaultOp bits)
    int Fired;       // 1 once the planned failure was delivered
    int Error;       // the errno of a planned refusal (OpRefuseMode)
};

extern FaultPlan Faults;

// Answers 1 when this call of Op is the one the plan fails.
int FaultPlanHit(int Op);
