// What a stopped run left behind, completed or removed: the write through a
// file that its open finds unfinished, and the temporary files that the
// sweep of a folder finds.
#pragma once

#include <sys/stat.h>

#include <string>

// Before the open file Fd at Path, of the status *Status, is read: completes
// a write through it that a stopped run left unfinished, from the copy
// beside it or the one its mark names, when this run may trust that copy
// (see MayTrustCopy in Recovery.cpp). NamedByLink tells that the file was
// opened through a link at Path, which then leads to its place; else its
// place is Path. Answers an OpenRefusal: none when nothing was pending or it
// is complete now (Status then is the file's status after it); in use when
// a copy is there that another run holds or that could not be used; foreign
// copy, with its path in *ForeignCopy, when the copy is another user's or
// cannot be read; no resources when the copy could not be looked for.
int FinishInterruptedWrite(int Fd, const std::string& Path, int NamedByLink, struct stat* Status,
                           std::string* ForeignCopy);
