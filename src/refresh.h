/*
 * Freshness rules: whether a cached object may be served as it is, judged
 * from its Date, Expires and Last-Modified times, the request's wishes and
 * the first "refresh_pattern" rule that matches its URL.  The decision is a
 * reason code that names the rule that decided; the wrappers count the
 * codes per protocol for the "refresh" report.
 */
#ifndef TENVO_REFRESH_H
#define TENVO_REFRESH_H

#include <ctime>

struct StoreEntry;
struct request_t;
struct refreshpattern;

/* Below 200 fresh, 200 and above stale. */
enum refreshCountsEnum {
    FRESH_MAX_STALE_ANY = 100,
    FRESH_MAX_STALE_VALUE = 101,
    FRESH_BEFORE_EXPIRES = 102,
    FRESH_LASTMOD_FACTOR = 103,
    FRESH_MIN_AGE = 104,
    FRESH_OVERRIDE_EXPIRES = 105,
    FRESH_OVERRIDE_LASTMOD = 106,
    STALE_MUST_REVALIDATE = 200,
    STALE_RELOAD_INTO_IMS = 201,
    STALE_CLIENT_NO_CACHE = 202,
    STALE_OVER_REQUEST_MAX_AGE = 203,
    STALE_AFTER_EXPIRES = 204,
    STALE_MAX_AGE = 205,
    STALE_LASTMOD_FACTOR = 206,
    STALE_DEFAULT = 299
};

/* Which step of the staleness computation decided. */
struct stale_flags {
    unsigned int by_expires : 1;          /* the entry has an expiry time */
    unsigned int by_min : 1;              /* fresh by the rule's min */
    unsigned int by_lastmod_factor : 1;   /* decided by the last-modified factor */
    unsigned int by_max : 1;              /* stale by the rule's max */
};

/* Counters zeroed, the "refresh" report registered; once, at the first start. */
void refreshInit(void);

/* The first configured rule whose pattern matches url, or null. */
const refreshpattern *refreshLimits(const char *url);
/* The first configured rule whose pattern is exactly text, or null. */
const refreshpattern *refreshUncompiledPattern(const char *text);
/* -1 when fresh at check_time, else the seconds the entry is stale by. */
time_t refreshStaleness(const StoreEntry *entry, time_t check_time, time_t age, const refreshpattern *R, stale_flags *sf);
/* The reason code for entry delta seconds from now; request may be null. */
int refreshCheck(const StoreEntry *entry, request_t *request, time_t delta);

/* 1 when stale: for a hit ("HTTP"), "refresh_stale_hit" seconds ago (not
 * counted), for ICP 30 s and HTCP 10 s ahead. */
int refreshCheckHTTP(const StoreEntry *entry, request_t *request);
int refreshCheckHTTPStale(const StoreEntry *entry, request_t *request);
int refreshCheckICP(const StoreEntry *entry, request_t *request);
int refreshCheckHTCP(const StoreEntry *entry, request_t *request);
/* 1 when the new reply in entry is worth storing ("On Store"). */
int refreshIsCachable(const StoreEntry *entry);
/* The max of the first rule that matches url, in seconds; 3 days without one. */
time_t getMaxAge(const char *url);

/* The "refresh" report. */
void refreshStats(StoreEntry *sentry);

#endif
