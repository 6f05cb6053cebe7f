// Table caches preloaded at start: every TABLE_CACHE_SETTINGS row whose
// PRELOAD column begins with "Y" names a table whose storage table is
// opened (and so read into its cache) before the server accepts clients.
// Runs on the start-up thread in a transaction of its own.
#pragma once

struct QVServer;

// 1 when the transaction committed; the lines say what was loaded.
int qvsrvPreloadTableCaches(QVServer* server);
