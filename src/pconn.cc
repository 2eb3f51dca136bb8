/*
 * Idle server connections kept after a keep-alive reply, by next hop, so
 * that a later request to the same hop skips the connect; and the
 * histograms of how many requests client and server connections carried.
 */
#include "pconn.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "MemPool.h"
#include "cache_manager.h"
#include "comm.h"
#include "current_time.h"
#include "debug.h"
#include "event.h"
#include "fd.h"
#include "globals.h"
#include "settings.h"
#include "stat.h"
#include "store_report.h"
#include "util.h"

#define PCONN_FDS_SZ 8  /* slots of a key's first descriptor array */
#define PCONN_KEYLEN 286 /* 285 characters and the terminator */
#define PCONN_HASH_SZ 229
/* Seconds an entry stays without an idle connection before it goes: a busy
 * hop takes its last connection and gives it back on every request, and
 * keeping its entry meanwhile spares a key copy and two allocations each time. */
#define PCONN_EMPTY_KEEP 60

static hash_table *table = nullptr;
static MemPool *pconn_data_pool = nullptr;
static MemPool *pconn_fds_pool = nullptr;
/* The entry each pooled descriptor is in (its close finds it here). */
static pconn_data **pconn_fd_entry = nullptr;

/*
 * Requests served per connection, for the client and the server side.
 */
static int client_pconn_hist[PCONN_HIST_SZ];
static int server_pconn_hist[PCONN_HIST_SZ];

static CommIoHandler pconnRead;
static CommIoHandler pconnTimeout;
static OBJH pconnHistDump;

/* The key text of a hop: a longer key is cut rather than overrun. */
/*
 * The plain "host:port" key, cut as the format would cut it.  Every request
 * to an origin looks it up twice, once to take a connection and once to give
 * it back, so it is built by hand rather than through a format.
 */
static void
pconnKeyHostPort(char *buf, size_t size, const char *host, unsigned short port)
{
    char digits[8];
    int nd = 0;
    unsigned int v = port;
    do {
        digits[nd++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    size_t n = strnlen(host, size - 1);
    memcpy(buf, host, n);
    if (n + 1 < size)
        buf[n++] = ':';
    while (nd > 0 && n + 1 < size)
        buf[n++] = digits[--nd];
    buf[n] = '\0';
}

static const char *
pconnKey(const char *host, unsigned short port, const char *domain, struct in_addr *client_address,
         unsigned short client_port)
{
    static char buf[PCONN_KEYLEN];
    if (!domain && !client_address)
        pconnKeyHostPort(buf, sizeof(buf), host, port);
    else if (domain && client_address)
        snprintf(buf, sizeof(buf), "%s.%d:%s.%d/%s", host, (int)port, inet_ntoa(*client_address),
                 (int)client_port, domain);
    else if (domain)
        snprintf(buf, sizeof(buf), "%s.%d/%s", host, (int)port, domain);
    else if (client_address)
        snprintf(buf, sizeof(buf), "%s.%d:%s.%d", host, (int)port, inet_ntoa(*client_address),
                 (int)client_port);
    return buf;
}

static int
pconnKeyCmp(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

/*
 * The entry of the plain "host:port" key last looked up or made.  A cache
 * that talks to one origin or one parent asks for the same key on every
 * request: the host compared here spares building the key and hashing it.
 */
static struct {
    pconn_data *entry;
    unsigned short port;
    char host[PCONN_KEYLEN];
} pconn_last;

static void
pconnRemember(pconn_data *p, const char *host, unsigned short port, const char *domain,
              const struct in_addr *client_address)
{
    const size_t hl = strnlen(host, sizeof(pconn_last.host));
    if (domain || client_address || hl >= sizeof(pconn_last.host)) {
        pconn_last.entry = nullptr;
        return;
    }
    memcpy(pconn_last.host, host, hl + 1);
    pconn_last.port = port;
    pconn_last.entry = p;
}

/* The entry of this hop, or null; *key is set to its key text when the
 * table was asked. */
static pconn_data *
pconnFind(const char *host, unsigned short port, const char *domain, struct in_addr *client_address,
          unsigned short client_port, const char **key)
{
    *key = nullptr;
    if (pconn_last.entry && !domain && !client_address && port == pconn_last.port &&
        strcmp(host, pconn_last.host) == 0)
        return pconn_last.entry;
    *key = pconnKey(host, port, domain, client_address, client_port);
    pconn_data *p = reinterpret_cast<pconn_data *>(hash_lookup(table, *key));
    if (p)
        pconnRemember(p, host, port, domain, client_address);
    return p;
}

static pconn_data *
pconnNew(const char *key)
{
    pconn_data *p = static_cast<pconn_data *>(memPoolAlloc(pconn_data_pool));
    memset(static_cast<void *>(p), 0, sizeof(*p));
    p->hash.key = xstrdup(key);
    p->nfds_alloc = PCONN_FDS_SZ;
    p->fds = static_cast<int *>(memPoolAlloc(pconn_fds_pool));
    p->nfds = 0;
    debug(48, 3) ("pconnNew: adding %s\n", hashKeyStr(&p->hash));
    hash_join(table, &p->hash);
    return p;
}

static void
pconnFreeFds(pconn_data *p)
{
    if (p->nfds_alloc == PCONN_FDS_SZ)
        memPoolFree(pconn_fds_pool, p->fds);
    else
        xfree(p->fds);
    p->fds = nullptr;
}

static void
pconnDelete(pconn_data *p)
{
    debug(48, 3) ("pconnDelete: deleting %s\n", hashKeyStr(&p->hash));
    if (pconn_last.entry == p)
        pconn_last.entry = nullptr;
    hash_remove_link(table, &p->hash);
    pconnFreeFds(p);
    xfree(p->hash.key);
    memPoolFree(pconn_data_pool, p);
}

static EVH pconnSweepEmpty;

static void
pconnScheduleSweep(void)
{
    /* the queue itself says whether a sweep is due: a flag of our own
     * would go stale if the queue were emptied without running it */
    if (eventFind(pconnSweepEmpty, nullptr))
        return;
    eventAdd("pconnSweepEmpty", pconnSweepEmpty, nullptr, (double)PCONN_EMPTY_KEEP, 0);
}

/* Deletes the entries that have had no idle connection for a while. */
static void
pconnSweepEmpty(void *)
{
    if (table == nullptr)
        return;
    int kept = 0;
    hash_first(table);
    /* the link hash_next returned may go: the walk has already stepped past it */
    while (hash_link *hl = hash_next(table)) {
        pconn_data *p = reinterpret_cast<pconn_data *>(hl);
        if (p->nfds > 0)
            continue;
        if (p->emptied + PCONN_EMPTY_KEEP <= tenvo_curtime)
            pconnDelete(p);
        else
            kept++;
    }
    hash_last(table);
    if (kept)
        pconnScheduleSweep();
}

static void
pconnRemoveFD(pconn_data *p, int fd)
{
    int i;
    for (i = p->nfds - 1; i >= 0; i--) {
        if (p->fds[i] == fd)
            break;
    }
    tassert_or_return(i >= 0);
    debug(48, 3) ("pconnRemoveFD: found FD %d at index %d\n", fd, i);
    for (; i < p->nfds - 1; i++)
        p->fds[i] = p->fds[i + 1];
    if (--p->nfds == 0) {
        /* kept for the connection that usually comes back soon */
        p->emptied = tenvo_curtime;
        pconnScheduleSweep();
    }
}

/*
 * Whoever closes a pooled descriptor (its timeout, the server, the
 * shutdown's closing of every socket), it leaves the pool with the close:
 * a descriptor number the system hands out again is never found here.
 * The close tells the pool itself, before the close handlers run: a close
 * handler added at every push and removed at every pop cost more than
 * the rest of the pool's bookkeeping.
 */
void
pconnNoteClose(int fd)
{
    if (pconn_fd_entry == nullptr || fd < 0 || fd >= Tenvo_MaxFD)
        return;
    pconn_data *p = pconn_fd_entry[fd];
    pconn_fd_entry[fd] = nullptr;
    if (p)
        pconnRemoveFD(p, fd);
}

static void
pconnTimeout(int fd, void *data)
{
    pconn_data *p = static_cast<pconn_data *>(data);
    debug(48, 3) ("pconnTimeout: FD %d %s\n", fd, hashKeyStr(&p->hash));
    comm_close(fd);
}

static void
pconnRead(int fd, void *data)
{
    static char buf[256];
    pconn_data *p = static_cast<pconn_data *>(data);
    statCounter.syscalls.sock.reads++;
    /* an idle server has nothing to say: whatever it sends ends the connection */
    int n = fd_table[fd].read_method(fd, buf, sizeof(buf));
    debug(48, 3) ("pconnRead: %d bytes from FD %d, %s\n", n, fd, hashKeyStr(&p->hash));
    comm_close(fd);
}

static void
pconnHistDumpOne(StoreEntry *e, const int *hist)
{
    storeAppendPrintf(e, "\treq/\n\tconn      count\n\t----  ---------\n");
    for (int i = 0; i < PCONN_HIST_SZ; i++) {
        if (hist[i] == 0)
            continue;
        storeAppendPrintf(e, "\t%4d  %9d\n", i, hist[i]);
    }
}

static void
pconnHistDump(StoreEntry *e)
{
    storeAppendPrintf(e, "Client-side persistent connection counts:\n\n");
    pconnHistDumpOne(e, client_pconn_hist);
    storeAppendPrintf(e, "\nServer-side persistent connection counts:\n\n");
    pconnHistDumpOne(e, server_pconn_hist);
}

void
pconnInit(void)
{
    tassert_or_return(table == nullptr);
    table = hash_create(pconnKeyCmp, PCONN_HASH_SZ, hash_string);
    memset(client_pconn_hist, 0, sizeof(client_pconn_hist));
    memset(server_pconn_hist, 0, sizeof(server_pconn_hist));
    pconn_data_pool = memPoolCreate("pconn_data", sizeof(pconn_data));
    pconn_fds_pool = memPoolCreate("pconn_fds", PCONN_FDS_SZ * sizeof(int));
    pconn_fd_entry = static_cast<pconn_data **>(xcalloc(Tenvo_MaxFD, sizeof(pconn_data *)));
    cachemgrRegister("pconn", "Persistent Connection Utilization Histograms", pconnHistDump, 0, 1);
    debug(48, 3) ("persistent connection module initialized\n");
}

void
pconnPush(int fd, const char *host, unsigned short port, const char *domain, struct in_addr *client_address,
          unsigned short client_port)
{
    tassert_or_return(fd >= 0 && fd < Tenvo_MaxFD);
    /* the caller leaves its handlers for the pool to replace: a pool that
     * cannot take the descriptor closes it, never leaves them behind */
    if (table == nullptr) {
        tassert(table != nullptr);
        comm_close(fd);
        return;
    }
    if (fdUsageHigh()) {
        debug(48, 3) ("pconnPush: Not many unused FDs\n");
        comm_close(fd);
        return;
    }
    if (shutting_down) {
        comm_close(fd);
        return;
    }
    const char *key;
    pconn_data *p = pconnFind(host, port, domain, client_address, client_port, &key);
    if (p == nullptr) {
        p = pconnNew(key);
        pconnRemember(p, host, port, domain, client_address);
    }
    if (p->nfds == p->nfds_alloc) {
        debug(48, 3) ("pconnPush: growing FD array\n");
        int *grown = static_cast<int *>(xcalloc((size_t)p->nfds_alloc * 2, sizeof(int)));
        memcpy(grown, p->fds, (size_t)p->nfds * sizeof(int));
        pconnFreeFds(p);
        p->fds = grown;
        p->nfds_alloc *= 2;
    }
    p->fds[p->nfds++] = fd;
    pconn_fd_entry[fd] = p;
    commSetSelect(fd, COMM_SELECT_READ, pconnRead, p, 0);
    commSetTimeout(fd, (int)Config.pconn_timeout, pconnTimeout, p);
    /* room for the whole note; the descriptor table keeps what fits */
    static const char idle_note[] = " idle connection";
    char desc[FD_DESC_SZ + sizeof(idle_note)];
    const size_t hl = strnlen(host, 63);
    memcpy(desc, host, hl);
    memcpy(desc + hl, idle_note, sizeof(idle_note));
    fd_note(fd, desc);
    debug(48, 3) ("pconnPush: pushed FD %d for %s\n", fd, hashKeyStr(&p->hash));
}

int
pconnPop(const char *host, unsigned short port, const char *domain, struct in_addr *client_address,
         unsigned short client_port)
{
    tassert_or_return_val(table != nullptr, -1);
    const char *key;
    pconn_data *p = pconnFind(host, port, domain, client_address, client_port, &key);
    if (p == nullptr || p->nfds == 0)
        return -1;
    int fd = p->fds[p->nfds - 1];
    pconn_fd_entry[fd] = nullptr;
    pconnRemoveFD(p, fd);
    /* the taker asks for reading at once: the interest stays meanwhile */
    commHandOverRead(fd);
    commSetTimeout(fd, -1, nullptr, nullptr);
    return fd;
}

pconn_data *
pconnLookup(const char *host, unsigned short port, const char *domain, struct in_addr *client_address,
            unsigned short client_port)
{
    tassert_or_return_val(table != nullptr, nullptr);
    const char *key;
    pconn_data *p = pconnFind(host, port, domain, client_address, client_port, &key);
    /* an entry kept without a connection holds nothing for the caller */
    return p != nullptr && p->nfds > 0 ? p : nullptr;
}

void
pconnHistCount(int what, int uses)
{
    if (uses < 0)
        uses = 0;
    if (uses >= PCONN_HIST_SZ)
        uses = PCONN_HIST_SZ - 1;
    if (what == PCONN_HIST_CLIENT)
        client_pconn_hist[uses]++;
    else if (what == PCONN_HIST_SERVER)
        server_pconn_hist[uses]++;
    else
        debug(48, 0) ("pconnHistCount: internal error: unknown kind %d\n", what);
}

void
pconnCloseIdle(void)
{
    if (pconn_fd_entry == nullptr)
        return;
    for (int fd = 0; fd <= Biggest_FD; fd++) {
        if (pconn_fd_entry[fd] == nullptr)
            continue;
        debug(48, 3) ("pconnCloseIdle: closing FD %d\n", fd);
        /* the close takes it out of its entry */
        comm_close(fd);
    }
}
