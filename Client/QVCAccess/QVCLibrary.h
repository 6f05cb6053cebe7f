/* The library frame: initialisation, the peer ping and the password digest.
 *
 * qvcInitialize and qvcEnablePeerPing do their work on their first call
 * only (later calls do nothing); a program calls them before other threads
 * use the library. */
#ifndef QVC_LIBRARY_H
#define QVC_LIBRARY_H

#ifdef __cplusplus
extern "C" {
#endif

void qvcInitialize(void);
void qvcEnablePeerPing(void);
/* The 16-digit digest of password and user into buffer (17 bytes); the
 * empty text when either is missing or the password is empty. */
char* qvcDigestPassword(const char* user, const char* password, char* buffer);

#ifdef __cplusplus
}
#endif

#endif
