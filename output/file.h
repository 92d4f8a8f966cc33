// Files replaced whole or not at all.
#pragma once

#include <cstddef>

// Writes size bytes as the file name so that, at every instant, the name
// holds either what it held before or the complete new file: the bytes go
// into a spare file in the same folder, which is then renamed over the
// name.  The replaced file, when it was a regular file with no other name,
// becomes the next spare, so that its blocks are written over rather than
// freed and allocated again.  A name that is a symbolic link is replaced by
// the new file; the link's target is left alone.  Returns false, with errno
// saying why, when the file could not be written; the spare is then removed
// and the name keeps what it held.
//
// The spare files are named ".vortrace-<process id>-spare.tmp" (and, for a
// moment, "...-old.tmp").  A process that is killed may leave them behind;
// the first replace_file in a folder removes those of processes that no
// longer run.  Calls may come from any thread, one at a time per folder.
bool replace_file(const char* name, const unsigned char* bytes, std::size_t size);

// Removes the spare files that replace_file keeps in every folder it wrote
// to.  Call it when no more files will be written.
void remove_spare_files();
