// New files beside a destination, and their temporary names: made without a
// name where the system can, else under a temporary name bound to the file's
// identity, so that a stopped run leaves nothing the sweep cannot tell.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// The temporary path beside Destination for the file of the given identity.
std::string BoundTemporaryPath(const std::string& Destination, uint64_t Device, uint64_t Inode, int Kind,
                               int Attempt);

// What a bound name is taken with (see TakeBoundName).
struct BoundNaming
{
    int Fd;                    // the open file to be named; for a new file made under the name, its descriptor
    const std::string* From;   // the path of the file to be given the name
};

// Takes Name for With; answers 1 when it did, 0 with errno (EEXIST: Name
// names something already).
typedef int (*BoundNameTaker)(const std::string& Name, BoundNaming* With);

// Tries the temporary names beside Destination bound to Kind and the
// identity Device, Inode, in turn, each taken by Take, until one is taken or
// a failure is other than a name taken already. Answers 1 with *Named the
// name taken; 0 with errno, *Named the last name tried.
int TakeBoundName(const std::string& Destination, uint64_t Device, uint64_t Inode, int Kind, BoundNameTaker Take,
                  BoundNaming* With, std::string* Named);

// Takers: the open file With->Fd named by a link to it (NameUnnamedFile);
// the file at *With->From given a further name; a new file made under the
// name, With->Fd its descriptor.
int LinkOpenFile(const std::string& Name, BoundNaming* With);
int LinkFromPath(const std::string& Name, BoundNaming* With);
int CreateUnderName(const std::string& Name, BoundNaming* With);

// Gives the open file Fd, made without a name, the temporary name beside
// Destination bound to Kind and the identity Device, Inode, in *Named.
int NameBound(int Fd, const std::string& Destination, uint64_t Device, uint64_t Inode, int Kind, std::string* Named);

// Opens a new file of the permission bits Mode without a name in the folder
// of Destination, when the system and its file system can make one. Answers
// the descriptor; -1 with *MustBeNamed 1 when a file of a name must be made
// instead; -1 with *MustBeNamed 0 on a failure, kept.
int OpenUnnamedBeside(const std::string& Destination, mode_t Mode, int* MustBeNamed);

// Makes a new file beside Destination that is to take its place: without a
// name where the system can (TemporaryPath then is empty), else of a
// temporary name. Answers the descriptor, or -1.
int CreateNewFileBeside(const std::string& Destination, mode_t Mode, std::string* TemporaryPath);

// Gives the complete new file Fd, made without a name, the temporary name
// beside Destination that is bound to it, locked as every temporary file is;
// a file of a temporary name keeps it. Answers the name in *Named.
int NameNewFile(int Fd, const std::string& TemporaryPath, const std::string& Destination, std::string* Named);

// The second step of a new file Fd, of the temporary name TemporaryPath
// (empty when it has none), that is to be Destination: puts its data on the
// disk, then gives it that name in place of a file there, and closes it.
// Answers 1 when it did; else removes it, the failure kept.
int EndNewFile(int Fd, const std::string& TemporaryPath, const std::string& Destination);

// Answers 1 when the file system of the folder Folder keeps no permission
// bits (FAT, exFAT): a new file made there without any shows some, so that
// a temporary file being made bears no mark of it (see OpenTemporaryFile).
// It is told by such a file, made under a temporary name and removed again;
// 0 when none can be made there.
int LosesPermissionBits(const std::string& Folder);

// Closes and removes a new file that is not to be used.
void DiscardTemporaryFile(int Fd, const std::string& TemporaryPath);
