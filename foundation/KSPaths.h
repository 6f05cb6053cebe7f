// Path normalisation and the program search: finding a program's full path
// the way a shell does, and the folder it lives in, which is how every
// program finds its own installation.
//
// Nothing here keeps state or locks; the functions may be called from any
// thread (they read PATH and the current folder).
#pragma once

#include <cstddef>

// In place: collapses runs of "/", drops "." components, drops each
// component with a following "..", and drops a trailing "/". A ".." that
// follows another ".." or starts a relative path stays; one that would climb
// above the root of an absolute path is dropped ("/a/../../b" gives "/b").
// An absolute path that comes to nothing stays "/". Returns the end of the
// result (its terminator), or NULL when the result is empty.
char* ksNormalizePath(char* path);

// The first candidate that exists, is no folder (nor a block device or
// socket, whose type bits hold the folder bit) and that the effective user
// may execute: the name itself when it holds a "/", else each element of
// PATH joined with "/" and the name (an empty element gives "/<name>").
// Candidates are cut to size - 1 characters. Returns pathBuffer, or NULL.
char* ksFindExecutable(const char* name, size_t size, char* pathBuffer);

// The folder of the program found by ksFindExecutable, with suffix appended
// (when not NULL), made absolute against the current folder and normalised.
// Returns pathBuffer, or NULL when the program is not found or the result
// does not fit in size bytes.
char* ksExecutableDirectory(const char* programName, const char* suffix, size_t size, char* pathBuffer);
