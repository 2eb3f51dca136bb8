/*
 * Stale hits revalidated with the origin, and the ETag negotiation of Vary
 * objects.  The revalidation reply is written by the test into the entry the
 * request reads, as the server side would write it, and the reply the client
 * gets is read back from a socket pair.
 */
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "HttpHdrCc.h"
#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "client/client_fixture.h"
#include "client_side.h"
#include "event.h"
#include "globals.h"
#include "log_capture.h"
#include "rfc1123.h"
#include "settings.h"
#include "store.h"
#include "store_client.h"
#include "Array.h"
#include "url.h"

namespace {

const char kUrl[] = "http://origin.test/page";
// Text found in no other reply here, so its presence in the output shows that the stored copy was
// served.
const char kOldBody[] = "old-cached-body";

/* Raw reply text: status line and headers (each ending in CRLF), then the body. */
std::string
replyText(const std::string &status_line, const std::string &headers, const std::string &body = "")
{
    // The added CRLF is the blank line that ends the header block. With empty headers the status
    // line is followed directly by CRLF CRLF, which arrive() still recognises as a complete block.
    return status_line + "\r\n" + headers + "\r\n" + body;
}

std::string
httpDate(time_t t)
{
    // Returning a string gives each call its own text, so several dates can be joined in one
    // expression.
    return mkrfc1123(t);
}

/*
 * Writes raw reply bytes into e as the server side does: the header block,
 * when complete, is parsed into the entry's reply before the bytes are
 * appended, so that readers find the status with the first data.
 */
void
arrive(StoreEntry *e, const std::string &text, bool done)
{
    // Text without a blank line skips the parse, so the entry gets bytes but its reply gets no
    // status. The "garbage" and over-long header cases depend on this.
    const size_t end = text.find("\r\n\r\n");
    if (end != std::string::npos) {
        // The 4 takes in the blank line itself, so the parser sees the whole block and none of the
        // body.
        httpReplyParse(e->mem_obj->reply, text.data(), (ssize_t)(end + 4));
        // Must follow the parse, since the entry's times are worked out from the headers just
        // read.
        storeTimestampsSet(e);
    }
    storeAppend(e, text.data(), (int)text.size());
    // Without done the entry stays pending, as in a transfer still under way; giveUp() completes
    // it later.
    if (done)
        storeComplete(e);
}

std::string
header(const HttpReply *rep, HttpHeaderId id)
{
    // An absent header becomes an empty string, because building a std::string from null is
    // undefined. Absent and empty therefore look the same to the caller.
    const char *v = httpHeaderGetStr(&rep->header, id);
    return v ? v : "";
}

std::string
namedHeader(const HttpReply *rep, const char *name)
{
    String v = httpHeaderGetByName(&rep->header, name);
    // The text is copied out before stringClean() frees the String that holds it.
    std::string out = strBuf(v) ? strBuf(v) : "";
    stringClean(&v);
    return out;
}

// The usual course of a test is to make the stale copy, hang a shared revalidation on it, admit a
// request and process it, then end the revalidation with arrive(), storeAbort() or failRead().
// runLoop() then moves the reply to the client end, where received() reads it. giveUp() comes last
// because it drops the test's own lock on the entry.
class RevalidationTest : public ClientFixture
{
  protected:
    TenvoConfig saved_config;
    StoreEntry *old = nullptr;   /* the stale copy, locked by the test */
    // The stored copy's time before any revalidation, so a test can tell whether an answer moved
    // it.
    time_t old_timestamp = 0;

    void SetUp() override
    {
        CoreTest::SetUp();
        /* a store read asked for from inside a store callback runs as an event */
        eventInit();
        // Empties the event list, so a later eventRun() starts with nothing left over from earlier
        // work.
        eventFreeMemory();
        initClientSide();
        // Taken before the assignments below, so TearDown() undoes them along with whatever a test
        // changes afterwards.
        saved_config = Config;
        Config.client_persistent_connections = 1;
        Config.persistent_connection_after_error = 0;
        Config.persistent_request_timeout = 60;
        Config.log_mime_hdrs = 0;
        Config.visible_hostname = const_cast<char *>("cache.test");
        openConn();
    }

    void TearDown() override
    {
        // Tests that never make a stale copy leave this null. The release is requested while the
        // lock is still held, since the entry must not be touched once the lock is gone.
        if (old) {
            storeReleaseRequest(old);
            storeUnlockObject(old);
            old = nullptr;
        }
        // Lets replies still under way finish before the connection is closed; it does nothing if
        // the connection has already gone.
        runLoop();
        closeConn();
        eventFreeMemory();
        // Put back after the loop and the close, so both still run under the test's settings.
        Config = saved_config;
        CoreTest::TearDown();
    }

    /* Begins a fresh case inside a table-driven test. */
    void restart()
    {
        // The teardown restores Config, so a setting made before restart() is lost and has to be
        // made again after it. Pointers to entries and requests of the previous case are stale
        // from here on.
        TearDown();
        SetUp();
    }

    clientHttpRequest *admitted(RequestMethod method = METHOD_GET) { return admittedRequest(kUrl, method); }

    /*
     * A complete public copy of kUrl that expired an hour ago: ETag "v1",
     * Last-Modified a day ago, text/plain.  Kept as the store keeps its own
     * objects, so no cache directory is needed.
     */
    void makeStale()
    {
        // The times are 7200 s for Date, two hours ago, and 86400 s for Last-Modified, one day
        // ago. Expectations elsewhere count from the same figures.
        makeStaleWith("Date: " + httpDate(tenvo_curtime - 7200) + "\r\n" +
                      "Last-Modified: " + httpDate(tenvo_curtime - 86400) + "\r\n" +
                      "ETag: \"v1\"\r\n");
    }

    /* The stale copy with these validator headers, expired an hour ago. */
    void makeStaleWith(const std::string &validators)
    {
        // The entry must be cachable to be given a public key.
        RequestFlags flags = null_request_flags;
        flags.cachable = 1;
        old = storeCreateEntry(kUrl, kUrl, flags, METHOD_GET);
        // The public key is what lets a request for kUrl find this copy as a hit.
        storeSetPublicKey(old);
        EBIT_SET(old->flags, ENTRY_SPECIAL);
        // The length is computed from kOldBody, 15 bytes, so changing that text keeps the headers
        // consistent.
        const std::string hdrs = validators + "Expires: " + httpDate(tenvo_curtime - 3600) + "\r\n" +
                                 "Content-Type: text/plain\r\n"
                                 "Content-Length: " + std::to_string(strlen(kOldBody)) + "\r\n";
        arrive(old, replyText("HTTP/1.1 200 OK", hdrs, kOldBody), true);
        // Read after arrive(), which is what sets the timestamp from the headers.
        old_timestamp = old->timestamp;
    }

    /* Another client's revalidation of the stale copy, still waiting for its answer. */
    StoreEntry *sharedRevalidation(time_t started)
    {
        RequestFlags flags = null_request_flags;
        flags.cachable = 1;
        // It has the same URL as the stale copy but is given no public key, so a lookup still
        // finds the old entry and reaches this one through the link.
        StoreEntry *e = storeCreateEntry(kUrl, kUrl, flags, METHOD_GET);
        storeLockObject(e); /* the link's lock; the creation lock stays the test's */
        old->mem_obj->revalidation_entry = e;
        // The start time decides whether a later request may join; a caller passes a past time to
        // make the revalidation look old.
        old->mem_obj->progress_time = started;
        return e;
    }

    static void giveUp(StoreEntry *e)
    {
        // A pending entry is completed first, unless it was aborted, so that no reader is left
        // waiting for more data. The unlock gives back the creation lock, and e must not be used
        // after it.
        if (e->store_status == STORE_PENDING && !EBIT_TEST(e->flags, ENTRY_ABORTED))
            storeComplete(e);
        storeReleaseRequest(e);
        storeUnlockObject(e);
    }

    /* The store's read error: the pending read of sc ends with a negative size. */
    static void failRead(store_client *sc)
    {
        STCB *callback = sc->callback;
        void *data = sc->callback_data;
        char *buf = sc->copy_buf;
        ASSERT_NE(callback, nullptr);
        // The pending read is cleared before the callback runs, because the callback may ask for
        // another read on the same sc or give sc up. For that reason sc is not touched again
        // below.
        sc->callback = nullptr;
        sc->callback_data = nullptr;
        sc->copy_buf = nullptr;
        // The callback is skipped if its data has become invalid, but the lock held for the read
        // is dropped either way.
        if (cbdataValid(data))
            callback(data, buf, -1);
        cbdataUnlock(data);
    }

    void runLoop(int passes = 20)
    {
        // The number of passes is bounded, so a reply that never comes ends in a failed
        // expectation and not in a hang. Events run before the sockets are polled, so output they
        // produce can go out in the same pass. A closed connection ends the loop early.
        for (int i = 0; i < passes && cbdataValid(conn); i++) {
            eventRun();
            comm_select(10);
        }
    }
};

TEST_F(RevalidationTest, ModifiedSinceComparesTimeThenLength)
{
    // A lastmod, timestamp, ims or imslen of -1 means the value is not known. In the last row 5000
    // equals 5000, so the lengths decide: no Content-Length is given, the 1200 body bytes count,
    // and 1200 against 1000 gives 1.
    struct Case {
        const char *name;
        time_t lastmod, timestamp;
        bool content_length;   /* the reply names its length, else the stored body counts */
        int body_len;
        time_t ims;
        int imslen;
        int expect;
    } cases[] = {
        {"no time known", -1, -1, true, 1200, 5000, -1, 1},
        {"entry newer than client", 5000, 6000, true, 1200, 4000, -1, 1},
        {"entry older than client", 5000, 6000, true, 1200, 6000, 1200, 0},
        {"same time, no client length", 5000, 6000, true, 1200, 5000, -1, 0},
        {"same time, client 1000, stored 1200", 5000, 6000, true, 1200, 5000, 1000, 1},
        {"same time, same length", 5000, 6000, true, 1200, 5000, 1200, 0},
        {"timestamp stands in for a missing time", -1, 5000, true, 1200, 5000, 1200, 0},
        {"body size stands in for a missing length, same", 5000, 6000, false, 1200, 5000, 1200, 0},
        {"body size stands in for a missing length, differs", 5000, 6000, false, 1200, 5000, 1000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StoreEntry *e = storeCreateEntry(kUrl, kUrl, null_request_flags, METHOD_GET);
        const std::string body(c.body_len, 'x');
        std::string hdrs = "Content-Type: text/plain\r\n";
        if (c.content_length)
            hdrs += "Content-Length: " + std::to_string(c.body_len) + "\r\n";
        arrive(e, replyText("HTTP/1.1 200 OK", hdrs, body), true);
        // Overwrites what arrive() derived from the headers, so the row's figures alone are
        // compared.
        e->lastmod = c.lastmod;
        e->timestamp = c.timestamp;
        // urlParse() gets a writable copy, since kUrl is a constant.
        std::string url = kUrl;
        // The reference taken here is given back by requestUnlink() at the end of the row.
        request_t *r = requestLink(urlParse(METHOD_GET, url.data()));
        r->flags.ims = 1;
        r->ims = c.ims;
        r->imslen = c.imslen;
        EXPECT_EQ(modifiedSince(e, r), c.expect);
        requestUnlink(r);
        giveUp(e);
    }
}

TEST_F(RevalidationTest, OldEntryIsKeptOnFailuresAndUnconditional304s)
{
    makeStale();
    // Its ETag is the one makeStale() gives the stored copy, so the rows that use it differ just
    // in what the client asked.
    const std::string not_modified = replyText("HTTP/1.1 304 Not Modified", "ETag: \"v1\"\r\n");
    // An expected 1 means the client is given the old entry, 0 the new one. The last two rows
    // count back from the time makeStale() used: a client copy two days old is older than the
    // stored Last-Modified of one day and gives 1, while an equal time gives 0.
    struct Case {
        const char *name;
        std::string reply;        /* empty: no header block arrived */
        const char *if_none_match;
        time_t ims;               /* 0: the client sent no If-Modified-Since */
        int expect;
    } cases[] = {
        {"no status", "", nullptr, 0, 1},
        {"server error", replyText("HTTP/1.1 503 Service Unavailable", "Content-Type: text/html\r\n"), nullptr, 0, 1},
        {"internal error", replyText("HTTP/1.1 500 Internal Server Error", ""), nullptr, 0, 1},
        {"new object", replyText("HTTP/1.1 200 OK", "Content-Length: 0\r\n"), nullptr, 0, 0},
        {"not found", replyText("HTTP/1.1 404 Not Found", "Content-Length: 0\r\n"), nullptr, 0, 0},
        {"304, client's If-None-Match holds its ETag", not_modified, "\"v0\", \"v1\"", 0, 0},
        {"304, client's If-None-Match names another", not_modified, "\"v0\"", 0, 1},
        {"304, no client If-Modified-Since", not_modified, nullptr, 0, 1},
        {"304, object modified since the client's copy", not_modified, nullptr, tenvo_curtime - 2 * 86400, 1},
        {"304, client's copy is current", not_modified, nullptr, tenvo_curtime - 86400, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StoreEntry *e = storeCreateEntry(kUrl, kUrl, null_request_flags, METHOD_GET);
        // For the first row nothing is written at all, so the entry's reply keeps the status it
        // was created with.
        if (!c.reply.empty())
            arrive(e, c.reply, true);
        std::string url = kUrl;
        request_t *r = requestLink(urlParse(METHOD_GET, url.data()));
        if (c.if_none_match)
            httpHeaderPutStr(&r->header, HDR_IF_NONE_MATCH, c.if_none_match);
        // The date goes straight into the parsed fields. The length of -1 leaves the time as the
        // sole thing to compare.
        if (c.ims) {
            r->flags.ims = 1;
            r->ims = c.ims;
            r->imslen = -1;
        }
        EXPECT_EQ(clientGetsOldEntry(e, old, r), c.expect);
        requestUnlink(r);
        giveUp(e);
    }
}

/*
 * Every kind of answer to a revalidation that another client started: which
 * copy the client gets, what the stored copy keeps, and the log tag.
 */
TEST_F(RevalidationTest, AnswerDecidesWhichCopyIsServedAndWhatIsKept)
{
    // The ways a revalidation can end here: a finished reply, an abort, a failed store read, or a
    // header block that does not end within one read.
    enum Kind { Reply, Abort, StoreError, EndlessHeaders };
    struct Case {
        const char *name;
        Kind kind;
        std::string reply;
        const char *if_none_match;  /* the client's own condition */
        log_type tag;
        const char *first_line;     /* of what the client gets */
        const char *body;           /* in what the client gets; null: none */
        bool refreshed;             /* the stored copy took the answer's headers */
    } cases[] = {
        {"304 to an unconditional request", Reply,
         replyText("HTTP/1.1 304 Not Modified",
                   "Date: " + httpDate(tenvo_curtime) + "\r\nETag: \"v1\"\r\nExpires: " + httpDate(tenvo_curtime + 3600) + "\r\nX-Fresh: yes\r\n"),
         nullptr, LOG_TCP_REFRESH_HIT, "HTTP/1.0 200 OK", kOldBody, true},
        {"304 that the client's If-None-Match asked for", Reply,
         replyText("HTTP/1.1 304 Not Modified",
                   "Date: " + httpDate(tenvo_curtime) + "\r\nETag: \"v1\"\r\nExpires: " + httpDate(tenvo_curtime + 3600) + "\r\nX-Fresh: yes\r\n"),
         "\"v1\"", LOG_TCP_REFRESH_HIT, "HTTP/1.0 304 Not Modified", nullptr, true},
        {"200 with a new object", Reply,
         replyText("HTTP/1.1 200 OK", "Content-Type: text/html\r\nContent-Length: 8\r\nX-Fresh: yes\r\n",
                   "new-body"),
         nullptr, LOG_TCP_REFRESH_MISS, "HTTP/1.0 200 OK", "new-body", false},
        {"503 with headers of its own", Reply,
         replyText("HTTP/1.1 503 Service Unavailable",
                   "Content-Type: text/html\r\nCache-Control: no-store\r\nExpires: " +
                       httpDate(tenvo_curtime + 3600) + "\r\nX-Fresh: yes\r\nContent-Length: 4\r\n",
                   "down"),
         nullptr, LOG_TCP_REF_FAIL_HIT, "HTTP/1.0 200 OK", kOldBody, false},
        {"reply that is not HTTP at all", Reply, "garbage without a header block\r\n", nullptr,
         LOG_TCP_REF_FAIL_HIT, "HTTP/1.0 200 OK", kOldBody, false},
        {"aborted fetch", Abort, "", nullptr, LOG_TCP_REF_FAIL_HIT, "HTTP/1.0 200 OK", kOldBody, false},
        {"store error", StoreError, "", nullptr, LOG_TCP_REF_FAIL_HIT, "HTTP/1.0 200 OK", kOldBody, false},
        {"headers longer than a read", EndlessHeaders, "", nullptr, LOG_TCP_REF_FAIL_HIT, "HTTP/1.0 200 OK",
         kOldBody, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        makeStale();
        // Kept for the rows that must leave the stored copy untouched.
        const time_t old_expires = old->expires;
        // Must be in place before the request is processed, or the request would start a fetch of
        // its own.
        StoreEntry *shared = sharedRevalidation(tenvo_curtime);
        clientHttpRequest *http = admitted();
        // Keeps the memory behind http, so that cbdataValid() can still be asked about it after
        // the answer.
        cbdataLock(http);
        // The client's condition has to be there before processing. It is separate from the stored
        // copy's own ETag, which the request carries in its etag field.
        if (c.if_none_match)
            httpHeaderPutStr(&http->request->header, HDR_IF_NONE_MATCH, c.if_none_match);
        clientProcessRequest(http);
        ASSERT_EQ(http->entry, shared) << "the request joins the revalidation in progress";
        // While the answer is awaited the request holds both entries, the revalidation in entry
        // and the stale copy in old_entry.
        ASSERT_EQ(http->old_entry, old);
        EXPECT_TRUE(http->request->flags.refresh);
        EXPECT_EQ(http->request->lastmod, old->lastmod);
        ASSERT_NE(http->request->etag, nullptr);
        EXPECT_STREQ(http->request->etag, "\"v1\"");

        switch (c.kind) {
        case Reply:
            arrive(shared, c.reply, true);
            break;
        case Abort:
            storeAbort(shared);
            break;
        case StoreError:
            failRead(http->sc);
            break;
        case EndlessHeaders:
            // The padding alone is CLIENT_SOCK_SZ bytes, so with the status line in front the
            // first read is full before any blank line. The entry is left pending.
            arrive(shared, "HTTP/1.1 200 OK\r\nX-Long: " + std::string(CLIENT_SOCK_SZ, 'h'), false);
            break;
        }
        eventRun(); /* a read asked for again from within the store's callback */
        ASSERT_TRUE(cbdataValid(http));
        EXPECT_EQ(http->log_type, c.tag) << log_tags[http->log_type];
        EXPECT_EQ(http->old_entry, nullptr) << "exactly one entry survives the answer";
        // The row's body names the expected entry: kOldBody means the stored copy, anything else
        // the revalidation's. A null body, as for the 304 the client asked for, also means the
        // revalidation's, whose own 304 is passed on.
        EXPECT_EQ(http->entry, c.body && std::string(c.body) == kOldBody ? old : shared);
        EXPECT_EQ(old->mem_obj->revalidation_entry, nullptr) << "the answer ends the shared revalidation";
        /* the stored copy takes a 304's headers and nothing from any other answer */
        EXPECT_EQ(header(old->mem_obj->reply, HDR_CONTENT_TYPE), "text/plain");
        EXPECT_FALSE(httpHeaderHas(&old->mem_obj->reply->header, HDR_CACHE_CONTROL));
        if (c.refreshed) {
            EXPECT_GT(old->expires, tenvo_curtime) << "fresh again";
            // The answer is dated now and the stored copy two hours ago, so taking the headers
            // moves the timestamp forward.
            EXPECT_GT(old->timestamp, old_timestamp);
        } else {
            // Each header block the test supplies has X-Fresh where it could be copied by mistake,
            // so finding it in the stored reply would show a merge.
            EXPECT_EQ(namedHeader(old->mem_obj->reply, "X-Fresh"), "");
            EXPECT_EQ(old->expires, old_expires);
            EXPECT_EQ(old->timestamp, old_timestamp);
        }
        // The lock is dropped before the loop runs; http may be gone after that and is not used
        // again.
        cbdataUnlock(http);
        runLoop();
        const std::string out = received();
        // A search limited to position 0 tests whether the output begins with the line.
        EXPECT_EQ(out.rfind(std::string(c.first_line) + "\r\n", 0), 0u) << out;
        if (c.body) {
            EXPECT_NE(out.find(c.body), std::string::npos) << out;
        }
        // "down" is the 503's body, which must not reach the client in place of the stored copy.
        EXPECT_EQ(out.find("down"), std::string::npos) << out;
        giveUp(shared);
    }
}

TEST_F(RevalidationTest, ValidatorsSentAreTheStaleCopysOwn)
{
    // One day and two hours ago. The two differ so that a Date used in place of Last-Modified can
    // be told from the real one.
    const time_t lmt = tenvo_curtime - 86400, date = tenvo_curtime - 7200;
    struct Case {
        const char *name;
        std::string validators;
        time_t lastmod;       /* sent as If-Modified-Since; -1 none */
        const char *etag;     /* sent as If-None-Match; null none */
    } cases[] = {
        {"Last-Modified and ETag",
         "Date: " + httpDate(date) + "\r\nLast-Modified: " + httpDate(lmt) + "\r\nETag: \"v7\"\r\n", lmt, "\"v7\""},
        {"Date stands in for a missing Last-Modified", "Date: " + httpDate(date) + "\r\n", date, nullptr},
        {"neither", "", -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // The validators vary by row, while the Expires header added by the helper keeps the copy
        // stale in all of them.
        makeStaleWith(c.validators);
        StoreEntry *shared = sharedRevalidation(tenvo_curtime);
        clientHttpRequest *http = admitted();
        clientProcessRequest(http);
        ASSERT_EQ(http->old_entry, old);
        EXPECT_EQ(http->request->lastmod, c.lastmod);
        // EXPECT_STREQ accepts null on both sides, so a row without an ETag requires that the
        // field was never set.
        EXPECT_STREQ(http->request->etag, c.etag);
        // The validators have been checked by now; the abort just ends the wait, and the client is
        // then given the old body.
        storeAbort(shared);
        runLoop();
        EXPECT_NE(received().find(kOldBody), std::string::npos);
        giveUp(shared);
    }
}

TEST_F(RevalidationTest, SharedRevalidationIsJoinedOnlyWhileSoundAndRecent)
{
    Config.collapsed_forwarding = 1;
    struct Case {
        const char *name;
        // The rows at 30 and 31 seconds sit on either side of the limit: 30 still joins, 31 does
        // not.
        time_t age;      /* since the shared revalidation started */
        bool aborted;
        bool joins;
    } cases[] = {
        {"started just now", 0, false, true},
        {"started 30 s ago", 30, false, true},
        {"started 31 s ago", 31, false, false},
        {"aborted", 0, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // restart() has just put the saved Config back, so the setting must be made again for this
        // case.
        Config.collapsed_forwarding = 1;
        makeStale();
        StoreEntry *shared = sharedRevalidation(tenvo_curtime - c.age);
        if (c.aborted)
            storeAbort(shared);
        // Counted after any abort, so the differences below come from processing the request and
        // from nothing earlier.
        const int locks = shared->lock_count;
        clientHttpRequest *http = admitted();
        cbdataLock(http);
        clientProcessRequest(http);
        ASSERT_TRUE(cbdataValid(http));
        if (c.joins) {
            EXPECT_EQ(http->entry, shared);
            EXPECT_EQ(old->mem_obj->revalidation_entry, shared);
            EXPECT_EQ(shared->lock_count, locks + 2) << "the request's reader and its lock";
        } else {
            /* a fetch of its own, which the stand-in forwarding fails at once */
            EXPECT_EQ(old->mem_obj->revalidation_entry, nullptr);
            EXPECT_EQ(shared->lock_count, locks - 1) << "the link's lock is gone";
            // The failed fetch has already been given up by the time clientProcessRequest()
            // returns, so the request is back on the stale copy.
            EXPECT_EQ(http->entry, old);
            EXPECT_EQ(http->log_type, LOG_TCP_REF_FAIL_HIT) << log_tags[http->log_type];
            EXPECT_EQ(old->mem_obj->progress_time, tenvo_curtime) << "the new revalidation's start";
        }
        cbdataUnlock(http);
        // Both branches leave the creation lock in place, and this gives it back.
        giveUp(shared);
    }
}

TEST_F(RevalidationTest, TwoStaleHitsShareOneRevalidation)
{
    Config.collapsed_forwarding = 1;
    makeStale();
    StoreEntry *shared = sharedRevalidation(tenvo_curtime);
    clientHttpRequest *first = admitted();
    // The connection has to survive the first reply, or the second would never be sent.
    first->request->flags.keepalive = 1;
    clientHttpRequest *second = admitted(METHOD_HEAD);
    cbdataLock(first);
    cbdataLock(second);
    // Both requests are processed before any answer arrives, so both are waiting on the same entry
    // when the 304 comes.
    clientProcessRequest(first);
    clientProcessRequest(second);
    ASSERT_EQ(first->entry, shared);
    ASSERT_EQ(second->entry, shared);
    EXPECT_EQ(shared->mem_obj->nclients, 2);
    arrive(shared,
           replyText("HTTP/1.1 304 Not Modified", "Date: " + httpDate(tenvo_curtime) + "\r\nExpires: " +
                                                      httpDate(tenvo_curtime + 600) + "\r\n"),
           true);
    // No event run is needed first: the tags are already set when arrive() returns, so both
    // readers were called from within the store.
    EXPECT_EQ(first->log_type, LOG_TCP_REFRESH_HIT);
    EXPECT_EQ(second->log_type, LOG_TCP_REFRESH_HIT);
    EXPECT_EQ(first->entry, old);
    EXPECT_EQ(second->entry, old);
    EXPECT_EQ(shared->mem_obj->nclients, 0);
    // The stored copy takes exactly the 304's Expires, 600 s from now, even though two readers
    // handled the same answer.
    EXPECT_EQ(old->expires, tenvo_curtime + 600);
    cbdataUnlock(first);
    cbdataUnlock(second);
    runLoop();
    const std::string out = received();
    const size_t at = out.find(kOldBody);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(kOldBody, at + 1), std::string::npos) << "the HEAD gets no body: " << out;
    // The search starts at 1 to pass over the first reply's status line at 0. A second status line
    // behind the body shows that the GET was answered before the HEAD.
    const size_t second_reply = out.find("HTTP/1.0 200 OK", 1);
    EXPECT_NE(second_reply, std::string::npos) << "both get the refreshed copy: " << out;
    EXPECT_GT(second_reply, at) << out;
    giveUp(shared);
}

TEST_F(RevalidationTest, OnlyIfCachedStaleHitIsNotRevalidated)
{
    makeStale();
    clientHttpRequest *http = admitted();
    cbdataLock(http);
    String cc = StringNull;
    stringReset(&cc, "only-if-cached");
    // The directive is put into the parsed field directly. The String is needed just for the parse
    // and is cleaned straight after.
    http->request->cache_control = httpHdrCcParseCreate(&cc);
    stringClean(&cc);
    clientProcessRequest(http);
    ASSERT_TRUE(cbdataValid(http));
    EXPECT_EQ(http->old_entry, nullptr);
    // The request must neither join nor start a revalidation; the 504 is produced without any
    // fetch.
    EXPECT_EQ(old->mem_obj->revalidation_entry, nullptr);
    EXPECT_EQ(http->al.http.code, 504);
    cbdataUnlock(http);
    runLoop();
    const std::string out = received();
    EXPECT_NE(out.find("X-Tenvo-Error: ERR_ONLY_IF_CACHED_MISS"), std::string::npos) << out;
    EXPECT_EQ(out.find(kOldBody), std::string::npos) << out;
}

TEST_F(RevalidationTest, ConnectIsRefusedWithoutForwarding)
{
    /* no next hop may be used: the tunnel answers "cannot forward" */
    acl *saved_acls = Config.acl;
    acl_access *saved_never = Config.never_direct;
    // Both lists start empty, so the parsers build lists that hold this test's lines alone, and
    // destroying them at the end cannot touch the saved ones.
    Config.acl = nullptr;
    Config.never_direct = nullptr;
    std::string line = "acl all src 0.0.0.0/0.0.0.0";
    // strtok() consumes the leading keyword and remembers its place in the buffer; the parser goes
    // on from there. The string must stay alive and unchanged until the parser returns, and the
    // two lines must be handled one after the other.
    strtok(line.data(), w_space);
    aclParseAclLine(&Config.acl);
    line = "never_direct allow all";
    strtok(line.data(), w_space);
    aclParseAccessLine(&Config.never_direct);
    ASSERT_NE(Config.never_direct, nullptr);
    Config.read_timeout = 60;
    Config.client_lifetime = 60;
    // Built by hand because the target is host and port, while admitted() is tied to kUrl.
    clientHttpRequest *http = cbdataAlloc(clientHttpRequest);
    http->conn = conn;
    http->uri = xstrdup("origin.test:443");
    http->log_uri = xstrdup(http->uri);
    http->http_ver = httpBuildVersion(1, 1);
    http->start = current_time;
    // Parsing works on a copy, so http->uri stays whole whatever the parser does to its argument.
    std::string url = http->uri;
    http->request = requestLink(urlParse(METHOD_CONNECT, url.data()));
    ASSERT_NE(http->request, nullptr);
    // orig_request gets a reference of its own, so the request is counted twice, once for each
    // field.
    http->orig_request = requestLink(http->request);
    // Marks redirection as finished, so processing goes straight on to the request itself.
    http->redirect_state = REDIRECT_DONE;
    // The request joins both the connection's queue and the list of active requests, and it does
    // so before it is processed.
    dlinkAddTail(http, &http->node, &conn->reqs);
    dlinkAdd(http, &http->active, &ClientActiveRequests);
    cbdataLock(http);
    clientProcessRequest(http);
    ASSERT_TRUE(cbdataValid(http));
    EXPECT_EQ(http->log_type, LOG_TCP_MISS);
    EXPECT_EQ(http->al.http.code, 503);
    cbdataUnlock(http);
    runLoop();
    const std::string out = received();
    EXPECT_EQ(out.rfind("HTTP/1.0 503 ", 0), 0u) << out;
    EXPECT_NE(out.find("X-Tenvo-Error: ERR_CANNOT_FORWARD"), std::string::npos) << out;
    // The access list goes first because its entries refer to the acl destroyed after it. The
    // saved lists are put back before TearDown() runs.
    aclDestroyAccessList(&Config.never_direct);
    aclDestroyAcls(&Config.acl);
    Config.acl = saved_acls;
    Config.never_direct = saved_never;
}

/*
 * The origin's answer to "which of these ETags is current": a 304 maps the
 * request's Vary mark to the variant it names and restarts the request once
 * (a plain miss then, the stand-in forwarding's page); any failure restarts
 * it too; any other reply is the answer.
 */
TEST_F(RevalidationTest, EtagNegotiationRestartsOnceOrServesTheReply)
{
    // Reply leaves the entry open after the bytes, CompleteReply closes it. The difference matters
    // for text without a header block, where more data could still come in the first case and
    // cannot in the second.
    enum Kind { Reply, CompleteReply, Abort, StoreError };
    struct Case {
        const char *name;
        Kind kind;
        std::string reply;
        bool restarts;
        bool records;      /* the variant is recorded in the URL's marker */
    } cases[] = {
        {"304 naming a candidate", Reply, replyText("HTTP/1.1 304 Not Modified", "ETag: \"e1\"\r\n"), true, true},
        {"304 without an ETag", Reply, replyText("HTTP/1.1 304 Not Modified", ""), true, false},
        /* a weak candidate answered with the strong tag names no variant we hold */
        {"304 naming no candidate", Reply, replyText("HTTP/1.1 304 Not Modified", "ETag: \"e9\"\r\n"), true,
         false},
        {"200 with a new variant", Reply,
         replyText("HTTP/1.1 200 OK", "Content-Length: 12\r\nETag: \"e3\"\r\n", "variant-body"), false, false},
        {"aborted fetch", Abort, "", true, false},
        {"store error", StoreError, "", true, false},
        /* read again it would give the same bytes for ever */
        {"complete reply that is not HTTP", CompleteReply, "garbage without a header block\r\n", true, false},
        {"headers longer than a read", Reply, "HTTP/1.1 200 OK\r\nX-Long: " + std::string(CLIENT_SOCK_SZ, 'h'),
         true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // The array lives on the stack and holds string literals, so the request must not be left
        // to free it.
        Array candidates;
        arrayInit(&candidates);
        arrayAppend(&candidates, const_cast<char *>("\"e1\""));
        arrayAppend(&candidates, const_cast<char *>("\"e2\""));
        clientHttpRequest *http = admitted();
        cbdataLock(http);
        // A reference of the test's own keeps r readable after the restart, when its fields are
        // checked.
        request_t *r = requestLink(http->request);
        r->etags = &candidates;
        // Heap copies, unlike the candidates, because the request owns these strings.
        r->vary_headers = xstrdup("accept-language=\"fr\"");
        r->vary_hdr = xstrdup("accept-language");
        /* the fetch clientProcessETag would start, answered by the test */
        StoreEntry *e = storeCreateEntry(kUrl, kUrl, r->flags, METHOD_GET);
        // This second lock goes with http->entry and is dropped when the request gives the entry
        // up; the creation lock stays for giveUp().
        storeLockObject(e);
        http->entry = e;
        http->sc = storeClientRegister(e, http);
        // The read is asked for before any data exists, so clientHandleETagReply is called when
        // the switch below supplies bytes, an abort or an error.
        storeClientCopy(http->sc, e, 0, 0, CLIENT_SOCK_SZ, http->buf, clientHandleETagReply, http);
        std::string log;
        {
            // The capture covers the answer and the event run, so the marker's update is caught
            // however it is reached. The text is copied out before the block ends and the capture
            // with it.
            LogCapture capture(3);
            switch (c.kind) {
            case Reply:
                arrive(e, c.reply, false);
                break;
            case CompleteReply:
                arrive(e, c.reply, true);
                break;
            case Abort:
                storeAbort(e);
                break;
            case StoreError:
                failRead(http->sc);
                break;
            }
            eventRun();
            log = capture.text();
        }
        /* the marker now maps this request's mark to the variant of that ETag */
        EXPECT_EQ(log.find("storeAddVary: http://origin.test/page (-) accept-language=\"fr\" -\n") != std::string::npos,
                  c.records)
            << log;
        ASSERT_TRUE(cbdataValid(http));
        // The mark left on the request is what stops the restarted request from negotiating again.
        EXPECT_EQ(r->etag_tried, c.restarts ? 1 : 0);
        if (c.restarts) {
            EXPECT_NE(http->entry, e) << "the restart gave up the negotiation's entry";
            EXPECT_EQ(r->etags, nullptr);
            EXPECT_EQ(r->etag, nullptr);
            EXPECT_EQ(http->log_type, LOG_TCP_MISS);
        } else {
            EXPECT_EQ(http->entry, e);
        }
        cbdataUnlock(http);
        // The 200 row was left open, so it is completed here to let its 12-byte body be sent to
        // the end. An aborted entry must not be completed.
        if (e->store_status == STORE_PENDING && !EBIT_TEST(e->flags, ENTRY_ABORTED))
            storeComplete(e);
        runLoop();
        const std::string out = received();
        if (c.restarts) {
            /* one answer: the restarted request's, with no second negotiation
             * (forwarded as a miss, whose origin name these tests never resolve) */
            const size_t page = out.find("X-Tenvo-Error: ERR_DNS_FAIL");
            EXPECT_NE(page, std::string::npos) << out;
            // Searching from 1 passes over the first status line; a second one would mean that the
            // client was answered twice.
            EXPECT_EQ(out.find("HTTP/1.0 ", 1), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("variant-body"), std::string::npos) << out;
        }
        // A request that did not restart still points at the stack array, so it is detached before
        // the last references to the request can go.
        if (r->etags == &candidates)
            r->etags = nullptr;
        requestUnlink(r);
        arrayClean(&candidates);
        giveUp(e);
        // The marker is stored under the URL's public key and would be found by the next case, so
        // it is released here unless something still holds it.
        StoreEntry *marker = storeGetPublic(kUrl, METHOD_GET);
        if (marker && !storeEntryLocked(marker))
            storeRelease(marker);
    }
}

} // namespace
