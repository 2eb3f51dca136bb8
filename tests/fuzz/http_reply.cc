/*
 * A reply from the next hop as the server side reads it: the request goes
 * out over a socket pair, the reply bytes come back in pieces with the I/O
 * loop running between them, and the server closes at the end.  Whatever
 * the bytes, the process never crashes, and a reply whose length is known
 * never stores more than its header and that length.
 *
 * Input: a settings byte (header limit, method, reused connection, broken
 * keep-alive detection, Vary caching), a seed for the split points, then
 * the reply.
 */
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_store_support.h"

#include "HttpReply.h"
#include "MemBuf.h"
#include "Packer.h"
#include "HttpRequest.h"
#include "cbdata.h"
#include "comm.h"
#include "comm_select.h"
#include "current_time.h"
#include "event.h"
#include "fd.h"
#include "errorpage.h"
#include "forward.h"
#include "http.h"
#include "settings.h"
#include "stmem.h"
#include "tools.h"
#include "store.h"
#include "store_key_md5.h"
#include "url.h"
#include "util.h"

static void
check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

static void
initOnce(void)
{
    static bool ready = false;
    if (ready)
        return;
    ready = true;
    signal(SIGPIPE, SIG_IGN);
    fuzzStoreInit();
    eventInit();
    Config.visible_hostname = const_cast<char *>("cache.example");
    Config.read_timeout = 900;
    Config.client_lifetime = 3600;
    /*
     * No keep-alive is asked, so the connection is never handed on: the
     * forwarding state here is made by hand, without the close handler
     * that forwarding gives a connection it owns.  The read after a reply
     * that filled the buffer is still made.
     */
    Config.server_persistent_connections = 0;
    Config.via = 1;
    Config.negative_ttl = 300;
    Config.relaxed_header_parser = 1;
    Config.minimum_expiry_time = 60;
}

/* What the request wrote is read and dropped, so the proxy's writes never stall. */
static void
drain(int fd)
{
    char buf[16384];
    while (read(fd, buf, sizeof(buf)) > 0)
        ;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    initOnce();
    if (size < 2)
        return 0;
    const uint8_t s = data[0];
    uint32_t seed = data[1] * 2654435761u + 7;
    data += 2;
    size -= 2;
    Config.reply_header_max_size = (s & 1) ? 64 : 20 * 1024;
    const RequestMethod method = (s >> 1) & 1 ? METHOD_HEAD : METHOD_GET;
    const bool reused = (s >> 2) & 1;
    Config.detect_broken_pconn = (s >> 3) & 1;
    Config.cache_vary = (s >> 4) & 1;

    int sv[2];
    check(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    for (int fd : sv) {
        fd_open(fd, FD_SOCKET, "fuzz server");
        commSetNonBlocking(fd);
    }
    const int server = sv[0], origin = sv[1];
    if (reused)
        fd_table[server].uses = 2;

    char url[] = "http://origin.example/obj";
    request_t *request = requestLink(urlParse(method, url));
    check(request != nullptr);
    request->flags.cachable = 1;
    StoreEntry *entry = storeCreateEntry(url, url, request->flags, method);
    entry->mem_obj->request = requestLink(request);
    FwdState *fwd = cbdataAlloc(FwdState);
    fwd->client_fd = -1;
    fwd->entry = entry;
    storeLockObject(entry);
    fwd->request = requestLink(request);
    fwd->server_fd = server;
    fwd->n_tries = 1; /* the connection in use is the first try, as forwarding counts it */
    httpStart(fwd);

    size_t fed = 0;
    while (fed < size && fd_table[server].flags.open && fd_table[server].read_handler) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = 1 + (seed >> 16) % 300;
        if (piece > size - fed)
            piece = size - fed;
        const ssize_t n = write(origin, data + fed, piece);
        if (n > 0)
            fed += (size_t)n;
        comm_select(0);
        drain(origin);
    }
    shutdown(origin, SHUT_WR);
    for (int pass = 0; pass < 50 && fd_table[server].flags.open && fd_table[server].read_handler; pass++) {
        comm_select(0);
        drain(origin);
    }

    /* a reply of known length stores at most its header and that length */
    const HttpReply *rep = entry->mem_obj->reply;
    const int64_t clen = httpReplyBodySize(method, rep);
    if (rep->pstate == psParsed && rep->sline.status < 600 && clen >= 0 && entry->mem_obj->inmem_hi > 0)
        check(entry->mem_obj->inmem_hi - rep->hdr_sz <= clen);

    /* what goes on to a client is one field per line: no value, however
     * it was folded or broken, holds a line end of its own */
    if (rep->pstate == psParsed) {
        MemBuf mb;
        Packer p;
        memBufDefInit(&mb);
        packerToMemInit(&p, &mb);
        httpHeaderPackInto(&rep->header, &p);
        packerClean(&p);
        const std::string text(mb.buf ? mb.buf : "", (size_t)mb.size);
        memBufClean(&mb);
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find("\r\n", at);
            check(end != std::string::npos);
            const std::string line = text.substr(at, end - at);
            check(line.find_first_of("\r\n") == std::string::npos);
            check(!line.empty() && line[0] != ' ' && line[0] != '\t');
            at = end + 2;
        }
    }

    if (fd_table[server].flags.open)
        comm_close(server);
    comm_close(origin);
    /* what forwarding would have shown or freed */
    if (fwd->err)
        errorStateFree(fwd->err);
    requestUnlink(fwd->request);
    storeUnlockObject(fwd->entry);
    cbdataFree(fwd);
    if (entry->store_status == STORE_PENDING)
        storeComplete(entry);
    storeReleaseRequest(entry);
    storeUnlockObject(entry);
    requestUnlink(request);
    return 0;
}
