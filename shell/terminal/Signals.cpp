#include "shell/terminal/Signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "walk/JobState.h"

static const int CancelSignals[] = {SIGINT, SIGTERM, SIGHUP};

static volatile sig_atomic_t FirstSignal = 0;

static void OnCancelSignal(int Signal)
{
    if (!FirstSignal) FirstSignal = Signal;
    Job.AbortRequested = 1;  // a lock-free atomic: safe in a handler
}

void InstallCancelSignals()
{
    struct sigaction Action;
    std::memset(&Action, 0, sizeof Action);
    Action.sa_handler = OnCancelSignal;
    sigemptyset(&Action.sa_mask);
    for (int Signal : CancelSignals) sigaddset(&Action.sa_mask, Signal);
    // No SA_RESTART: a read of the answer to a question ends at the signal.
    for (int Signal : CancelSignals) sigaction(Signal, &Action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int CancelSignal() { return FirstSignal; }

void BlockCancelSignals(sigset_t* Saved)
{
    sigset_t Blocked;
    sigemptyset(&Blocked);
    for (int Signal : CancelSignals) sigaddset(&Blocked, Signal);
    pthread_sigmask(SIG_BLOCK, &Blocked, Saved);
}

void RestoreSignalMask(const sigset_t* Saved) { pthread_sigmask(SIG_SETMASK, Saved, nullptr); }

void EndBySignal(int Signal)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // A closed pipe ends the program as it ends any other that writes into
    // one; a cancel exits with 128 + the signal's number, as a shell reports a
    // program that the signal ended.
    if (Signal == SIGPIPE)
    {
        signal(Signal, SIG_DFL);
        sigset_t Only;
        sigemptyset(&Only);
        sigaddset(&Only, Signal);
        pthread_sigmask(SIG_UNBLOCK, &Only, nullptr);
        raise(Signal);
    }
    _exit(128 + Signal);
}
