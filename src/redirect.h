/*
 * The URL rewriter and Location rewriter helper pools.  They start once
 * helper pools exist; until then "url_rewrite_program" runs nothing.
 */
#ifndef TENVO_REDIRECT_H
#define TENVO_REDIRECT_H

void redirectInit(void);
void redirectShutdown(void);
void locationRewriteInit(void);
void locationRewriteShutdown(void);

#endif
