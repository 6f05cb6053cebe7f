// Files of the installation's Library folder that the library reads until
// the daemon serves them (the error texts, the keyword list). Not exported;
// nothing is kept or locked here.
#pragma once

#include <string>

// The whole text of Library/<name>, or "" when the folder cannot be found,
// the file is missing, or it is longer than maximum bytes.
std::string qvcReadLibraryFile(const char* name, long maximum);
