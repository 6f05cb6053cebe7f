// The terminal's one link to the client library's set-up, kept in one place
// so that the program and its tests start the library the same way.
#pragma once

// Initialises the client library and the terminal's own foundation once,
// before the first input is read.
void qtInitClientLibrary();
