/*
 * Counts the calls the shared plan's mask selects, failing one.
 */
#include "platform/FaultPlan.h"

FaultPlan Faults = {0, 0, OpAllFaults, 0, 0};

int FaultPlanHit(int Op)
{
    if (Faults.FailAtCall == 0 || (Faults.OpMask & Op) == 0) return 0;
    Faults.Calls++;
    // Calls after the failed one succeed again.
    if (Faults.Calls != Faults.FailAtCall) return 0;
    Faults.Fired = 1;
    return 1;
}
