// Member names of a cluster: "<database>[@<host>]" items separated by commas
// or line breaks, as the -rcluster option and the cluster commands give
// them. A host left out is the loopback host.
//
// No state; any thread.
#pragma once

#include <cstddef>

constexpr const char* QVCDBN_LOOPBACK_HOST = "localhost";

// Reads the next item at *cursor into name and host (each of size bytes,
// NUL included) and moves *cursor past its delimiter when another item
// follows (*more = 1). At the end of the text both are empty and the
// result is 1. 0 for an empty database name, or for a name or host that
// does not fit its buffer (never cut).
int qvcdbnParseName(const char** cursor, char* name, size_t nameSize, char* host, size_t hostSize, int* more);
// "<name>@<host>" into buffer, cut to size; returns buffer.
char* qvcdbnUnparseName(char* buffer, size_t size, const char* name, const char* host);
