// Prints the number that the temporary name of a file of the given identity
// carries, so that the end-to-end tests make such names as the program does
// instead of keeping a copy of how it makes them:
//
//   plumora_temporary_name DEVICE INODE KIND ATTEMPT    (KIND 1: a new file, 2: a copy)
#include <cstdio>
#include <cstdlib>

#include "platform/TempName.h"

int main(int ArgumentCount, char** Arguments)
{
    if (ArgumentCount != 5)
    {
        std::fprintf(stderr, "usage: plumora_temporary_name DEVICE INODE KIND ATTEMPT\n");
        return 2;
    }
    uint64_t Device = std::strtoull(Arguments[1], nullptr, 10), Inode = std::strtoull(Arguments[2], nullptr, 10);
    int Kind = std::atoi(Arguments[3]), Attempt = std::atoi(Arguments[4]);
    std::printf("%08x\n", BoundTemporaryNumber(Device, Inode, Kind, Attempt));
    return 0;
}
