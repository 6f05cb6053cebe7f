// HELP: the syntax of the terminal's own commands in twelve groups, each
// line in the notation of the command's own "Syntax:" message.
#pragma once

struct QVTermCommandContext;
struct QVTermReader;

int qvtermHelpCommand(QVTermCommandContext* context, QVTermReader* reader);
