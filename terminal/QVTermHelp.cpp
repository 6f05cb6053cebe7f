/*
 * Prints the syntax summary of the terminal's commands from a constant table. Each entry pairs a
 * heading with one string that already holds its line breaks and indentation, and the handler
 * walks the table from top to bottom and sends both parts to the reader's message output. No
 * session is needed and nothing is changed. The text is independent of the dispatcher's command
 * table, so a change to a command's syntax has to be made here separately.
 */
#include "QVTermHelp.h"

#include "QVTermOutput.h"

namespace {

// Both pointers refer to string literals, so an entry owns nothing and the table needs no set-up
// or release.
struct HelpGroup {
  const char* heading;
  // Holds the whole body of the group, not one line: the line breaks inside it are the sole
  // separators, and the last line carries one too.
  const char* lines;  // each line indented by four blanks, continuations deeper
};

// Neighbouring literals without a comma between them join into one string, so the comma belongs
// after the last line of a group and not after each line. Each line needs its own "\n" at the end;
// a continuation has it as well, as in CREATE DATABASE, where "[OPTIONS" starts a new output line
// eight blanks deep. In the autostart group eight blanks mark the sub commands instead. Groups
// appear on screen in the order they have here.
const HelpGroup groups[] = {
    {"QUILLTERM database commands:",
     "    CREATE DATABASE <database-name> [ON | @ | HOST <host-name>] [PASSWORD '<password>']\n"
     "        [OPTIONS '<options>'];\n"
     "    START DATABASE <database-name> [ON | @ | HOST <host-name>] [PASSWORD '<password>']\n"
     "        [OPTIONS '<options>'];\n"
     "    DELETE DATABASE <database-name> [ON | @ | HOST <host-name>] [PASSWORD '<password>'];\n"
     "    STOP DATABASE;\n"
     "    STOP DATABASE <database-name> [ON | @ | HOST <host-name>];\n"},
    {"QUILLTERM connection commands:",
     "    CONNECT TO <database-name>|<port-number> [ON | @ | HOST <host-name>]\n"
     "        [DATABASE PASSWORD '<password>'] [AS <session-name>]\n"
     "        [USER <user-name>] [PASSWORD '<password>'];\n"
     "    CONNECT TO DEFAULT;\n"
     "    SET CONNECTION <connection-name>;\n"
     "    SET CONNECTION DEFAULT;\n"
     "    DISCONNECT <connection-name>;\n"
     "    DISCONNECT CURRENT;\n"
     "    DISCONNECT ALL;\n"
     "    SHOW CONNECTIONS;\n"},
    {"QUILLTERM password commands:",
     "    SET DATABASE PASSWORD ['<password>'];\n"
     "    SET PASSWORD ['<password>'] [USER <user-name>] [OLD '<password>'];\n"},
    {"QUILLTERM default database commands:",
     "    SET DEFAULT DATABASE <database-name> [ON | @ | HOST <host-name>]\n"
     "        [DATABASE PASSWORD '<password>'] [PASSWORD '<password>']\n"
     "        [HOST PASSWORD '<password>'];\n"
     "    SHOW DEFAULT DATABASE;\n"},
    {"QUILLTERM replicator commands:",
     "    START REPLICATOR [PASSWORD '<password>'] [OPTIONS '<options>'];\n"
     "    STOP REPLICATOR;\n"
     "    CREATE CLIENT <database-name> [ON | @ | HOST <host-name>]\n"
     "        [DATABASE PASSWORD '<password>'] [PASSWORD '<password>'];\n"
     "    ADD CLIENT <database-name> [ON | @ | HOST <host-name>]\n"
     "        [DATABASE PASSWORD '<password>'] [PASSWORD '<password>'];\n"
     "    REMOVE CLIENT <database-name> [ON | @ | HOST <host-name>];\n"
     "    SHOW CLIENTS;\n"},
    {"QUILLTERM clustering commands:",
     "    CREATE CLUSTER [OPTIONS '<options>'];\n"
     "    START CLUSTER;\n"
     "    STOP CLUSTER;\n"
     "    SHOW CLUSTER [DESCRIPTOR | ALL];\n"
     "    SET CLUSTER DESCRIPTOR;\n"
     "    ADD MEMBER <database-name> [ON | @ | HOST <host-name>] [OPTIONS '<options>'];\n"
     "    START MEMBER <database-name> [ON | @ | HOST <host-name>] [OPTIONS '<options>'];\n"
     "    REMOVE MEMBER <database-name> [ON | @ | HOST <host-name>];\n"
     "    STOP MEMBER <database-name> [ON | @ | HOST <host-name>];\n"
     "    SHOW MEMBER <database-name> [ON | @ | HOST <host-name>] [DESCRIPTOR | ALL];\n"
     "    SET MEMBER <database-name> [ON | @ | HOST <host-name>] MAJORITY TRUE | FALSE;\n"
     "    SET MEMBER <database-name> [ON | @ | HOST <host-name>] READONLY TRUE | FALSE;\n"},
    {"QUILLTERM autostart command:",
     "    AUTOSTART [ON | HOST <host-name>];\n"
     "    Autostart sub commands:\n"
     "        SHOW;\n"
     "        ADD <database-name> [OPTIONS '<options>'];\n"
     "        OPTIONS <database-name> '<options>';\n"
     "        DELETE <database-name>;\n"
     "        SAVE;\n"
     "        EXIT;\n"
     "        QUIT;\n"},
    {"QUILLTERM show commands:",
     "    SHOW USAGE;\n"
     "    SHOW DATABASE LOG [<database-name> [ON | @ | HOST <host-name>]];\n"
     "    SHOW DATABASES [ON | HOST <host-name>];\n"
     "    SHOW DATABASE [FULL];\n"
     "    SHOW LOGS;\n"
     "    SHOW MEMORY;\n"
     "    SHOW CACHES;\n"
     "    SHOW CACHES FULL;\n"
     "    SHOW CACHES <table-name>;\n"
     "    SHOW TRANSACTION [FULL];\n"
     "    SHOW SCHEMA <schema-name> [FULL];\n"
     "    SHOW TABLE <table-name> [FULL];\n"
     "    SHOW VIEW <view-name> [FULL];\n"
     "    SHOW SIZE;\n"
     "    SHOW SIZE FULL;\n"
     "    SHOW SIZE <table-name>;\n"
     "    SHOW HISTORY;\n"},
    {"QUILLTERM agent commands:",
     "    STOP AGENT <agent-number>;\n"
     "    INTERRUPT AGENT <agent-number>;\n"},
    {"QUILLTERM set commands:",
     "    SET OUTPUT [<filename>];\n"
     "    SET FORMAT ROW | COLUMN | XML | SUPPRESS | '<template>';\n"},
    {"QUILLTERM timing commands:",
     "    START STOPWATCH;\n"
     "    LAPTIME ['<comment>'];\n"
     "    STOP STOPWATCH ['<comment>'];\n"
     "    SLEEP <seconds>;\n"
     "    SHOW TIMEZONE;\n"},
    {"QUILLTERM others commands:",
     "    DEFINE BLOB|CLOB|CHAR <name> LENGTH <integer> VALUE {<hex-digits>};\n"
     "    DEFINE BLOB|CLOB|CHAR <name> FILE <file-name>;\n"
     "    SCRIPT <filename>;\n"
     "    EXIT;\n"
     "    QUIT;\n"},
};

}  // namespace

// The scanner is not touched, so words after HELP have no effect: there is one text for all forms.
// The context is left unnamed because it is not used.
int qvtermHelpCommand(QVTermCommandContext*, QVTermReader* reader) {
  for (const HelpGroup& group : groups) {
    // The leading line break sets the groups apart with a blank line. The heading is passed as an
    // argument, not as the format, so a percent sign in it would print as it stands.
    qvtermPrintMessageFormat(reader, "\n%s\n", group.heading);
    qvtermPrintMessage(reader, group.lines);
  }
  // 1 reports the statement as handled; with 0 the dispatcher would send HELP to the server as
  // SQL.
  return 1;
}
