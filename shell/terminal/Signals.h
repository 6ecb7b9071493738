// Ctrl-C (SIGINT), SIGTERM and SIGHUP as the Cancel of the job: the file in
// hand is finished, the results done are put in place, and the program then
// ends by the same signal, so that the shell sees 128 + its number. SIGPIPE
// is ignored: a closed standard output is found by its write (TerminalHooks.h).
#pragma once

#include <signal.h>

// Installs the handlers, which set the job's AbortRequested. A read of the
// terminal that they interrupt ends as at the end of the input.
void InstallCancelSignals();

// Answers the first signal that cancelled the run, 0 when none came.
int CancelSignal();

// Blocks the cancel signals in the calling thread, so that a thread started
// now takes none of them; *Saved receives the mask to go back to.
void BlockCancelSignals(sigset_t* Saved);
void RestoreSignalMask(const sigset_t* Saved);

// Ends the process after Signal: SIGPIPE by its default action, a cancel by
// exiting with 128 + the signal's number.
[[noreturn]] void EndBySignal(int Signal);
