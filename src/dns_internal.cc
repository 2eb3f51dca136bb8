/*
 * Resolves names to addresses and addresses to names by asking DNS servers over UDP, with TCP for
 * truncated answers. A lookup either joins a pending query for the same question, found in
 * idns_lookup_hash, or builds a packet and sends it; a query awaiting its reply sits in lru_list,
 * where replies are matched by id and a timed check finds those to resend or give up. Replies and
 * timeouts end in idnsCallback, which answers the first caller and those that joined, and the
 * query is then freed. idnsInit must run before any lookup, and a query must be off lru_list
 * before it is sent again.
 */
#include "dns_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cache_manager.h"
#include "cbdata.h"
#include "comm.h"
#include "debug.h"
#include "event.h"
#include "fd.h"
#include "globals.h"
#include "hash.h"
#include "list.h"
#include "mem.h"
#include "stat.h"
#include "tools.h"
#include "store_report.h"
#include "util.h"

#define DOMAIN_PORT 53
// Sizes both the packet buffer inside each query and the line buffer used to read the resolver
// configuration file.
#define RESOLV_BUFSZ 6159
#define NS_MAXDNAME 1025
/* the longest name text that fits 255 bytes on the wire */
#define IDNS_MAX_NAME_LEN 253
// Rows of RcodeMatrix: reply codes 0 to 5 are counted and higher ones are left out.
#define MAX_RCODE 6
// Both the number of columns in RcodeMatrix and the limit on repeated asking. With attempt
// starting at 0, a server failure leads to a resend at 1 and 2, and the third failure is reported
// to the caller.
#define MAX_ATTEMPT 3
#define IDNS_READ_BUFSZ 16384
// Bounds the datagrams taken in one call of idnsRead, so that a flood of replies cannot keep the
// select loop from other descriptors.
#define IDNS_READS_PER_CALL 15


// A further caller waiting for a question that is already pending. Its data stays locked from
// idnsCachedLookup until idnsCallback has dealt with it.
struct idns_requester {
    IDNSCB *callback;
    void *data;
    idns_requester *next;
};

struct idns_query {
    // Must stay the first member, because idnsCachedLookup casts the link found in the table
    // straight to the query.
    hash_link hash;
    rfc1035_query query;
    char buf[RESOLV_BUFSZ];
    int sz;
    char name[NS_MAXDNAME + 1];
    // The name as the caller gave it. Each search domain is appended to a fresh copy of this, so
    // domains do not pile up in name.
    char orig[NS_MAXDNAME + 1];
    unsigned short id;
    // Counts sends over the whole life of the query. Its remainder by nns picks the next server,
    // and its quotient gives the number of finished rounds for the back-off.
    int nsends;
    // Start of the span measured against dns_timeout. It is set anew when a server failure or a
    // search domain leads to another question, so each of these gets the full time.
    struct timeval start_t;
    struct timeval sent_t;
    dlink_node lru;
    bool in_lru;
    IDNSCB *callback;
    void *callback_data;
    int attempt;
    const char *error;
    int rcode;
    idns_requester *queue;
    // Index of the search domain to try next; once it reaches npc the list is used up.
    unsigned short domain;
    unsigned short do_searchpath;
    // -1 when there is no TCP exchange; idnsGrokReply relies on that value to decide whether a
    // truncated reply may still go to TCP.
    int tcp_socket;
    char *tcp_buffer;
    size_t tcp_buffer_size;
    size_t tcp_buffer_offset;
};

struct sp {
    char domain[NS_MAXDNAME];
};

/* A lookup refused before any query, answered from the event queue. */
struct idns_refusal {
    IDNSCB *callback;
    void *data;
};

CBDATA_TYPE(idns_query);
CBDATA_TYPE(idns_refusal);

nameserver *nameservers = nullptr;
int nns = 0;
static int nns_alloc = 0;
static sp *searchpath = nullptr;
static int npc = 0;
static int npc_alloc = 0;
static int ndots = 1;
int DnsSocket = -1;
const char *idns_resolv_conf = "/etc/resolv.conf";
// Pending queries by question name. The key points into the query's own record, so a query has to
// leave the table before that name is rewritten or its memory is freed.
static hash_table *idns_lookup_hash = nullptr;
// Queries awaiting a reply, the latest sent at the head and the longest waiting at the tail.
static dlink_list lru_list;
// Nonzero while a check is scheduled, which keeps idnsTickleQueue from adding a second event.
static int event_queued = 0;
static int RcodeMatrix[MAX_RCODE][MAX_ATTEMPT];
static time_t last_warning = 0;

static void idnsSendQuery(idns_query *q);
static void idnsRead(int fd, void *data);
static void idnsCheckQueue(void *unused);
static void idnsGrokReply(const char *buf, size_t sz);
static void idnsStats(StoreEntry *sentry);

static void
lruAdd(idns_query *q)
{
    tassert(!q->in_lru);
    dlinkAdd(q, &q->lru, &lru_list);
    q->in_lru = true;
}

// Does nothing for a query that is not listed, so the freeing code can call it in whatever state
// the query is.
static void
lruDelete(idns_query *q)
{
    if (!q->in_lru)
        return;
    dlinkDelete(&q->lru, &lru_list);
    q->in_lru = false;
}

static double
secondsSince(const struct timeval &t)
{
    return tvSubDsec(t, current_time);
}

/*
 * Whether a name can be asked at all: at most 253 characters (255 bytes on
 * the wire) and no label over 63. Anything longer would be cut by the query
 * builder and resolve a different name than the one asked for.
 */
static bool
idnsNameFits(const char *name, const char *domain = nullptr)
{
    std::string text(name);
    if (domain) {
        while (!text.empty() && text.back() == '.')
            text.pop_back();
        text += '.';
        text += domain;
    }
    /* dots beyond the last label do not reach the wire, but the text must
     * still fit the question's name */
    if (text.size() >= RFC1035_MAXHOSTNAMESZ)
        return false;
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    if (text.size() > IDNS_MAX_NAME_LEN)
        return false;
    // Counts the current label and starts again at each dot: a label of 63 characters passes and
    // the 64th character refuses the name.
    size_t label = 0;
    for (char c : text) {
        if (c == '.')
            label = 0;
        else if (++label > RFC1035_MAXLABELSZ)
            return false;
    }
    return true;
}

/* Doubles a full table of plain records (the name servers, the search path). */
template <class T>
static void
idnsGrowTable(T *&table, int &alloc)
{
    int oldalloc = alloc;
    T *oldptr = table;
    // Room goes from 0 to 2, 4, 8 and so on. The new table is zero-filled, which starts the
    // counters of added name servers at 0. Growing moves the table, so pointers into the old one
    // do not survive an add.
    alloc = alloc ? alloc * 2 : 2;
    table = static_cast<T *>(xcalloc(alloc, sizeof(*table)));
    if (oldptr && oldalloc)
        memcpy(table, oldptr, oldalloc * sizeof(*table));
    xfree(oldptr);
}

static void
idnsAddNameserver(const char *buf)
{
    struct in_addr A;
    // A server given by host name is skipped, since resolving it would need the very resolver
    // being set up.
    if (!safe_inet_addr(buf, &A)) {
        debug(78, 0) ("WARNING: rejecting '%s' as a name server, because it is not a numeric IP address\n", buf);
        return;
    }
    if (A.s_addr == 0) {
        debug(78, 0) ("WARNING: Tenvo does not accept 0.0.0.0 in DNS server specifications.\n");
        A.s_addr = htonl(0x7f000001);
        debug(78, 0) ("Will be using %s instead, assuming you meant that DNS is running on the same machine\n", inet_ntoa(A));
    }
    if (nns == nns_alloc)
        idnsGrowTable(nameservers, nns_alloc);
    tassert_or_return(nns < nns_alloc);
    nameservers[nns].S.sin_family = AF_INET;
    nameservers[nns].S.sin_port = htons(DOMAIN_PORT);
    nameservers[nns].S.sin_addr.s_addr = A.s_addr;
    debug(78, 3) ("idnsAddNameserver: Added nameserver #%d: %s\n", nns, inet_ntoa(nameservers[nns].S.sin_addr));
    nns++;
}

static void
idnsAddPathComponent(const char *buf)
{
    if (npc == npc_alloc)
        idnsGrowTable(searchpath, npc_alloc);
    tassert_or_return(npc < npc_alloc);
    xstrncpy(searchpath[npc].domain, buf, sizeof(searchpath[npc].domain));
    debug(78, 3) ("idnsAddPathComponent: Added domain #%d: %s\n", npc, searchpath[npc].domain);
    npc++;
}

// Count and room go back to 0 together with the pointer, so that a later idnsInit passes its check
// that no server is set and the first add allocates again.
static void
idnsFreeNameservers(void)
{
    if (nameservers)
        xfree(nameservers);
    nameservers = nullptr;
    nns = nns_alloc = 0;
}

static void
idnsFreeSearchpath(void)
{
    if (searchpath)
        xfree(searchpath);
    searchpath = nullptr;
    npc = npc_alloc = 0;
}

static void
idnsParseNameservers(void)
{
    for (wordlist *w = Config.dns_nameservers; w; w = w->next) {
        debug(78, 1) ("Adding nameserver %s from tenvo.conf\n", w->key);
        idnsAddNameserver(w->key);
    }
}

static void
idnsParseResolvConf(void)
{
    FILE *fp = fopen(idns_resolv_conf, "r");
    if (fp == nullptr) {
        debug(78, 1) ("%s: %s\n", idns_resolv_conf, xstrerror());
        return;
    }
    char buf[RESOLV_BUFSZ];
    while (fgets(buf, RESOLV_BUFSZ, fp)) {
        char *save = nullptr;
        char *t = strtok_r(buf, w_space, &save);
        if (t == nullptr)
            continue;
        // Keywords match in either case. A nameserver line gives one address and the rest of it is
        // ignored, while a search line gives as many domains as it has words, added to those of
        // earlier search lines.
        if (strcasecmp(t, "nameserver") == 0) {
            t = strtok_r(nullptr, w_space, &save);
            if (t == nullptr)
                continue;
            debug(78, 1) ("Adding nameserver %s from %s\n", t, idns_resolv_conf);
            idnsAddNameserver(t);
        } else if (strcasecmp(t, "search") == 0) {
            while ((t = strtok_r(nullptr, w_space, &save)) != nullptr) {
                debug(78, 1) ("Adding domain %s from %s\n", t, idns_resolv_conf);
                idnsAddPathComponent(t);
            }
        } else if (strcasecmp(t, "options") == 0) {
            while ((t = strtok_r(nullptr, w_space, &save)) != nullptr) {
                if (strncmp(t, "ndots:", 6) == 0) {
                    // The value is held between 1 and 15: "ndots:0" or text that is not a number
                    // gives 1, and "ndots:20" gives 15.
                    ndots = atoi(t + 6);
                    if (ndots < 1)
                        ndots = 1;
                    if (ndots > 15)
                        ndots = 15;
                    debug(78, 1) ("Adding ndots %d from %s\n", ndots, idns_resolv_conf);
                }
            }
        }
    }
    fclose(fp);
}

static void
idnsStats(StoreEntry *sentry)
{
    storeAppendPrintf(sentry, "Internal DNS Statistics:\n");
    storeAppendPrintf(sentry, "\nThe Queue:\n");
    storeAppendPrintf(sentry, "                       DELAY SINCE\n");
    storeAppendPrintf(sentry, "  ID   SIZE SENDS FIRST SEND LAST SEND\n");
    storeAppendPrintf(sentry, "------ ---- ----- ---------- ---------\n");
    for (dlink_node *n = lru_list.head; n; n = n->next) {
        idns_query *q = static_cast<idns_query *>(n->data);
        // Both delays are seconds up to now, the first from start_t and the second from the latest
        // send.
        storeAppendPrintf(sentry, "%#06x %4d %5d %10.3f %9.3f\n",
                          (int)q->id, q->sz, q->nsends,
                          secondsSince(q->start_t), secondsSince(q->sent_t));
    }
    storeAppendPrintf(sentry, "\nNameservers:\n");
    storeAppendPrintf(sentry, "IP ADDRESS      # QUERIES # REPLIES\n");
    storeAppendPrintf(sentry, "--------------- --------- ---------\n");
    for (int i = 0; i < nns; i++) {
        storeAppendPrintf(sentry, "%-15s %9d %9d\n",
                          inet_ntoa(nameservers[i].S.sin_addr),
                          nameservers[i].nqueries, nameservers[i].nreplies);
    }
    storeAppendPrintf(sentry, "\nRcode Matrix:\n");
    storeAppendPrintf(sentry, "RCODE");
    for (int i = 0; i < MAX_ATTEMPT; i++)
        storeAppendPrintf(sentry, " ATTEMPT%d", i + 1);
    storeAppendPrintf(sentry, "\n");
    for (int j = 0; j < MAX_RCODE; j++) {
        // Each row is a reply code and each column the attempt on which it came, printed from 1
        // though stored from 0.
        storeAppendPrintf(sentry, "%5d", j);
        for (int i = 0; i < MAX_ATTEMPT; i++)
            storeAppendPrintf(sentry, " %8d", RcodeMatrix[j][i]);
        storeAppendPrintf(sentry, "\n");
    }
    if (npc) {
        storeAppendPrintf(sentry, "\nSearch list:\n");
        for (int i = 0; i < npc; i++)
            storeAppendPrintf(sentry, "%s\n", searchpath[i].domain);
        storeAppendPrintf(sentry, "\n");
    }
}

// Schedules the next check one second ahead while some query is waiting. With an empty list no
// event is added, so an idle resolver costs no timer; the next send starts it again.
static void
idnsTickleQueue(void)
{
    if (event_queued)
        return;
    if (lru_list.tail == nullptr)
        return;
    eventAdd("idnsCheckQueue", idnsCheckQueue, nullptr, 1.0, 1);
    event_queued = 1;
}

static void
idnsTcpCleanup(idns_query *q)
{
    if (q->tcp_socket >= 0) {
        int fd = q->tcp_socket;
        // The field is cleared before the close, so that code run by the close finds a query
        // without a socket.
        q->tcp_socket = -1;
        comm_close(fd);
    }
    if (q->tcp_buffer) {
        memFreeBuf(q->tcp_buffer_size, q->tcp_buffer);
        q->tcp_buffer = nullptr;
        q->tcp_buffer_size = 0;
    }
    q->tcp_buffer_offset = 0;
}

// Sends the query to the next server in turn and puts it in lru_list. The caller must have taken
// it off the list first. TCP state from an earlier try is dropped here, so a truncated reply to
// this send can go to TCP again.
static void
idnsSendQuery(idns_query *q)
{
    if (DnsSocket < 0) {
        debug(78, 1) ("idnsSendQuery: Can't send query, no DNS socket!\n");
        return;
    }
    tassert(!q->in_lru);
    tassert_or_return(nns > 0);
    idnsTcpCleanup(q);
    int x;
    int ns;
    // A failed send moves on to the next server until the round is complete. With 3 servers and
    // nsends at 1, server 1 is tried, then server 2; nsends is then 3, its remainder is 0 and the
    // loop ends.
    do {
        ns = q->nsends % nns;
        x = comm_udp_sendto(DnsSocket, &nameservers[ns].S, sizeof(nameservers[ns].S), q->buf, q->sz);
        q->nsends++;
        q->sent_t = current_time;
        if (x < 0)
            debug(50, 1) ("idnsSendQuery: FD %d: sendto: %s\n", DnsSocket, xstrerror());
    } while (x < 0 && q->nsends % nns != 0);
    if (x >= 0) {
        fd_bytes(DnsSocket, x, FD_WRITE);
        commSetSelect(DnsSocket, COMM_SELECT_READ, idnsRead, nullptr, 0);
    }
    nameservers[ns].nqueries++;
    // Listed even when no send succeeded, so that the retransmission check tries it again later.
    lruAdd(q);
    idnsTickleQueue();
}

// Both address and port must match, compared in network order as stored. Gives the server's index,
// or -1 for a stranger.
static int
idnsFromKnownNameserver(const struct sockaddr_in *from)
{
    for (int i = 0; i < nns; i++) {
        if (nameservers[i].S.sin_addr.s_addr != from->sin_addr.s_addr)
            continue;
        if (nameservers[i].S.sin_port != from->sin_port)
            continue;
        return i;
    }
    return -1;
}

// Searches the queries now awaiting a reply. One that has been answered is off the list, so a
// second reply with its id counts as late.
static idns_query *
idnsFindQuery(unsigned short id)
{
    for (dlink_node *n = lru_list.head; n; n = n->next) {
        idns_query *q = static_cast<idns_query *>(n->data);
        if (q->id == id)
            return q;
    }
    return nullptr;
}

/*
 * Query ids come from the kernel's generator: an outsider who can guess
 * the next id can forge an answer.
 */
static unsigned short
idnsQueryID(void)
{
    unsigned short id = 0;
    ssize_t got;
    do {
        got = getrandom(&id, sizeof(id), 0);
    } while (got < 0 && errno == EINTR);
    // A failed or short read ends the program; there is no fallback to a weaker source of ids.
    if (got != (ssize_t)sizeof(id))
        fatalf("getrandom: %s", xstrerror());
    // An id in use is stepped up by one. The type wraps from 65535 to 0, so the search tries each
    // id once before it is back at the first and stops.
    unsigned short first = id;
    while (idnsFindQuery(id)) {
        id++;
        if (id == first) {
            debug(78, 1) ("idnsQueryID: Warning, too many pending DNS requests\n");
            break;
        }
    }
    return id;
}

// Answers the first caller and then those that joined. A negative n is an error, with error as its
// text; otherwise n is the number of records. The answers are lent for the length of the calls.
static void
idnsCallback(idns_query *q, rfc1035_rr *answers, int n, const char *error)
{
    void *cbdata = q->callback_data;
    IDNSCB *callback = q->callback;
    // Cleared before the call, so that this caller cannot be answered twice.
    q->callback = nullptr;
    q->callback_data = nullptr;
    if (callback && cbdataValid(cbdata))
        callback(cbdata, answers, n, error);
    cbdataUnlock(cbdata);
    while (q->queue) {
        idns_requester *r = q->queue;
        // Unlinked before its callback runs. The query is still in the hash table during this
        // loop, so a callback that asks the same question again joins this queue and is answered
        // by the same loop.
        q->queue = r->next;
        if (cbdataValid(r->data))
            r->callback(r->data, answers, n, error);
        cbdataUnlock(r->data);
        xfree(r);
    }
    if (q->hash.key) {
        hash_remove_link(idns_lookup_hash, &q->hash);
        q->hash.key = nullptr;
    }
}

// Releases what the query holds but answers nobody: idnsCallback has to run first, or waiting
// callers would hear nothing and their data would stay locked.
static void
idnsFreeQuery(idns_query *q)
{
    lruDelete(q);
    idnsTcpCleanup(q);
    if (q->hash.key) {
        hash_remove_link(idns_lookup_hash, &q->hash);
        q->hash.key = nullptr;
    }
    cbdataFree(q);
}

// Counts a reply under its code and attempt: a code of 2 on the second try, attempt 1, raises
// RcodeMatrix[2][1]. Values beyond the table are dropped to stay within its bounds.
static void
idnsRcodeCount(int rcode, int attempt)
{
    if (rcode > 0 && rcode < MAX_RCODE)
        if (attempt < MAX_ATTEMPT)
            RcodeMatrix[rcode][attempt]++;
    if (rcode == 0)
        if (attempt < MAX_ATTEMPT)
            RcodeMatrix[0][attempt]++;
}

static void
idnsReadTcp(int fd, void *data)
{
    idns_query *q = cbdataCast(idns_query, data);
    // The server of the latest send, since nsends has already moved past it: with 4 sends and 3
    // servers it is server 0.
    int ns = (q->nsends - 1) % nns;
    if (!q->tcp_buffer)
        q->tcp_buffer = static_cast<char *>(memAllocBuf(1024, &q->tcp_buffer_size));
    statCounter.syscalls.sock.reads++;
    int n = fd_table[fd].read_method(fd, q->tcp_buffer + q->tcp_buffer_offset,
                           (int)(q->tcp_buffer_size - q->tcp_buffer_offset));
    if (n < 0 && ignoreErrno(errno)) {
        commSetSelect(q->tcp_socket, COMM_SELECT_READ, idnsReadTcp, q, 0);
        return;
    }
    // An error or a close before the whole reply has come falls back to UDP; idnsSendQuery closes
    // this socket and turns to the next server.
    if (n <= 0) {
        debug(78, 2) ("idnsReadTcp: Short response for %s.\n", q->name);
        lruDelete(q);
        idnsSendQuery(q);
        return;
    }
    fd_bytes(fd, n, FD_READ);
    q->tcp_buffer_offset += n;
    if (q->tcp_buffer_offset > 2) {
        unsigned short nsz;
        memcpy(&nsz, q->tcp_buffer, sizeof(nsz));
        nsz = ntohs(nsz);
        // TCP puts a two-byte length before the message, so a length of 500 is complete once 502
        // bytes are in. Until then the read is armed again.
        if (q->tcp_buffer_offset >= (size_t)nsz + 2) {
            nameservers[ns].nreplies++;
            /* the reply may end the query, which frees this buffer */
            std::string reply(q->tcp_buffer + 2, nsz);
            idnsGrokReply(reply.data(), reply.size());
            return;
        }
        // Grown to the announced size while keeping the bytes already read, so that the next reads
        // have room for the rest.
        if (q->tcp_buffer_size < (size_t)nsz + 2)
            q->tcp_buffer = static_cast<char *>(memReallocBuf(q->tcp_buffer, (size_t)nsz + 2, &q->tcp_buffer_size));
    }
    commSetSelect(q->tcp_socket, COMM_SELECT_READ, idnsReadTcp, q, 0);
}

static void
idnsSendTcpQueryDone(int fd, char *, size_t size, int errflag, void *data)
{
    idns_query *q = cbdataCast(idns_query, data);
    if (size > 0)
        fd_bytes(fd, (ssize_t)size, FD_WRITE);
    // The socket is being closed by whoever has charge of the query, so the query must not be sent
    // again or armed from here.
    if (errflag == COMM_ERR_CLOSING)
        return;
    if (errflag) {
        lruDelete(q);
        idnsSendQuery(q);
        return;
    }
    commSetSelect(q->tcp_socket, COMM_SELECT_READ, idnsReadTcp, q, 0);
}

static void
idnsSendTcpQuery(int, int status, void *data)
{
    idns_query *q = cbdataCast(idns_query, data);
    if (status != COMM_OK) {
        lruDelete(q);
        idnsSendQuery(q);
        return;
    }
    // Query and length prefix go out as one block; for a query of 33 bytes that is 0, 33 and then
    // the 33 bytes. The copy is handed over with xfree as its release function.
    char *buf = static_cast<char *>(xmalloc((size_t)q->sz + 2));
    unsigned short nsz = htons((unsigned short)q->sz);
    memcpy(buf, &nsz, 2);
    memcpy(buf + 2, q->buf, q->sz);
    comm_write(q->tcp_socket, buf, (size_t)q->sz + 2, idnsSendTcpQueryDone, q, xfree);
}

// Repeats the same packet over TCP to the server that sent the truncated reply. sent_t is left
// alone, so the exchange has what remains of the current retransmission interval before the check
// may resend over UDP.
static void
idnsRetryTcp(idns_query *q)
{
    int ns = (q->nsends - 1) % nns;
    struct in_addr addr = Config.udp_outgoing_address;
    if (addr.s_addr == no_addr.s_addr)
        addr = Config.udp_incoming_address;
    idnsTcpCleanup(q);
    q->tcp_socket = comm_open(SOCK_STREAM, IPPROTO_TCP, addr, 0, COMM_NONBLOCKING, "DNS TCP Socket");
    /* back in the queue, so that the retransmission check still applies */
    lruAdd(q);
    if (q->tcp_socket < 0) {
        /* no socket: the next retransmission asks again over UDP */
        q->tcp_socket = -1;
        return;
    }
    commConnectStart(q->tcp_socket, inet_ntoa(nameservers[ns].S.sin_addr),
                     ntohs(nameservers[ns].S.sin_port), idnsSendTcpQuery, q);
}

// Matches a reply, from UDP or TCP, to its query and decides what follows: a retry over TCP,
// another question, or the answer to the callers. A reply that is malformed, unknown or for a
// different question changes nothing, and the query goes on waiting.
static void
idnsGrokReply(const char *buf, size_t sz)
{
    rfc1035_message *message = nullptr;
    int n = rfc1035MessageUnpack(buf, sz, &message);
    if (message == nullptr) {
        debug(78, 2) ("idnsGrokReply: Malformed DNS response\n");
        return;
    }
    debug(78, 3) ("idnsGrokReply: ID %#hx, %d answers\n", message->id, n);
    idns_query *q = idnsFindQuery(message->id);
    if (q == nullptr) {
        debug(78, 3) ("idnsGrokReply: Late response\n");
        rfc1035MessageDestroy(message);
        return;
    }
    if (rfc1035QueryCompare(&q->query, message->query) != 0) {
        debug(78, 3) ("idnsGrokReply: Query mismatch (%s != %s)\n", q->query.name, message->query->name);
        rfc1035MessageDestroy(message);
        return;
    }
    // Off the list from here on. Each path below either lists the query again by sending it or
    // frees it.
    lruDelete(q);
    // With a TCP socket open the truncation mark is ignored and the reply is used as it stands,
    // which keeps the query from going back to TCP without end.
    if (message->tc && q->tcp_socket == -1) {
        debug(78, 2) ("idnsGrokReply: Response for %s truncated. Retrying using TCP\n", message->query->name);
        rfc1035MessageDestroy(message);
        idnsRetryTcp(q);
        return;
    }
    // Counted before attempt is raised, so the reply goes under the attempt that produced it.
    idnsRcodeCount(n < 0 ? (int)message->rcode : 0, q->attempt);
    if (n < 0) {
        debug(78, 3) ("idnsGrokReply: error %s (%d)\n", rfc1035_error_message, rfc1035_errno);
        q->error = rfc1035_error_message;
        q->rcode = -n;
        // Code 2 is a server failure. The packet is reused with just its id changed, since the
        // question stays the same.
        if (q->rcode == 2 && ++q->attempt < MAX_ATTEMPT) {
            /* the server failed: ask again with a fresh id */
            rfc1035MessageDestroy(message);
            q->id = idnsQueryID();
            rfc1035SetQueryID(q->buf, q->id);
            q->start_t = current_time;
            idnsSendQuery(q);
            return;
        }
        if (q->rcode == 3 && q->do_searchpath && q->attempt < MAX_ATTEMPT) {
            xstrncpy(q->name, q->orig, sizeof(q->name));
            /* a search domain that would make the name too long is skipped */
            while (q->domain < npc && !idnsNameFits(q->name, searchpath[q->domain].domain))
                q->domain++;
            if (q->domain < npc) {
                strcat(q->name, ".");
                strcat(q->name, searchpath[q->domain].domain);
                debug(78, 3) ("idnsGrokReply: searchpath used for %s\n", q->name);
                q->domain++;
            } else {
                q->attempt++;
            }
            rfc1035MessageDestroy(message);
            // The builder below rewrites query.name, which is the hash key. Left in the table, the
            // query could no longer be found or removed under its old name, so it leaves first and
            // joins again afterwards.
            if (q->hash.key) {
                hash_remove_link(idns_lookup_hash, &q->hash);
                q->hash.key = nullptr;
            }
            q->id = idnsQueryID();
            q->start_t = current_time;
            q->sz = (int)rfc1035BuildAQuery(q->name, q->buf, sizeof(q->buf), q->id, &q->query);
            q->hash.key = q->query.name;
            hash_join(idns_lookup_hash, &q->hash);
            idnsSendQuery(q);
            return;
        }
    }
    /* an error text left from an earlier error reply does not go with an answer */
    idnsCallback(q, message->answer, n, n < 0 ? q->error : nullptr);
    // Destroyed after the callbacks, since the records they were given are part of the message.
    rfc1035MessageDestroy(message);
    idnsFreeQuery(q);
}

// Takes the datagrams that are waiting on the shared UDP socket, up to the limit per call, and
// passes each to idnsGrokReply.
static void
idnsRead(int fd, void *)
{
    static char rbuf[IDNS_READ_BUFSZ];
    struct sockaddr_in from;
    debug(78, 3) ("idnsRead: starting with FD %d\n", fd);
    for (int max = IDNS_READS_PER_CALL; max > 0; max--) {
        socklen_t from_len = sizeof(from);
        memset(&from, 0, sizeof(from));
        statCounter.syscalls.sock.recvfroms++;
        ssize_t len = recvfrom(fd, rbuf, sizeof(rbuf), 0, (struct sockaddr *)&from, &from_len);
        if (len == 0)
            break;
        if (len < 0) {
            if (ignoreErrno(errno))
                break;
            debug(50, 1) ("idnsRead: FD %d recvfrom: %s\n", fd, xstrerror());
            break;
        }
        fd_bytes(DnsSocket, len, FD_READ);
        debug(78, 3) ("idnsRead: FD %d: received %d bytes from %s.\n", fd, (int)len, inet_ntoa(from.sin_addr));
        int ns = idnsFromKnownNameserver(&from);
        if (ns >= 0) {
            nameservers[ns].nreplies++;
        } else if (Config.ignore_unknown_nameservers) {
            // At most one such warning a minute, however many stray replies arrive; the others are
            // dropped silently.
            if (tenvo_curtime - last_warning > 60) {
                debug(78, 1) ("WARNING: Reply from unknown nameserver [%s]\n", inet_ntoa(from.sin_addr));
                last_warning = tenvo_curtime;
            }
            continue;
        }
        idnsGrokReply(rbuf, (size_t)len);
    }
    // The handler is armed again while queries are waiting; with none left, the next idnsSendQuery
    // arms it.
    if (lru_list.head && DnsSocket >= 0)
        commSetSelect(DnsSocket, COMM_SELECT_READ, idnsRead, nullptr, 0);
}

static void
idnsCheckQueue(void *)
{
    // Cleared first, or idnsTickleQueue at the end would take the event now running for a pending
    // one and the checks would stop.
    event_queued = 0;
    // Without servers there is nobody to ask, and the division by nns below would fail.
    if (nns == 0)
        return;
    dlink_node *p = nullptr;
    for (dlink_node *n = lru_list.tail; n; n = p) {
        // Read before the query is handled, because the query may then be freed or moved to the
        // head of the list.
        p = n->prev;
        idns_query *q = static_cast<idns_query *>(n->data);
        // The wait doubles after each full round of servers. With 2 servers and an interval of 5
        // seconds, sends 1 and 2 wait 5 seconds and sends 3 and 4 wait 10. The clamps keep the
        // shift count between 0 and 30.
        int k = (q->nsends - 1) / nns;
        if (k < 0)
            k = 0;
        if (k > 30)
            k = 30;
        /* the millisecond keeps clock rounding from costing a whole check */
        if (secondsSince(q->sent_t) + 0.001 < (double)((long)Config.dns_retransmit_interval << k))
            break;
        debug(78, 3) ("idnsCheckQueue: ID %#04x timeout\n", (int)q->id);
        lruDelete(q);
        if (secondsSince(q->start_t) < (double)Config.dns_timeout) {
            idnsSendQuery(q);
        } else {
            debug(78, 2) ("idnsCheckQueue: ID %x: giving up after %d tries and %5.1f seconds\n",
                          (int)q->id, q->nsends, secondsSince(q->start_t));
            // An error a server did report is more use to the caller than a plain timeout, so a
            // stored code of 2 is handed over as -2 with its text.
            if (q->rcode != 0)
                idnsCallback(q, nullptr, -q->rcode, q->error);
            else
                idnsCallback(q, nullptr, -16, "Timeout");
            idnsFreeQuery(q);
        }
    }
    idnsTickleQueue();
}

static void
idnsRefused(void *data)
{
    idns_refusal *r = cbdataCast(idns_refusal, data);
    if (cbdataValid(r->data))
        r->callback(r->data, nullptr, -1, "Invalid DNS name: too long");
    // Given back whether or not the caller was still there, to match the lock taken in idnsRefuse.
    cbdataUnlock(r->data);
    cbdataFree(r);
}

/*
 * A name the resolver will not ask is answered as a failed lookup, from
 * the event queue so that the caller is never re-entered.
 */
static void
idnsRefuse(const char *name, IDNSCB *callback, void *data)
{
    debug(78, 2) ("idnsALookup: refusing a name that is too long: %.64s...\n", name);
    idns_refusal *r = cbdataAlloc(idns_refusal);
    r->callback = callback;
    r->data = data;
    cbdataLock(data);
    eventAdd("idnsRefused", idnsRefused, r, 0.0, 0);
}

// Joins a pending query for the same question, so that many callers cost one exchange. True means
// that the callback will run when that query ends. Finished answers are not kept here.
static bool
idnsCachedLookup(const char *key, IDNSCB *callback, void *data)
{
    /* the hash link is the record's first member */
    idns_query *old = reinterpret_cast<idns_query *>(hash_lookup(idns_lookup_hash, key));
    if (old == nullptr)
        return false;
    idns_requester *r = static_cast<idns_requester *>(xcalloc(1, sizeof(*r)));
    r->callback = callback;
    r->data = data;
    cbdataLock(data);
    // Added at the front, so callers that joined are answered latest first, after the one that
    // started the query.
    r->next = old->queue;
    old->queue = r;
    return true;
}

static void
idnsCacheQuery(idns_query *q)
{
    // The key is the name in the built question, so the packet has to be built before this call.
    q->hash.key = q->query.name;
    hash_join(idns_lookup_hash, &q->hash);
}

/* pending queries are found by their question name, exactly */
static int
idnsKeyCompare(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

static idns_query *
idnsNewQuery(void)
{
    idns_query *q = cbdataAlloc(idns_query);
    // 0 is a valid descriptor, so the field needs an explicit -1 to mean that there is no socket.
    q->tcp_socket = -1;
    q->id = idnsQueryID();
    return q;
}

// Starts an address lookup. The callback is never run from inside this call: a refusal, a joined
// query and a new query all answer later.
void
idnsALookup(const char *name, IDNSCB *callback, void *data)
{
    if (!idnsNameFits(name)) {
        idnsRefuse(name, callback, data);
        return;
    }
    if (idnsCachedLookup(name, callback, data))
        return;
    idns_query *q = idnsNewQuery();
    int nd = 0;
    for (const char *p = name; *p; p++)
        if (*p == '.')
            nd++;
    size_t len = strlen(name);
    // A dot at the end marks a complete name, to which no search domain is added.
    if (Config.dns_defnames && npc > 0 && len > 0 && name[len - 1] != '.')
        q->do_searchpath = 1;
    else
        q->do_searchpath = 0;
    xstrncpy(q->orig, name, sizeof(q->orig));
    xstrncpy(q->name, name, sizeof(q->name));
    if (q->do_searchpath && nd < ndots && idnsNameFits(q->name, searchpath[0].domain)) {
        q->domain = 0;
        strcat(q->name, ".");
        strcat(q->name, searchpath[q->domain].domain);
        debug(78, 3) ("idnsALookup: searchpath used for %s\n", q->name);
    }
    q->sz = (int)rfc1035BuildAQuery(q->name, q->buf, sizeof(q->buf), q->id, &q->query);
    debug(78, 3) ("idnsALookup: buf is %d bytes for %s, id = %#hx\n", q->sz, q->name, q->id);
    q->callback = callback;
    q->callback_data = data;
    // Held until idnsCallback, so that the data can still be checked for validity after its owner
    // has let it go.
    cbdataLock(q->callback_data);
    q->start_t = current_time;
    idnsCacheQuery(q);
    idnsSendQuery(q);
}

void
idnsPTRLookup(struct in_addr addr, IDNSCB *callback, void *data)
{
    // Built before the search for a pending query, because the builder produces the question name
    // that serves as the key.
    idns_query *q = idnsNewQuery();
    q->sz = (int)rfc1035BuildPTRQuery(addr, q->buf, sizeof(q->buf), q->id, &q->query);
    debug(78, 3) ("idnsPTRLookup: buf is %d bytes for %s, id = %#hx\n", q->sz, inet_ntoa(addr), q->id);
    if (idnsCachedLookup(q->query.name, callback, data)) {
        // Nothing else needs undoing: the query is not yet listed, hashed or tied to a socket or
        // caller.
        cbdataFree(q);
        return;
    }
    q->callback = callback;
    q->callback_data = data;
    cbdataLock(q->callback_data);
    q->start_t = current_time;
    idnsCacheQuery(q);
    idnsSendQuery(q);
}

// Opens the socket and finds the name servers. It may be called again after idnsShutdown; the
// pool, the report and the hash table are set up on the first call alone.
void
idnsInit(void)
{
    static int init = 0;
    if (!CBDATA_idns_query)
        CBDATA_INIT_TYPE(idns_query);
    if (!CBDATA_idns_refusal)
        CBDATA_INIT_TYPE(idns_refusal);
    if (DnsSocket < 0) {
        struct in_addr addr = Config.udp_outgoing_address;
        if (addr.s_addr == no_addr.s_addr)
            addr = Config.udp_incoming_address;
        DnsSocket = comm_open(SOCK_DGRAM, IPPROTO_UDP, addr, 0, COMM_NONBLOCKING, "DNS Socket");
        if (DnsSocket < 0)
            fatal("Could not create a DNS socket");
        debug(78, 1) ("DNS Socket created at %s, port %d, FD %d\n",
                      inet_ntoa(addr), (int)comm_local_port(DnsSocket), DnsSocket);
    }
    tassert(0 == nns);
    idnsParseNameservers();
    // Servers named in the configuration mean that the file is not read at all, so its search
    // domains are not used either.
    if (0 == nns)
        idnsParseResolvConf();
    if (0 == nns) {
        debug(78, 1) ("Warning: Could not find any nameservers. Trying to use localhost\n");
        debug(78, 1) ("Please check your /etc/resolv.conf file\n");
        debug(78, 1) ("or use the 'dns_nameservers' option in tenvo.conf.\n");
        idnsAddNameserver("127.0.0.1");
    }
    if (!init) {
        memDataInit(MEM_IDNS_QUERY, "idns_query", sizeof(idns_query), 0);
        cachemgrRegister("idns", "Internal DNS Statistics", idnsStats, 0, 1);
        memset(RcodeMatrix, 0, sizeof(RcodeMatrix));
        idns_lookup_hash = hash_create(idnsKeyCompare, 103, hash_string);
        init++;
    }
}

void
idnsResetForTest(void)
{
    memset(RcodeMatrix, 0, sizeof(RcodeMatrix));
    last_warning = 0;
}

// Closes the socket and forgets servers and search domains, which lets idnsInit read them afresh;
// a second call returns at once. Pending queries are not answered here and stay in the list.
void
idnsShutdown(void)
{
    if (DnsSocket < 0)
        return;
    comm_close(DnsSocket);
    DnsSocket = -1;
    idnsFreeNameservers();
    idnsFreeSearchpath();
}
