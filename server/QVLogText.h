// Texts from outside (a session name, a command's argument, an SQL text, a
// reply built from names) as they go into a line of a log or trace: a line
// end in one is written \n or \r, so it can never start a line of its own
// and pass for one the server wrote. The server's logs and traces (the SQL
// log, the connection log, the debug traces) write such texts through
// here, so the rule is one. Any thread may call it.
#pragma once

#include <string>
#include <string_view>

// The text with its line ends written \n and \r. escapeQuotes also puts a
// backslash before each '"' and '\' (a name between quotes, or beside
// another, stays told apart, and an escape written stays unlike a text's own
// backslash). A text without any of these comes back as it stands.
std::string qvsrvLogText(std::string_view text, bool escapeQuotes);
