/*
 * Decides whether a stored entry is fresh at a given moment and keeps tallies of the answers.
 * refreshCheck picks a rule from Config.refresh_pattern, derives the entry's age and lets
 * refreshStaleness compute the bare staleness and the flags that explain it; the request's
 * directives and the rule's overrides are then laid over that result. The wrappers differ in the
 * time shift they pass in, and turn the code into a yes or no by comparing it with 200. Counted
 * codes go through refreshCount into refreshCounts, which refreshStats prints; refreshInit must
 * run first, since it names the rows.
 */
#include "refresh.h"

#include <cstdint>
#include <cstring>
#include <regex.h>

#include "HttpHdrCc.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "cache_manager.h"
#include "current_time.h"
#include "debug.h"
#include "globals.h"
#include "rfc1123.h"
#include "store.h"
#include "store_report.h"
#include "url.h"
#include "util.h"

namespace {

/* The rule of a URL that no configured rule matches. */
const time_t REFRESH_DEFAULT_MIN = 0;
// A fraction, not a percentage: an object 10 days old when fetched stays fresh for 2 days.
const double REFRESH_DEFAULT_PCT = 0.20;
const time_t REFRESH_DEFAULT_MAX = 259200;    /* 3 days */

refreshpattern
makeDefaultRefresh(void)
{
    // Value-initialised, so the override and ignore flags are off and the rule has no successor.
    refreshpattern r{};
    r.pattern = const_cast<char *>("<none>");
    r.min = REFRESH_DEFAULT_MIN;
    r.pct = REFRESH_DEFAULT_PCT;
    r.max = REFRESH_DEFAULT_MAX;
    return r;
}

/* Never compiled: it is only taken when no rule matched. */
refreshpattern DefaultRefresh = makeDefaultRefresh();

/* Who asked, in the order the report lists them. */
enum refreshCountsProto {
    // These index refreshCounts and the names array in refreshInit, so all must keep one order,
    // with rcCount last as the size.
    rcHTTP,
    rcICP,
    rcHTCP,
    rcStore,
    rcCount
};

/* 64-bit: a busy cache makes more checks than an int can count. */
struct refreshCountsT {
    const char *name;
    int64_t total;
    // Indexed by the reason code itself, so most slots stay zero; STALE_DEFAULT has to remain the
    // highest code.
    int64_t counts[STALE_DEFAULT + 1];
};

refreshCountsT refreshCounts[rcCount];

/* The codes in the order the report lists them, with their texts. */
const struct {
    // The histogram walks this table, not the counters: a code left out here is still counted in
    // the total but gets no row.
    refreshCountsEnum code;
    const char *text;
} reasons[] = {
    {FRESH_MAX_STALE_ANY, "Fresh: request max-stale wildcard"},
    {FRESH_MAX_STALE_VALUE, "Fresh: request max-stale value"},
    {FRESH_BEFORE_EXPIRES, "Fresh: expires time not reached"},
    {FRESH_LASTMOD_FACTOR, "Fresh: refresh_pattern last-mod factor percentage"},
    {FRESH_MIN_AGE, "Fresh: refresh_pattern min value"},
    {FRESH_OVERRIDE_EXPIRES, "Fresh: refresh_pattern override expires"},
    {FRESH_OVERRIDE_LASTMOD, "Fresh: refresh_pattern override lastmod"},
    {STALE_MUST_REVALIDATE, "Stale: response has must-revalidate"},
    {STALE_RELOAD_INTO_IMS, "Stale: changed reload into IMS"},
    {STALE_CLIENT_NO_CACHE, "Stale: request has no-cache directive"},
    {STALE_OVER_REQUEST_MAX_AGE, "Stale: age exceeds request max-age value"},
    {STALE_AFTER_EXPIRES, "Stale: expires time reached"},
    {STALE_MAX_AGE, "Stale: refresh_pattern max age rule"},
    {STALE_LASTMOD_FACTOR, "Stale: refresh_pattern last-mod factor percentage"},
    {STALE_DEFAULT, "Stale: by default"},
};

/*
 * The last-modified factor's limit: pct of the object's age when it was
 * fetched, in whole seconds.  Times come from the origin's headers, so the
 * product is held to what a time_t can take before it is truncated.
 */
time_t
lastmodFactorAge(time_t timestamp, time_t lastmod, double pct)
{
    // Fetched 864000 s after its last change with pct 0.20, an object gets 172800 s. The cap is
    // needed because converting a double beyond time_t's range is undefined.
    double stale_age = (double)(timestamp - lastmod) * pct;
    if (stale_age >= 9.0e18)
        return (time_t)9000000000000000000LL;
    return (time_t)stale_age;
}

// Hands the reason back unchanged so that a wrapper can count and compare in one expression. The
// range check comes before the code is used as an index.
int
refreshCount(refreshCountsProto proto, int reason)
{
    tassert_or_return_val(reason >= 0 && reason <= STALE_DEFAULT, reason);
    refreshCounts[proto].total++;
    refreshCounts[proto].counts[reason]++;
    return reason;
}

void
refreshCountsStats(StoreEntry *sentry, const refreshCountsT &rc)
{
    int64_t sum = 0;
    storeAppendPrintf(sentry, "\n\n%s histogram:\n", rc.name);
    storeAppendPrintf(sentry, "Count\t%%Total\tCategory\n");
    for (const auto &r : reasons) {
        int64_t count = rc.counts[r.code];
        sum += count;
        storeAppendPrintf(sentry, "%6ld\t%6.2f\t%s\n", (long)count, xpercent((double)count, (double)rc.total),
                          r.text);
    }
    // Sets the counted total against the sum of the listed rows, so a code absent from reasons
    // shows up as a mismatch here.
    storeAppendPrintf(sentry, "%6ld\t%6.2f\tTOTAL\n", (long)rc.total, xpercent((double)rc.total, (double)sum));
    storeAppendPrintf(sentry, "\n");
}

} // namespace

void
refreshInit(void)
{
    static const char *const names[rcCount] = {"HTTP", "ICP", "HTCP", "On Store"};
    // This clears the name pointers too, so the names must be filled in afterwards.
    memset(refreshCounts, '\0', sizeof(refreshCounts));
    for (int i = 0; i < rcCount; i++)
        refreshCounts[i].name = names[i];
    cachemgrRegister("refresh", "Refresh Algorithm Statistics", refreshStats, 0, 1);
    DefaultRefresh = makeDefaultRefresh();
}

// Rules are tried in configuration order and the first match wins, so a broad pattern placed early
// hides the later ones. url must not be null.
const refreshpattern *
refreshLimits(const char *url)
{
    for (const refreshpattern *R = Config.refresh_pattern; R; R = R->next)
        if (regexec(&R->compiled_pattern, url, 0, nullptr, 0) == 0)
            return R;
    return nullptr;
}

// Compares the pattern's source text and runs no regex; refreshCheck uses it to find the catch-all
// "." rule when it has no URL to match.
const refreshpattern *
refreshUncompiledPattern(const char *text)
{
    for (const refreshpattern *R = Config.refresh_pattern; R; R = R->next)
        if (strcmp(R->pattern, text) == 0)
            return R;
    return nullptr;
}

// Tests run by precedence: explicit expiry, the rule's max, a clock check, the last-modified
// factor, then the rule's min. The caller passes zeroed flags, a non-null rule and an age that is
// not negative. A result of 0 is already stale, which is why callers test for > -1.
time_t
refreshStaleness(const StoreEntry *entry, time_t check_time, time_t age, const refreshpattern *R, stale_flags *sf)
{
    // An explicit expiry settles the matter alone; min, max and the factor are not consulted.
    // Expiry at 1000 checked at 1060 gives 60, and checked at exactly 1000 gives 0, stale.
    if (entry->expires > -1) {
        sf->by_expires = 1;
        if (entry->expires > check_time) {
            debug(22, 3) ("FRESH: expires %ld >= check_time %ld \n", (long)entry->expires, (long)check_time);
            return -1;
        }
        debug(22, 3) ("STALE: expires %ld < check_time %ld \n", (long)entry->expires, (long)check_time);
        return check_time - entry->expires;
    }
    tassert(age >= 0);
    // Tested before the factor, so max caps whatever lifetime the factor would grant: age 300000
    // against max 259200 is stale by 40800.
    if (age > R->max) {
        debug(22, 3) ("STALE: age %ld > max %ld \n", (long)age, (long)R->max);
        sf->by_max = 1;
        return age - R->max;
    }
    // refreshCheck holds the age at 0 in this case, so without this test such an entry could pass
    // as brand new. No flag is set, and the reason ends up as STALE_DEFAULT.
    if (check_time < entry->timestamp) {
        time_t staleness = entry->timestamp - check_time;
        debug(22, 1) ("STALE: Entry's timestamp greater than check time. Clock going backwards?\n");
        debug(22, 1) ("\tcheck_time:\t%s\n", mkrfc1123(check_time));
        debug(22, 1) ("\tentry->timestamp:\t%s\n", mkrfc1123(entry->timestamp));
        debug(22, 1) ("\tstaleness:\t%ld\n", (long)staleness);
        return staleness;
    }
    // A Last-Modified time equal to or later than the timestamp gives no usable age, so such
    // entries fall through to the min rule.
    if (entry->lastmod > -1 && entry->timestamp > entry->lastmod) {
        time_t stale_age = lastmodFactorAge(entry->timestamp, entry->lastmod, R->pct);
        sf->by_lastmod_factor = 1;
        // Reaching the limit counts as stale. With a limit of 172800, age 180000 returns 7200 and
        // age 172800 returns 0.
        if (age >= stale_age) {
            debug(22, 3) ("STALE: age %ld > stale_age %ld\n", (long)age, (long)stale_age);
            return age - stale_age;
        }
        debug(22, 3) ("FRESH: age %ld <= stale_age %ld\n", (long)age, (long)stale_age);
        return -1;
    }
    // Here the limit itself is still fresh: with min 0, age 0 is fresh and age 1 is stale by 1.
    // The stale outcome sets no flag.
    if (age > R->min) {
        debug(22, 3) ("STALE: age %ld > min %ld\n", (long)age, (long)R->min);
        return age - R->min;
    }
    debug(22, 3) ("FRESH: age %ld <= min %ld\n", (long)age, (long)R->min);
    sf->by_min = 1;
    return -1;
}

// The order of the tests is the policy: must-revalidate, then the request's directives, then the
// entry's own staleness with the rule's overrides. It can also change the request, by setting
// nocache.
int
refreshCheck(const StoreEntry *entry, request_t *request, time_t delta)
{
    time_t check_time = tenvo_curtime + delta;
    const char *uri = nullptr;
    if (entry->mem_obj)
        uri = entry->mem_obj->url;
    else if (request)
        uri = urlCanonical(request);
    debug(22, 3) ("refreshCheck: '%s'\n", uri ? uri : "<none>");
    // Held at 0 for an entry stamped after check_time, as refreshStaleness asserts a non-negative
    // age.
    time_t age = check_time > entry->timestamp ? check_time - entry->timestamp : 0;
    const refreshpattern *R = uri ? refreshLimits(uri) : refreshUncompiledPattern(".");
    if (R == nullptr)
        R = &DefaultRefresh;
    stale_flags sf = {};
    time_t staleness = refreshStaleness(entry, check_time, age, R, &sf);
    debug(22, 3) ("Staleness = %ld\n", (long)staleness);
    debug(22, 3) ("refreshCheck: Matched '%s %ld %d%% %ld'\n", R->pattern, (long)R->min, (int)(100.0 * R->pct),
                  (long)R->max);
    debug(22, 3) ("refreshCheck: age = %ld\n", (long)age);
    debug(22, 3) ("\tcheck_time:\t%s\n", mkrfc1123(check_time));
    debug(22, 3) ("\tentry->timestamp:\t%s\n", mkrfc1123(entry->timestamp));
    // Placed before the request's directives so that a client's max-stale cannot stretch a reply
    // that must be revalidated.
    if (EBIT_TEST(entry->flags, ENTRY_REVALIDATE) && staleness > -1) {
        debug(22, 3) ("refreshCheck: YES: Must revalidate stale response\n");
        return STALE_MUST_REVALIDATE;
    }
    if (request) {
        // With ignore-reload this decides nothing and the later tests still apply. Otherwise the
        // reload is either turned into a revalidation or marked as nocache on the request itself.
        if (request->flags.nocache_as_ims) {
            if (R->flags.ignore_reload) {
                debug(22, 3) ("refreshCheck: MAYBE: ignore-reload\n");
            } else if (R->flags.reload_into_ims || Config.reload_into_ims) {
                debug(22, 3) ("refreshCheck: YES: reload-into-ims\n");
                return STALE_RELOAD_INTO_IMS;
            } else {
                debug(22, 3) ("refreshCheck: YES: client reload\n");
                request->flags.nocache = 1;
                return STALE_CLIENT_NO_CACHE;
            }
        }
        if (const HttpHdrCc *cc = request->cache_control) {
            // Precedes max-stale, so an entry older than the client's max-age is refused whatever
            // staleness the client tolerates.
            if (cc->max_age > -1) {
                if (R->flags.ignore_reload && cc->max_age == 0) {
                    /* a reload sent as max-age=0 is ignored as a reload is */
                } else if (age > cc->max_age) {
                    debug(22, 3) ("refreshCheck: YES: age > client-max-age\n");
                    return STALE_OVER_REQUEST_MAX_AGE;
                }
            }
            // Matters only for a stale entry. A negative max_stale means any staleness will do;
            // otherwise the limit is exclusive, so 59 passes a max-stale of 60 and 60 does not.
            if (EBIT_TEST(cc->mask, CC_MAX_STALE) && staleness > -1) {
                if (cc->max_stale < 0) {
                    debug(22, 3) ("refreshCheck: NO: max-stale wildcard\n");
                    return FRESH_MAX_STALE_ANY;
                }
                if (staleness < cc->max_stale) {
                    debug(22, 3) ("refreshCheck: NO: staleness < max-stale\n");
                    return FRESH_MAX_STALE_VALUE;
                }
            }
        }
    }
    if (staleness == -1) {
        if (sf.by_expires)
            return FRESH_BEFORE_EXPIRES;
        tassert(!sf.by_max);
        if (sf.by_lastmod_factor)
            return FRESH_LASTMOD_FACTOR;
        // Each fresh return of refreshStaleness sets by_expires, by_lastmod_factor or by_min, so
        // with the first two ruled out by_min must be set.
        tassert(sf.by_min);
        return FRESH_MIN_AGE;
    }
    if (sf.by_expires) {
        // With min 3600, an entry that has expired but is 600 s old is still served as fresh under
        // override-expire.
        if (R->flags.override_expire && age < R->min) {
            debug(22, 3) ("refreshCheck: NO: age < min && override-expire\n");
            return FRESH_OVERRIDE_EXPIRES;
        }
        return STALE_AFTER_EXPIRES;
    }
    if (sf.by_max)
        return STALE_MAX_AGE;
    if (sf.by_lastmod_factor) {
        if (R->flags.override_lastmod && age < R->min) {
            debug(22, 3) ("refreshCheck: NO: age < min && override-lastmod\n");
            return FRESH_OVERRIDE_LASTMOD;
        }
        return STALE_LASTMOD_FACTOR;
    }
    // Left for entries older than min that the factor could not judge, and for those stamped after
    // the check time.
    return STALE_DEFAULT;
}

int
refreshCheckHTTP(const StoreEntry *entry, request_t *request)
{
    return refreshCount(rcHTTP, refreshCheck(entry, request, 0)) >= 200;
}

int
refreshCheckHTTPStale(const StoreEntry *entry, request_t *request)
{
    // The negative shift grants a grace period: with refresh_stale_hit at 30, an entry that
    // expired 10 s ago is still answered as not stale.
    return refreshCheck(entry, request, -Config.refresh_stale_hit) >= 200;
}

int
refreshCheckICP(const StoreEntry *entry, request_t *request)
{
    // Looking ahead makes an entry with 20 s left count as stale here, while refreshCheckHTCP, 10
    // s ahead, still finds it fresh.
    return refreshCount(rcICP, refreshCheck(entry, request, 30)) >= 200;
}

int
refreshCheckHTCP(const StoreEntry *entry, request_t *request)
{
    return refreshCount(rcHTCP, refreshCheck(entry, request, 10)) >= 200;
}

// Passes no request, so the verdict rests on the entry and its rule alone, at minimum_expiry_time
// seconds from now.
int
refreshIsCachable(const StoreEntry *entry)
{
    /*
     * Stale as it arrives, a reply is still worth keeping when it can be
     * revalidated later (it has a Last-Modified time) and has a body.
     */
    int reason = refreshCount(rcStore, refreshCheck(entry, nullptr, Config.minimum_expiry_time));
    if (reason < 200)
        return 1;
    if (entry->lastmod < 0)
        return 0;
    // Without a reply to inspect, the Last-Modified time is enough to keep the entry.
    if (entry->mem_obj == nullptr || entry->mem_obj->reply == nullptr)
        return 1;
    if (entry->mem_obj->reply->content_length == 0)
        return 0;
    return 1;
}

// Reports the rule's cap and looks at no entry, so an actual lifetime may be shorter. url goes
// straight to the regex match and must not be null.
time_t
getMaxAge(const char *url)
{
    debug(22, 3) ("getMaxAge: '%s'\n", url);
    if (const refreshpattern *R = refreshLimits(url))
        return R->max;
    return REFRESH_DEFAULT_MAX;
}

void
refreshStats(StoreEntry *sentry)
{
    // Summed in a pass of its own because each row's share needs the grand total first.
    int64_t total = 0;
    for (const refreshCountsT &rc : refreshCounts)
        total += rc.total;
    storeAppendPrintf(sentry, "\nRefreshCheck calls per protocol\n\n");
    storeAppendPrintf(sentry, "Protocol\t#Calls\t%%Calls\n");
    for (const refreshCountsT &rc : refreshCounts)
        storeAppendPrintf(sentry, "%10s\t%6ld\t%6.2f\n", rc.name, (long)rc.total,
                          xpercent((double)rc.total, (double)total));
    storeAppendPrintf(sentry, "\n\nRefreshCheck histograms for various protocols\n");
    for (const refreshCountsT &rc : refreshCounts)
        refreshCountsStats(sentry, rc);
}
