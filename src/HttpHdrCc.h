/*
 * Cache-Control values: the directive table, parsing from the joined list
 * of a set's Cache-Control fields, packing back into text, statistics.
 */
#ifndef TENVO_HTTPHDRCC_H
#define TENVO_HTTPHDRCC_H

#include "String.h"
#include "util.h"

struct Packer;
struct StatHist;
struct StoreEntry;
struct HeaderFieldInfo;

enum HttpHdrCcType {
    CC_PUBLIC,
    CC_PRIVATE,
    CC_NO_CACHE,
    CC_NO_STORE,
    CC_NO_TRANSFORM,
    CC_MUST_REVALIDATE,
    CC_PROXY_REVALIDATE,
    CC_MAX_AGE,
    CC_S_MAXAGE,
    CC_MAX_STALE,
    CC_ONLY_IF_CACHED,
    CC_OTHER,
    CC_ENUM_END
};

struct HttpHdrCc {
    int mask;        /* bit = directive id */
    int max_age;     /* seconds; -1 when not set */
    int s_maxage;
    int max_stale;   /* -1 with the bit set: any staleness */
    String other;    /* unknown directives as written, joined by ", " */
};

/* The built directive table, indexed by directive id. */
extern HeaderFieldInfo *CcFieldsInfo;

void httpHdrCcInitModule(void);
HttpHdrCc *httpHdrCcCreate(void);
/* A record in the caller's room, as httpHdrCcCreate makes one; cleaned
 * (its text freed) with httpHdrCcClean, not destroyed. */
void httpHdrCcInit(HttpHdrCc *cc);
void httpHdrCcClean(HttpHdrCc *cc);
HttpHdrCc *httpHdrCcParseCreate(const String *str);
/* A copy of cc that owns its own text. */
HttpHdrCc *httpHdrCcDup(const HttpHdrCc *cc);
int httpHdrCcParseInit(HttpHdrCc *cc, const String *str);
void httpHdrCcDestroy(HttpHdrCc *cc);
void httpHdrCcPackInto(const HttpHdrCc *cc, Packer *p);
/* The text httpHdrCcPackInto gives, into buf with its terminator: its
 * length, or -1 (buf empty) when it does not fit in size bytes. */
int httpHdrCcPackText(const HttpHdrCc *cc, char *buf, size_t size);
void httpHdrCcSetMaxAge(HttpHdrCc *cc, int max_age);
void httpHdrCcUpdateStats(const HttpHdrCc *cc, StatHist *hist);
void httpHdrCcStatDumper(StoreEntry *sentry, int idx, double val, double size, int count);

#endif
