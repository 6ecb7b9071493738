// What each fuzz target of this folder shares: the two hooks that reach the
// user, which the engine refers to and a target never calls, and the check
// that ends the run as a finding when a promise is broken.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

void ShowUserMessage(const std::u16string&, uint32_t) {}
void SetProgressText(const std::u16string&) {}

#define CHECK(Condition)                                            \
    do                                                              \
    {                                                               \
        if (!(Condition))                                           \
        {                                                           \
            std::fprintf(stderr, "check failed: %s\n", #Condition); \
            std::abort();                                           \
        }                                                           \
    } while (0)
