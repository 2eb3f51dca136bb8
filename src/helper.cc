/*
 * Helper pools.  Each request line goes to the first child with room, or
 * waits in the pool's queue; reply lines are matched to requests by
 * channel, children that die are replaced, and all I/O runs through the
 * select loop.
 */
#include "helper.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "access_log.h"
#include "cbdata.h"
#include "comm.h"
#include "debug.h"
#include "fd.h"
#include "globals.h"
#include "ipc.h"
#include "mem.h"
#include "stat.h"
#include "store_report.h"
#include "tools.h"

static void helperHandleRead(int fd, void *data);
static void helperServerFree(int fd, void *data);
static void helperKickQueue(helper *hlp);

// A concurrency of 0 means that lines carry no channel number, yet the child still needs one slot
// for its single outstanding request. So 0 and 1 both give one slot, and 8 gives eight.
static int
helperSlotCount(const helper *hlp)
{
    return std::max(hlp->concurrency, 1);
}

// Gives back what helperSubmit took: the hold on the caller's data, the copy of the line, and the
// record. It never runs the callback, so a caller that owes an answer must give it first.
static void
helperRequestFree(helper_request *r)
{
    cbdataUnlock(r->data);
    xfree(r->line);
    memFree(r, MEM_HELPER_REQUEST);
}

/* Answers a request that no child will answer and frees it. */
static void
helperRequestFail(helper_request *r)
{
    // The owner may have dropped its data while the request waited; the hold keeps the memory
    // readable, but the callback must not run on it.
    if (cbdataValid(r->data))
        r->callback(r->data, nullptr);
    helperRequestFree(r);
}

// The pool comes back zeroed apart from its name. The name pointer is kept, not copied, so the
// string must outlive the pool. The owner fills in command, n_wanted, connection_kind and
// concurrency before helperOpenServers.
helper *
helperCreate(const char *name)
{
    helper *hlp = cbdataAlloc(helper);
    memset(hlp, 0, sizeof(*hlp));
    hlp->pool_name = name;
    return hlp;
}

// Starts n_wanted children and hands them whatever already waits. It serves both the first start
// and the restart from helperServerFree, and adds to the children that are still listed. Without a
// command it does nothing, so n_running stays as it was.
void
helperOpenServers(helper *hlp)
{
    if (hlp->command == nullptr)
        return;
    const char *progname = hlp->command->key;
    const char *shortname = progname;
    if (const char *s = strrchr(shortname, '/'))
        shortname = s + 1;
    if (const char *s = strrchr(shortname, '\\'))
        shortname = s + 1;
    debug(84, 1) ("helperOpenServers: Starting %d '%s' processes\n", hlp->n_wanted, shortname);
    // The 3 extra bytes are the two parentheses and the ending null: "auth" needs 4 + 3 = 7 bytes
    // for "(auth)".
    size_t plen = strlen(shortname) + 3;
    char *procname = static_cast<char *>(xmalloc(plen));
    snprintf(procname, plen, "(%s)", shortname);
    // Room for the process name, HELPER_MAX_ARGS words and the closing null pointer: 1 + 62 + 1 =
    // 64 entries. The words are borrowed from the command list; only procname is allocated here.
    const char *args[HELPER_MAX_ARGS + 2];
    int nargs = 0;
    args[nargs++] = procname;
    for (const wordlist *w = hlp->command->next; w != nullptr; w = w->next) {
        if (nargs > HELPER_MAX_ARGS) {
            /* Only returns while shutting down; the extra words are dropped. */
            tassert(nargs <= HELPER_MAX_ARGS);
            break;
        }
        args[nargs++] = w->key;
    }
    args[nargs] = nullptr;
    for (int k = 0; k < hlp->n_wanted; k++) {
        getCurrentTime();
        int rfd = -1;
        int wfd = -1;
        pid_t pid = ipcCreate(hlp->connection_kind, progname, args, shortname, &rfd, &wfd);
        // A child that fails to start is skipped without being counted, so n_running can end below
        // n_wanted, and the index numbers can have gaps.
        if (pid < 0) {
            debug(84, 1) ("WARNING: Cannot run '%s' process.\n", progname);
            continue;
        }
        hlp->n_running++;
        hlp->n_active++;
        helper_server *srv = cbdataAlloc(helper_server);
        memset(srv, 0, sizeof(*srv));
        srv->index = k;
        srv->pid = pid;
        srv->rfd = rfd;
        srv->wfd = wfd;
        srv->pending_text = MemBufNull;
        srv->rbuf = static_cast<char *>(memAllocate(MEM_8K_BUFFER));
        srv->rbuf_sz = HELPER_RBUF_SZ;
        srv->roffset = 0;
        srv->rbuf[0] = '\0';
        // One entry per channel, null when free. The size comes from the concurrency at this
        // moment, and later loops over the slots use the pool's current value, so concurrency must
        // not grow while children exist.
        srv->slots = static_cast<helper_request **>(xcalloc((size_t)helperSlotCount(hlp), sizeof(helper_request *)));
        srv->pool = hlp;
        // Each child holds the pool, so that srv->pool stays readable until helperServerFree
        // releases it, even if helperFree comes first.
        cbdataLock(hlp);
        dlinkAddTail(srv, &srv->link, &hlp->children);
        char note[FD_DESC_SZ];
        if (rfd == wfd) {
            snprintf(note, sizeof(note), "%s #%d", shortname, k + 1);
            fd_note(rfd, note);
        } else {
            snprintf(note, sizeof(note), "reading %s #%d", shortname, k + 1);
            fd_note(rfd, note);
            snprintf(note, sizeof(note), "writing %s #%d", shortname, k + 1);
            fd_note(wfd, note);
        }
        commSetNonBlocking(rfd);
        if (wfd != rfd)
            commSetNonBlocking(wfd);
        // The read descriptor stands for the child's life: closing it is what leads to
        // helperServerFree, which fails open requests and frees the record.
        comm_add_close_handler(rfd, helperServerFree, srv);
        commSetSelect(rfd, COMM_SELECT_READ, helperHandleRead, srv, 0);
    }
    xfree(procname);
    // helperServerFree measures from here whether children die too soon after a start.
    hlp->last_start = tenvo_curtime;
    helperKickQueue(hlp);
}

/* The child a new request goes to, or null when none has room. */
static helper_server *
GetFirstAvailable(helper *hlp)
{
    // Takes the first usable child, then moves to the first later one with fewer requests pending
    // and stops there. With 3, 2 and 0 pending and a concurrency of 4, the second child is chosen,
    // not the idle third.
    if (hlp->n_running == 0)
        return nullptr;
    helper_server *selected = nullptr;
    for (dlink_node *n = hlp->children.head; n != nullptr; n = n->next) {
        helper_server *srv = static_cast<helper_server *>(n->data);
        if (srv->flags.shutdown || srv->flags.closing)
            continue;
        if (selected == nullptr) {
            selected = srv;
            if (srv->stats.pending == 0)
                break;
            continue;
        }
        if (srv->stats.pending < selected->stats.pending) {
            selected = srv;
            break;
        }
    }
    if (selected == nullptr)
        return nullptr;
    // Without channels a child takes one request at a time, so only an idle one will do.
    if (hlp->concurrency == 0)
        return selected->stats.pending == 0 ? selected : nullptr;
    // Pending never exceeds the slots, so a child picked for having fewer than another has room.
    // Null therefore means that every usable child is full.
    return selected->stats.pending < hlp->concurrency ? selected : nullptr;
}

static void helperDispatchWriteDone(int fd, char *buf, size_t len, int flag, void *data);

/* Writes all text accumulated for the child as one block. */
static void
helperWritePending(helper_server *srv)
{
    // The buffer is handed to the write and the field reset, so that lines dispatched meanwhile
    // gather in a fresh buffer instead of changing the one being written.
    MemBuf mb = srv->pending_text;
    srv->pending_text = MemBufNull;
    srv->flags.writing = 1;
    comm_write_mbuf(srv->wfd, &mb, helperDispatchWriteDone, srv);
}

/* Closes the child's input, which tells it to exit. */
static void
helperCloseWriteSide(helper_server *srv)
{
    srv->flags.closing = 1;
    int wfd = srv->wfd;
    // Cleared before the close, so that helperServerFree does not close the same descriptor again.
    // When reading and writing share one descriptor, this close ends the child's record too, so
    // srv must not be used afterwards.
    srv->wfd = -1;
    if (wfd >= 0)
        comm_close(wfd);
}

// Runs when a block has been written. It sends the text gathered in the meantime, or else marks
// the child as not writing and, during a shutdown, closes its input once no reply is owed.
static void
helperDispatchWriteDone(int fd, char *buf, size_t len, int flag, void *data)
{
    (void)buf;
    (void)len;
    helper_server *srv = cbdataCast(helper_server, data);
    helper *hlp = srv->pool;
    if (flag == COMM_ERR_CLOSING)
        return; /* our own close of the write side */
    if (flag != COMM_OK) {
        /* The read side sees the end of the child and fails its requests. */
        debug(84, 0) ("ERROR: Helper on fd %d has crashed!\n", fd);
        // The writing flag stays set, so helperDispatch only gathers text for this child and
        // starts no further write to it.
        return;
    }
    if (!memBufIsNull(&srv->pending_text)) {
        helperWritePending(srv);
        return;
    }
    srv->flags.writing = 0;
    if (srv->flags.shutdown) {
        debug(84, 3) ("helperDispatch: %s #%d is shutting down.\n", hlp->pool_name, srv->index + 1);
        if (srv->flags.closing) {
            debug(84, 3) ("helperDispatch: %s #%d is CLOSING.\n", hlp->pool_name, srv->index + 1);
        } else if (srv->stats.pending) {
            debug(84, 3) ("helperDispatch: %s #%d is BUSY.\n", hlp->pool_name, srv->index + 1);
        } else {
            helperCloseWriteSide(srv);
        }
    }
}

// Puts the request in the lowest free slot of the child and sends its line, or adds it to the text
// that follows the write in progress. The caller must have got the child from GetFirstAvailable.
// From here on the slot owns the request.
static void
helperDispatch(helper_server *srv, helper_request *r)
{
    helper *hlp = srv->pool;
    // The owner may have gone while the request was queued. It is then freed unsent, with no
    // callback, and takes up no slot.
    if (!cbdataValid(r->data)) {
        debug(84, 1) ("helperDispatch: invalid callback data\n");
        helperRequestFree(r);
        return;
    }
    int slot = -1;
    for (int i = 0; i < helperSlotCount(hlp); i++) {
        if (srv->slots[i] == nullptr) {
            slot = i;
            break;
        }
    }
    helper_request **ptr = slot >= 0 ? &srv->slots[slot] : nullptr;
    if (ptr == nullptr) {
        tassert(ptr);
        helperRequestFail(r);
        return;
    }
    *ptr = r;
    r->sent_at = current_time;
    srv->stats.pending++;
    if (memBufIsNull(&srv->pending_text))
        memBufDefInit(&srv->pending_text);
    // The slot index is the channel number that the child must repeat in its reply: the line "abc"
    // in slot 2 is sent as "2 abc".
    if (hlp->concurrency)
        memBufPrintf(&srv->pending_text, "%d ", slot);
    // The line goes out exactly as submitted. No newline is added, so the submitter has to supply
    // the one that ends the request.
    memBufAppend(&srv->pending_text, r->line, (mb_size_t)strlen(r->line));
    // Only one write is under way per child; helperDispatchWriteDone picks up text added during
    // it.
    if (!srv->flags.writing)
        helperWritePending(srv);
    debug(84, 5) ("helperDispatch: Request sent to %s #%d, %d bytes\n", hlp->pool_name, srv->index + 1, (int)strlen(r->line));
    srv->stats.uses++;
    hlp->stats.sent++;
}

// Appends the request to the queue and refuses it again if the queue is now too long. With 5
// children running, 10 requests may wait and the 11th is failed at once; with none running, even
// the first is refused.
static void
Enqueue(helper *hlp, helper_request *r)
{
    dlinkAddTail(r, dlinkNodeNew(), &hlp->waiting);
    hlp->stats.queued++;
    // A queue shorter than the number of running children counts as normal and is neither recorded
    // as a peak nor warned about.
    if (hlp->stats.queued < hlp->n_running)
        return;
    if (hlp->stats.queued > hlp->stats.queued_peak)
        hlp->stats.queued_peak = hlp->stats.queued;
    /*
     * More waiting than twice the children that run does not fit: outside
     * load must not end the process, and every caller copes with a failed
     * request, so the request that overflows is answered at once.
     */
    bool overflow = hlp->stats.queued > 2 * hlp->n_running;
    // Warns at most once in 30 seconds, and not during a shutdown or reconfiguration. The advice
    // to add children appears only when the previous warning is less than 300 seconds old, that
    // is, when the load persists.
    if (!(tenvo_curtime - hlp->last_busy_warning < 30 || shutting_down || reconfiguring)) {
        debug(84, 1) ("WARNING: All %s processes are busy.\n", hlp->pool_name);
        debug(84, 1) ("WARNING: up to %d pending requests queued\n", hlp->stats.queued_peak);
        if (overflow)
            debug(84, 0) ("Too many queued %s requests (%d on %d)\n", hlp->pool_name, hlp->stats.queued, hlp->n_running);
        if (tenvo_curtime - hlp->last_busy_warning < 300)
            debug(84, 1) ("Consider increasing the number of %s processes to at least %d in your config file.\n",
                hlp->pool_name, hlp->n_running + hlp->stats.queued_peak);
        hlp->last_busy_warning = tenvo_curtime;
        // The peak restarts from the present length, so the next warning reports the peak since
        // this one.
        hlp->stats.queued_peak = hlp->stats.queued;
    }
    if (overflow) {
        debug(84, 3) ("Enqueue: %s queue full (%d on %d), request refused\n", hlp->pool_name, hlp->stats.queued, hlp->n_running);
        // The tail is the request appended above, so the newest one is refused and older ones keep
        // their place.
        dlink_node *link = hlp->waiting.tail;
        dlinkDelete(link, &hlp->waiting);
        dlinkNodeDelete(link);
        hlp->stats.queued--;
        helperRequestFail(r);
    }
}

// Takes the oldest request off the queue, or returns null when it is empty. The list node is freed
// here; the request passes to the caller.
static helper_request *
Dequeue(helper *hlp)
{
    dlink_node *link = hlp->waiting.head;
    if (link == nullptr)
        return nullptr;
    helper_request *r = static_cast<helper_request *>(link->data);
    dlinkDelete(link, &hlp->waiting);
    dlinkNodeDelete(link);
    hlp->stats.queued--;
    return r;
}

// Hands out waiting requests, oldest first, until no child has room or the queue is empty. Each
// pass removes one request, even one that helperDispatch drops because its owner is gone, so the
// loop ends.
static void
helperKickQueue(helper *hlp)
{
    helper_server *srv;
    while ((srv = GetFirstAvailable(hlp)) != nullptr && hlp->waiting.head != nullptr)
        helperDispatch(srv, Dequeue(hlp));
}

// Copies the line and holds the data, so the caller may reuse buf at once. The callback can run
// before this function returns, with a null reply, when there is no pool or the queue is full;
// callers must be ready for that.
void
helperSubmit(helper *hlp, const char *buf, HelperCallback *callback, void *data)
{
    if (hlp == nullptr) {
        debug(84, 3) ("helperSubmit: hlp == NULL\n");
        callback(data, nullptr);
        return;
    }
    helper_request *r = memAllocate<helper_request>(MEM_HELPER_REQUEST);
    r->line = xstrdup(buf);
    r->callback = callback;
    r->data = data;
    r->sent_at.tv_sec = 0;
    r->sent_at.tv_usec = 0;
    // Keeps the memory of data in place until helperRequestFree, so that its validity can be
    // checked before the callback.
    cbdataLock(data);
    /* Request lines may carry credentials: their length only. */
    debug(84, 9) ("helperSubmit: %s, %d bytes\n", hlp->pool_name, (int)strlen(buf));
    if (helper_server *srv = GetFirstAvailable(hlp))
        helperDispatch(srv, r);
    else
        Enqueue(hlp, r);
}

/* Ends the request of a channel with the given reply (null: failed). */
static void
helperAnswer(helper_server *srv, int slot, char *reply)
{
    helper *hlp = srv->pool;
    helper_request *r = srv->slots[slot];
    // The slot is emptied before the callback, so nothing the callback sets off can find this
    // request again. The pending count drops only afterwards, so a child without concurrency still
    // counts as busy if the callback submits another line.
    srv->slots[slot] = nullptr;
    if (cbdataValid(r->data))
        r->callback(r->data, reply);
    srv->stats.pending--;
    hlp->stats.answered++;
    // A plain average for the first 1000 answers; after that each new one weighs 1/1000, so the
    // figure follows recent behaviour. With a mean of 2000 over three answers, a fourth taking
    // 6000 gives (2000 * 3 + 6000) / 4 = 3000.
    int n = std::min(hlp->stats.answered, 1000);
    int64_t took = tvSubUsec(r->sent_at, current_time);
    hlp->stats.mean_service_usec = (int)(((int64_t)hlp->stats.mean_service_usec * (n - 1) + took) / n);
    helperRequestFree(r);
}

/* The channel a reply line names; -1 when it names none of the child's. */
static int
helperReplyChannel(const helper_server *srv, char *line, char **rest)
{
    const helper *hlp = srv->pool;
    *rest = line;
    // Without concurrency the whole line is the reply, and it belongs to the only slot.
    if (!hlp->concurrency)
        return 0;
    errno = 0;
    // The number and the white space after it are stepped over: "12 OK" gives channel 12 and
    // leaves "OK" in rest.
    long ch = strtol(line, rest, 10);
    while (**rest && isspace((unsigned char)**rest))
        (*rest)++;
    // Where long is wider than int, the cast could turn a huge number into a valid channel, for
    // example 4294967296 into 0, so such values are refused first. Other negative or too large
    // numbers are caught by the callers' slot check.
    if (errno == ERANGE || ch < INT_MIN || ch > INT_MAX)
        return -1;
    return (int)ch;
}

// Reads what the child has sent, answers a request for each complete line, and keeps an unfinished
// line at the front of rbuf for the next read. At the end it either closes a child that is
// shutting down and owes nothing, or gives out queued requests.
static void
helperHandleRead(int fd, void *data)
{
    helper_server *srv = cbdataCast(helper_server, data);
    tassert(cbdataValid(data));
    tassert(fd == srv->rfd);
    helper *hlp = srv->pool;
    statCounter.syscalls.sock.reads++;
    // One byte stays free for the ending null: with 100 bytes held, at most 8192 - 100 - 1 = 8091
    // are read.
    int len = fd_table[fd].read_method(fd, srv->rbuf + srv->roffset, srv->rbuf_sz - srv->roffset - 1);
    fd_bytes(fd, len, FD_READ);
    debug(84, 5) ("helperHandleRead: %d bytes from %s #%d.\n", len, hlp->pool_name, srv->index + 1);
    // End of file means that the child has exited or closed its output; the close handler does the
    // rest.
    if (len == 0) {
        comm_close(fd);
        return;
    }
    if (len < 0) {
        // A passing error, not a dead child: wait for the descriptor to become readable again.
        if (ignoreErrno(errno)) {
            commSetSelect(fd, COMM_SELECT_READ, helperHandleRead, srv, 0);
            return;
        }
        debug(84, 1) ("helperHandleRead: FD %d read: %s\n", fd, xstrerror());
        comm_close(fd);
        return;
    }
    commSetSelect(fd, COMM_SELECT_READ, helperHandleRead, srv, 0);
    srv->roffset += len;
    srv->rbuf[srv->roffset] = '\0';
    // No request is open, so the text can answer nothing and is thrown away. While discarding it
    // must stay, because the loop below has to find the newline that ends the skipped line.
    if (srv->stats.pending == 0 && !srv->discarding) {
        debug(84, 1) ("helperHandleRead: unexpected read from %s #%d, %d bytes '%s'\n",
            hlp->pool_name, srv->index + 1, len, srv->rbuf);
        srv->roffset = 0;
        srv->rbuf[0] = '\0';
    }
    char *start = srv->rbuf;
    char *end = srv->rbuf + srv->roffset;
    while (start < end) {
        char *nl = static_cast<char *>(memchr(start, '\n', (size_t)(end - start)));
        if (nl == nullptr)
            break;
        char *line = start;
        start = nl + 1;
        if (srv->discarding) {
            /* The end of a line that was too long; its request has failed. */
            srv->discarding = 0;
            continue;
        }
        *nl = '\0';
        // Replies may end in "\r\n" as well as "\n". The test against line keeps an empty line
        // from looking at the byte before it.
        if (nl > line && nl[-1] == '\r')
            nl[-1] = '\0';
        char *msg;
        int slot = helperReplyChannel(srv, line, &msg);
        // The channel comes from the child, so it is checked against the slots before use; a
        // number with no open request is only logged.
        if (slot >= 0 && slot < helperSlotCount(hlp) && srv->slots[slot] != nullptr)
            helperAnswer(srv, slot, msg);
        else
            debug(84, 1) ("helperHandleRead: unexpected reply on channel %d from %s #%d '%s'\n",
                slot, hlp->pool_name, srv->index + 1, msg);
    }
    if (srv->discarding) {
        /* Still inside a line that is being skipped. */
        start = end;
    }
    // What remains is the start of a line without its newline. It moves to the front so that the
    // next read continues it.
    srv->roffset = (int)(end - start);
    memmove(srv->rbuf, start, (size_t)srv->roffset);
    srv->rbuf[srv->roffset] = '\0';
    if (srv->roffset >= srv->rbuf_sz - 1) {
        /*
         * A reply line that cannot be held: the next read would have no
         * room.  The line is dropped, its request fails, and the child
         * keeps running; the rest of the line is skipped as it comes.
         */
        char *msg;
        // The channel has to be taken from the start of the line before the buffer is emptied
        // below.
        int slot = helperReplyChannel(srv, srv->rbuf, &msg);
        debug(84, 1) ("WARNING: %s #%d sent a reply line of %d bytes or more; dropped\n",
            hlp->pool_name, srv->index + 1, srv->rbuf_sz);
        srv->roffset = 0;
        srv->rbuf[0] = '\0';
        // Set before the answer, since the rest of this line is still to come and must not be read
        // as a new reply.
        srv->discarding = 1;
        if (slot >= 0 && slot < helperSlotCount(hlp) && srv->slots[slot] != nullptr)
            helperAnswer(srv, slot, nullptr);
    }
    // A child told to shut down was left open while it owed replies; with the last one in, its
    // input can be closed. Otherwise the answers above may have made room for waiting requests.
    if (srv->flags.shutdown && srv->stats.pending == 0) {
        if (!srv->flags.closing)
            helperCloseWriteSide(srv);
    } else {
        helperKickQueue(hlp);
    }
}

// Close handler of the read descriptor, and the one place where a child's record is freed. It
// fails the child's open requests, takes it out of the pool, and starts new children if too few
// are left.
static void
helperServerFree(int fd, void *data)
{
    helper_server *srv = cbdataCast(helper_server, data);
    helper *hlp = srv->pool;
    tassert(srv->rfd == fd);
    /* No new request may come to a child that is going away. */
    bool was_shutdown = srv->flags.shutdown;
    // Set before the requests are failed, because their callbacks may submit new lines and
    // GetFirstAvailable must pass this child over.
    srv->flags.closing = 1;
    if (srv->rbuf) {
        memFree(srv->rbuf, MEM_8K_BUFFER);
        srv->rbuf = nullptr;
    }
    if (!memBufIsNull(&srv->pending_text))
        memBufClean(&srv->pending_text);
    for (int i = 0; i < helperSlotCount(hlp); i++) {
        if (helper_request *r = srv->slots[i]) {
            srv->slots[i] = nullptr;
            srv->stats.pending--;
            helperRequestFail(r);
        }
    }
    // With a shared descriptor, the close that led here covers both directions; a write side of
    // its own has to be closed separately, unless helperCloseWriteSide has done so.
    if (srv->wfd != srv->rfd && srv->wfd != -1) {
        int wfd = srv->wfd;
        srv->wfd = -1;
        comm_close(wfd);
    }
    dlinkDelete(&srv->link, &hlp->children);
    hlp->n_running--;
    tassert(hlp->n_running >= 0);
    // helperShutdown has already taken a child it stopped out of n_active, so only an unexpected
    // exit is subtracted here. Every exit lowers n_running.
    if (!was_shutdown) {
        hlp->n_active--;
        tassert(hlp->n_active >= 0);
        debug(84, 0) ("WARNING: %s #%d (FD %d) exited\n", hlp->pool_name, srv->index + 1, fd);
        // With 5 wanted, 5 / 2 is 2, so new children are started when the third one is lost and 2
        // remain.
        if (hlp->n_active <= hlp->n_wanted / 2) {
            debug(84, 0) ("Too few %s processes are running\n", hlp->pool_name);
            // Losing this many children within 30 seconds of the last start ends the process,
            // since starting more would probably just repeat the failure.
            if (tenvo_curtime - hlp->last_start < 30)
                fatalf("The %s helpers are crashing too rapidly, need help!\n", hlp->pool_name);
            debug(84, 0) ("Starting new helpers\n");
            helperOpenServers(hlp);
        }
    }
    // Releases the hold taken in helperOpenServers. It comes after the last use of hlp, which may
    // go away with it.
    cbdataUnlock(srv->pool);
    xfree(srv->slots);
    srv->slots = nullptr;
    cbdataFree(srv);
}

// Asks each child to stop without waiting for it. Idle children have their input closed now; busy
// ones are only marked, take no new requests, and are closed by helperHandleRead or
// helperDispatchWriteDone when their work is done. Calling it again is harmless to the counts.
void
helperShutdown(helper *hlp)
{
    dlink_node *link = hlp->children.head;
    while (link != nullptr) {
        helper_server *srv = static_cast<helper_server *>(link->data);
        // The next link is read first, because closing the child below can unlink and free its
        // record.
        link = link->next;
        if (srv->flags.shutdown) {
            debug(84, 3) ("helperShutdown: %s #%d is already shut down\n", hlp->pool_name, srv->index + 1);
            continue;
        }
        // Lowered here, not at exit, so that helperServerFree does not take a planned stop for a
        // crash and start replacements.
        hlp->n_active--;
        srv->flags.shutdown = 1;
        if (srv->flags.writing || srv->stats.pending) {
            debug(84, 3) ("helperShutdown: %s #%d is BUSY.\n", hlp->pool_name, srv->index + 1);
            continue;
        }
        if (srv->flags.closing) {
            debug(84, 3) ("helperShutdown: %s #%d is CLOSING.\n", hlp->pool_name, srv->index + 1);
            continue;
        }
        helperCloseWriteSide(srv);
    }
}

// Drops the queue and the owner's pool record. Children are not stopped here: that is the task of
// helperShutdown, and those still listed keep their own hold on the pool.
void
helperFree(helper *hlp)
{
    if (hlp == nullptr)
        return;
    if (hlp->stats.queued)
        debug(84, 0) ("WARNING: freeing %s helper with %d requests queued\n", hlp->pool_name, hlp->stats.queued);
    /* Left unanswered, but their records and data holds are given back. */
    while (helper_request *r = Dequeue(hlp))
        helperRequestFree(r);
    cbdataFree(hlp);
}

// Writes the pool's counters and one row per child into the entry. The time column is in seconds,
// the average service time in milliseconds.
void
helperStats(StoreEntry *sentry, helper *hlp)
{
    storeAppendPrintf(sentry, "program: %s\n", hlp->command ? hlp->command->key : "");
    storeAppendPrintf(sentry, "number running: %d of %d\n", hlp->n_running, hlp->n_wanted);
    storeAppendPrintf(sentry, "requests sent: %d\n", hlp->stats.sent);
    storeAppendPrintf(sentry, "replies received: %d\n", hlp->stats.answered);
    storeAppendPrintf(sentry, "queue length: %d\n", hlp->stats.queued);
    storeAppendPrintf(sentry, "avg service time: %.2f msec\n", (double)hlp->stats.mean_service_usec / 1000.0);
    storeAppendPrintf(sentry, "\n");
    storeAppendPrintf(sentry, "%7s\t%7s\t%7s\t%11s\t%9s\t%s\t%7s\t%7s\t%7s\n",
        "#", "FD", "PID", "# Requests", "# Pending", "Flags", "Time", "Offset", "Request");
    for (dlink_node *link = hlp->children.head; link != nullptr; link = link->next) {
        helper_server *srv = static_cast<helper_server *>(link->data);
        // Only the first slot is shown. With concurrency, a child can have requests pending in
        // other slots while its row says "(none)".
        helper_request *r = srv->slots[0];
        double tt = r ? 0.001 * tvSubMsec(r->sent_at, current_time) : 0.0;
        // The line is quoted for the report, and the quoted copy is freed after the row. For pools
        // that hide their lines, "(hidden)" still shows that a request is open.
        char *quoted = (r && !hlp->hide_request_lines) ? log_quote(r->line) : nullptr;
        storeAppendPrintf(sentry, "%7d\t%7d\t%7d\t%11d\t%9d\t%c%c%c\t%7.3f\t%7d\t%s\n",
            srv->index + 1,
            srv->rfd,
            (int)srv->pid,
            srv->stats.uses,
            srv->stats.pending,
            srv->stats.pending ? 'B' : ' ',
            srv->flags.closing ? 'C' : ' ',
            srv->flags.shutdown ? 'S' : ' ',
            tt,
            srv->roffset,
            quoted ? quoted : (r ? "(hidden)" : "(none)"));
        xfree(quoted);
    }
    storeAppendPrintf(sentry, "\nFlags key:\n\n");
    storeAppendPrintf(sentry, "   B = BUSY\n");
    storeAppendPrintf(sentry, "   C = CLOSING\n");
    storeAppendPrintf(sentry, "   S = SHUTDOWN\n");
}
