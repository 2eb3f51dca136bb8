/*
 * Access checks per second against long lists: dst addresses and
 * dstdomain names (splay trees: the cost should grow with the log of the
 * list) and url_regex lines (tried in order: linear by nature).  The
 * probes walk the list's values in a scattered order, so the splay tree
 * does not simply keep one value at its root.
 */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "HttpRequest.h"
#include "acl.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "debug.h"
#include "globals.h"
#include "ipcache.h"
#include "mem.h"
#include "settings.h"
#include "url.h"

namespace {

// Each benchmark calls this first, and the benchmark library may run a benchmark function several
// times, so the flag lets the modules be set up just once per process.
void
initOnce()
{
    static bool ready = false;
    if (ready)
        return;
    memInit();
    cbdataInit();
    _db_init("/dev/null", "ALL,0");
    opt_debug_stderr = -1;
    opt_dns_tests = 0;
    ipcache_init();
    ready = true;
}

// Copies the line into the shared input buffer and cuts off its first word with strtok, so that
// the parser carries on from the second word. A line longer than the buffer is cut short without
// notice, which is why the callers below split long lists.
template <typename T>
void
parseLine(void (*parser)(T **), T **head, const std::string &line)
{
    snprintf(config_input_line, sizeof(config_input_line), "%s", line.c_str());
    strtok(config_input_line, w_space);
    parser(head);
}

std::string
addressOf(long i)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "10.%ld.%ld.%ld", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    return buf;
}

struct Lists {
    acl *acls = nullptr;
    acl_access *access = nullptr;
    std::vector<request_t *> probes;

    ~Lists()
    {
        for (request_t *r : probes)
            requestUnlink(r);
        // The access list refers to the acls, so it goes first; Config.acl is then cleared so that
        // it does not point at a freed list.
        aclDestroyAccessList(&access);
        aclDestroyAcls(&acls);
        Config.acl = nullptr;
    }

    // Call this after the last acl line: the access line names x, which has to be reachable
    // through Config.acl when it is parsed.
    void finish()
    {
        Config.acl = acls;
        parseLine(aclParseAccessLine, &access, std::string("http_access allow x"));
    }

    // The URL is copied because urlParse takes a writable buffer. One that does not parse is left
    // out, and runChecks needs at least one probe for its modulo.
    void probe(const std::string &url)
    {
        char buf[256];
        snprintf(buf, sizeof(buf), "%s", url.c_str());
        request_t *r = urlParse(METHOD_GET, buf);
        if (r)
            probes.push_back(requestLink(r));
    }
};

void
runChecks(benchmark::State &state, Lists &l)
{
    size_t i = 0;
    for (auto _ : state) {
        request_t *r = l.probes[i++ % l.probes.size()];
        // The checklist is made and freed inside the loop, so its cost is part of each measured
        // check.
        aclCheck_t *ch = aclChecklistCreate(l.access, r, nullptr);
        benchmark::DoNotOptimize(aclCheckFast(l.access, ch));
        aclChecklistFree(ch);
    }
    state.SetItemsProcessed(state.iterations());
}

void
BM_DstAddresses(benchmark::State &state)
{
    initOnce();
    long n = state.range(0);
    Lists l;
    std::string line;
    for (long i = 0; i < n; i++) {
        line += " " + addressOf(i * 3);
        // A line is handed over after every 100 values and once more for a shorter rest; all lines
        // add to the same acl x.
        if (i % 100 == 99 || i == n - 1) {
            parseLine(aclParseAclLine, &l.acls, "acl x dst" + line);
            line.clear();
        }
    }
    l.finish();
    // 7919 shares no factor with the list sizes, so indexes do not repeat within n steps. Listed
    // addresses are multiples of 3: even k hits one, odd k lands one past it and misses. With n =
    // 100, k = 2 gives 38 * 3 = 114, listed, and k = 1 gives 19 * 3 + 1 = 58, not listed.
    for (long k = 0; k < 1000; k++)
        l.probe("http://" + addressOf((k * 7919 % n) * 3 + (k & 1)) + "/");
    runChecks(state, l);
}
BENCHMARK(BM_DstAddresses)->Arg(100)->Arg(1000)->Arg(10000);

void
BM_DstDomains(benchmark::State &state)
{
    initOnce();
    long n = state.range(0);
    Lists l;
    std::string line;
    for (long i = 0; i < n; i++) {
        line += " .d" + std::to_string(i) + ".test";
        if (i % 100 == 99 || i == n - 1) {
            parseLine(aclParseAclLine, &l.acls, "acl x dstdomain" + line);
            line.clear();
        }
    }
    l.finish();
    for (long k = 0; k < 1000; k++)
        l.probe("http://www.d" + std::to_string(k * 7919 % n) + (k & 1 ? ".test/" : ".other/"));
    runChecks(state, l);
}
BENCHMARK(BM_DstDomains)->Arg(100)->Arg(1000)->Arg(10000);

void
BM_UrlRegex(benchmark::State &state)
{
    initOnce();
    long n = state.range(0);
    Lists l;
    for (long i = 0; i < n; i++)
        parseLine(aclParseAclLine, &l.acls, "acl x url_regex ^http://r" + std::to_string(i) + "\\.test/");
    l.finish();
    // Indexes run up to 2n, so about half the probes match no pattern and have to try them all.
    // With n = 10, k = 11 gives 9, a match, and k = 1 gives 19, a miss.
    for (long k = 0; k < 1000; k++)
        l.probe("http://r" + std::to_string(k * 7919 % (2 * n)) + ".test/page");
    runChecks(state, l);
}
BENCHMARK(BM_UrlRegex)->Arg(10)->Arg(100);

} // namespace
