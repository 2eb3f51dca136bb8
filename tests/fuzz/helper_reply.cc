/*
 * Reply lines of helper programs: a helper is a program the administrator
 * names, but what it prints may come from outside (a name it looked up, a
 * password database), and a faulty one prints anything.  Lines arrive in
 * any pieces; with concurrency each starts with the channel it answers.
 *
 * Two pools run as in the server, one child each, without and with
 * channels.  Once the child has started, both of its descriptors are
 * replaced by one end of a socket pair that this target plays the child
 * on.  Whatever the child prints, each request is answered once at most,
 * with a text of one line that fits the reply buffer, and proper replies
 * at the end answer every request still open.
 *
 * Input: a byte of settings (bit 0: the pool with channels; bits 1-2: one
 * to four requests), the size of the pieces the text is written in (at
 * least a 32nd of it), then the child's output.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "cbdata.h"
#include "comm.h"
#include "comm_select.h"
#include "debug.h"
#include "event.h"
#include "fd.h"
#include "globals.h"
#include "helper.h"
#include "ipc.h"
#include "list.h"
#include "mem.h"
#include "tools.h"

namespace {

struct Request {
    int answers;
};
CBDATA_TYPE(Request);

struct Pool {
    helper *hlp;
    helper_server *srv;
    int child_end; /* what the child would read and write */
};
Pool pools[2];

void
gotReply(void *data, char *reply)
{
    Request *r = static_cast<Request *>(data);
    if (++r->answers > 1)
        __builtin_trap();
    if (reply && (strchr(reply, '\n') || strlen(reply) >= HELPER_RBUF_SZ))
        __builtin_trap();
}

void
drainRequests(const Pool &p)
{
    char buf[4096];
    while (recv(p.child_end, buf, sizeof(buf), MSG_DONTWAIT) > 0)
        ;
}

void
turn(void)
{
    comm_select(0);
    eventRun();
    for (const Pool &p : pools)
        drainRequests(p);
}

void
openPool(Pool &p, const char *name, int concurrency)
{
    p.hlp = helperCreate(name);
    wordlistAdd(&p.hlp->command, "/bin/true");
    p.hlp->n_wanted = 1;
    p.hlp->concurrency = concurrency;
    p.hlp->connection_kind = IPC_STREAM;
    helperOpenServers(p.hlp);
    if (p.hlp->n_running != 1)
        abort();
    p.srv = static_cast<helper_server *>(p.hlp->children.head->data);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
        abort();
    /* The pool keeps its descriptor numbers; they now lead to us.  The
     * loop watches what a number led to when it was registered, so the
     * read handler leaves the loop for the swap and comes back after. */
    fd_entry *F = &fd_table[p.srv->rfd];
    CommIoHandler *handler = F->read_handler;
    void *handler_data = F->read_data;
    commSetSelect(p.srv->rfd, COMM_SELECT_READ, nullptr, nullptr, 0);
    if (dup2(sv[0], p.srv->rfd) < 0 || dup2(sv[0], p.srv->wfd) < 0)
        abort();
    close(sv[0]);
    commSetSelect(p.srv->rfd, COMM_SELECT_READ, handler, handler_data, 0);
    p.child_end = sv[1];
}

void
setUp(void)
{
    memInit();
    cbdataInit();
    comm_init();
    comm_select_init();
    eventInit();
    getCurrentTime();
    CBDATA_INIT_TYPE(Request);
    /* formatted, not kept: no log file would mean standard error */
    _db_init("/dev/null", "ALL,1 84,9");
    opt_debug_stderr = -1;
    openPool(pools[0], "plain", 0);
    openPool(pools[1], "channels", 3);
}

void
writeAll(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
        if (n <= 0)
            abort();
        buf += n;
        len -= (size_t)n;
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        setUp();
        ready = true;
    }
    if (size < 2)
        return 0;
    Pool &p = pools[data[0] & 1];
    const int nrequests = 1 + ((data[0] >> 1) & 3);
    const char *text = reinterpret_cast<const char *>(data + 2);
    const size_t len = size - 2;
    /* no more than 32 reads, each a pass of the loop */
    const size_t piece = std::max((size_t)1 + (size_t)data[1] * 8, (len + 31) / 32);

    Request *requests[4];
    for (int i = 0; i < nrequests; i++) {
        requests[i] = cbdataAlloc(Request);
        requests[i]->answers = 0;
        helperSubmit(p.hlp, "request\n", gotReply, requests[i]);
    }
    turn();
    for (size_t off = 0; off < len; off += piece) {
        writeAll(p.child_end, text + off, std::min(piece, len - off));
        turn();
    }

    /* proper replies for whatever is still open; the line feed first ends a
     * line left unfinished or being skipped */
    writeAll(p.child_end, "\n", 1);
    turn();
    for (int round = 0; round < 20 && (p.srv->stats.pending > 0 || p.hlp->waiting.head); round++) {
        std::string replies;
        for (int slot = 0; slot < std::max(1, p.hlp->concurrency); slot++) {
            if (!p.srv->slots[slot])
                continue;
            replies += p.hlp->concurrency ? std::to_string(slot) + " done\n" : "done\n";
        }
        if (!replies.empty())
            writeAll(p.child_end, replies.data(), replies.size());
        turn();
    }
    for (int i = 0; i < nrequests; i++) {
        if (requests[i]->answers != 1)
            __builtin_trap(); /* a request never answered */
        cbdataFree(requests[i]);
    }
    return 0;
}
