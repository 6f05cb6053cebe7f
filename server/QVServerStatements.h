// The statements the dispatcher runs inline that act on the server: the
// log switches, CREATE and DROP TRANSACTION LOG, SET TRANSACTION LOG LIMIT,
// UPDATE BLACK AND WHITE CACHE; DROP BUSY ACTION and DROP CONNECTION
// answer exception 123 until the control of other connections is built.
// DROP TABLE ENCRYPTION waits for the table layer's operation (the
// dispatcher answers 123 for it). Installed into the dispatcher by
// qvacInstallServices; each runs on the connection's thread.
#pragma once

// Puts the executors in the dispatcher's table.
void qvsrvInstallServerStatements();
