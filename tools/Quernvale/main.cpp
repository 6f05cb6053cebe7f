// The database server: serves one database (see server/QVServerEntry.h).
#include "QVServerEntry.h"

int main(int argc, char** argv) { return qvsrvMain(argc, argv); }
