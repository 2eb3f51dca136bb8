/*
 * The URL rewriter client: a pool of "url_rewrite_program" children that
 * may give each client request a new URL, and the Location rewriter pool.
 */
#ifndef TENVO_REDIRECT_H
#define TENVO_REDIRECT_H

struct clientHttpRequest;
struct helper;

/*
 * A rewriter's answer: its first word, or null for "no rewrite" (no helper
 * answered, the helpers were bypassed or the request could not be sent).
 * The text is valid only during the call.
 */
typedef void RH(void *data, char *result);

/* The "url_rewriter" pool; null until a program is configured. */
extern helper *redirectors;

/*
 * Asks for a rewrite of http's request; handler(data, answer) is called
 * exactly once, possibly before this returns.  data is held locked until
 * then, and an answer for data that went away meanwhile is dropped.
 */
void redirectStart(clientHttpRequest *http, RH *handler, void *data);
void redirectInit(void);
void redirectShutdown(void);

void locationRewriteInit(void);
void locationRewriteShutdown(void);

#endif
