/* The keyword list: the reserved words of SQL, loaded once per process from
 * the keyword text ("<count>\n" and one word a line) and then only read.
 *
 * The text comes from the daemon of the handler given to qvckwLoadKeywords
 * (its keyword file); while no daemon answers, from the installation's
 * Library/Keywords.txt. Keyword positions are 32-bit, so a text of any
 * length loads whole.
 *
 * Process-wide state without a lock: the first load must not run on two
 * threads at once; after it the list is only read. The list is never freed. */
#ifndef QVC_KEYWORDS_H
#define QVC_KEYWORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct QVCExecHandler;

/* 1 when the list is (or already was) loaded; 0 when no text could be had
 * (without a handler, only a text kept by an earlier attempt is used). */
int32_t qvckwLoadKeywords(struct QVCExecHandler* handler);
/* 1 when word equals a keyword byte for byte; loads without a handler first. */
int32_t qvckwIsKeyword(const char* word);
int32_t qvckwCount(void);
/* The keyword at index (owned by the list); NULL when index is not below the count. */
const char* qvckwKeywordAtIndex(int32_t index);

/* Not exported. */
/* Where the keyword text of a daemon comes from: a new text (free()) or
 * NULL. The daemon handler sets it; tests set fakes. NULL: the daemon is
 * not asked. */
typedef char* (*QVCKeywordsTextFunction)(struct QVCExecHandler* handler);
void qvckwSetKeywordsTextFunction(QVCKeywordsTextFunction function);
/* Forgets the list and the kept text (tests only). */
void qvckwReset(void);

#ifdef __cplusplus
}
#endif

#endif
