/*
 * The store log: the shape of its lines, and the store's calls that write
 * them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "HttpReply.h"
#include "String.h"
#include "fake_swapdir.h"
#include "fd.h"
#include "store_key_md5.h"
#include "store_log.h"
#include "test_files.h"

namespace {

// Each test writes the log to a file in its own temporary directory under a fixed clock, closes it
// and compares the text read back. Lines come either from storeLog called directly on entries
// built by entry(), or from the store's own append, complete and release calls. Entries from
// entry() are listed in made, so that TearDown can release them.
class StoreLogTest : public fakedir::Fixture
{
  protected:
    void SetUp() override
    {
        Fixture::SetUp();
        if (fd_table == nullptr)
            fd_init();
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/tenvo-storelog-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmpdir = tmpl;
        path = tmpdir + "/store.log";
        saved_path = Config.cache_store_log;
        saved_rotate = Config.logfile_rotate;
        // The configuration holds a bare pointer into path's buffer. path must therefore keep its
        // value until TearDown has put the saved pointer back.
        Config.cache_store_log = path.data();
        // This moment prints as 86400.007: the 7999 microseconds are cut to whole milliseconds,
        // not rounded up to 008.
        current_time.tv_sec = 86400;
        current_time.tv_usec = 7999;
    }
    void TearDown() override
    {
        // Tests close the log themselves before reading it, so this is often a second close; it
        // also keeps the releases below out of the log.
        storeLogClose();
        for (StoreEntry *e : made) {
            // The tests invent directory and file numbers that have no file behind them, so these
            // are cleared before the release. The lock count goes to 0 because the release of a
            // locked entry would wait.
            e->swap_filen = -1;
            e->swap_dirn = -1;
            e->lock_count = 0;
            storeRelease(e);
        }
        Config.cache_store_log = saved_path;
        Config.logfile_rotate = saved_rotate;
        std::string cmd = "rm -rf '" + tmpdir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        Fixture::TearDown();
    }
    /* An entry whose reply carries these values, with bytes in memory. */
    StoreEntry *entry(const char *url, RequestMethod method, int status, time_t date, time_t lastmod, time_t expires,
                      const char *ctype, int64_t clen, int hdr_sz, int64_t inmem_hi)
    {
        StoreEntry *e = new_StoreEntry(1, url, url);
        e->mem_obj->method = method;
        storeHashInsert(e, storeKeyPublic(url, method));
        HttpReply *r = e->mem_obj->reply;
        r->sline.status = (HttpStatus)status;
        r->date = date;
        r->last_modified = lastmod;
        r->expires = expires;
        // Without a type the reply keeps the content type it was created with, which the log shows
        // as "unknown".
        if (ctype)
            stringReset(&r->content_type, ctype);
        r->content_length = clen;
        r->hdr_sz = hdr_sz;
        // The log's second length is this value less hdr_sz: 105 - 100 gives the 5 in "5/5", and
        // 80 - 50 gives the 30 in "-1/30".
        e->mem_obj->inmem_hi = inmem_hi;
        e->swap_dirn = -1;
        e->swap_filen = -1;
        made.push_back(e);
        return e;
    }
    static std::string key(const StoreEntry *e) { return storeKeyText(static_cast<const store_key *>(e->hash.key)); }
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        std::string text = readFile(path);
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            // An unfinished last line is taken up to the end of the text. For "ab", nl becomes 1,
            // substr(0, 2) takes both characters and at becomes 2, which ends the loop. Complete
            // lines keep their newline, so a missing one fails the comparison.
            if (nl == std::string::npos)
                nl = text.size() - 1;
            out.push_back(text.substr(at, nl + 1 - at));
            at = nl + 1;
        }
        return out;
    }
    std::string tmpdir;
    std::string path;
    char *saved_path = nullptr;
    int saved_rotate = 0;
    std::vector<StoreEntry *> made;
};

TEST_F(StoreLogTest, LineShapes)
{
    storeLogOpen();
    StoreEntry *full = entry("http://a/x", METHOD_GET, 200, 1000, 900, 2000, "text/html", 5, 100, 105);
    // The directory is printed with two decimal digits and the file number with eight hexadecimal
    // ones, hence "03 00001A2B"; -1 comes out as "-1 FFFFFFFF".
    full->swap_dirn = 3;
    full->swap_filen = 0x1A2B;
    /* never on disk, no Content-Type, no Content-Length: 30 body bytes so far */
    StoreEntry *bare = entry("http://b/", METHOD_POST, 404, -1, -1, -1, nullptr, -1, 50, 80);
    StoreEntry *nomem = entry("http://c/", METHOD_GET, 200, 1, 1, 1, "x", 1, 1, 1);
    // Status, dates, type, lengths, method and URL come from the memory object. Without it they
    // turn into question marks, while directory, file number and key are still printed.
    destroy_MemObject(nomem);
    nomem->mem_obj = nullptr;
    nomem->swap_dirn = 0;
    nomem->swap_filen = 7;
    const struct {
        int tag;
        StoreEntry *e;
        std::string line;
    } cases[] = {
        {STORE_LOG_SWAPOUT, full,
         "    86400.007 SWAPOUT 03 00001A2B " + key(full) +
             "  200      1000       900      2000 text/html 5/5 GET http://a/x\n"},
        {STORE_LOG_RELEASE, bare,
         "    86400.007 RELEASE -1 FFFFFFFF " + key(bare) + "  404        -1        -1        -1 unknown -1/30 POST http://b/\n"},
        {STORE_LOG_SWAPOUTFAIL, bare,
         "    86400.007 SO_FAIL -1 FFFFFFFF " + key(bare) + "  404        -1        -1        -1 unknown -1/30 POST http://b/\n"},
        {STORE_LOG_RELEASE, nomem,
         "    86400.007 RELEASE 00 00000007 " + key(nomem) + "   ?         ?         ?         ? ?/? ?/? ? ?\n"},
    };
    for (const auto &c : cases)
        storeLog(c.tag, c.e);
    storeLogClose();
    const std::vector<std::string> got = lines();
    // This must stop the test on a mismatch, since the loop below uses the index of a logged line
    // to read cases.
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], cases[i].line) << "case " << i;
}

TEST_F(StoreLogTest, MissingLogUrlIsReportedAndTakenFromTheUrl)
{
    storeLogOpen();
    StoreEntry *e = entry("http://d/", METHOD_GET, 200, 5, 5, 5, "a/b", 0, 10, 10);
    // With log_url gone, storeLog has to report it, fill it from the entry's URL and still write
    // the complete line.
    safe_free(e->mem_obj->log_url);
    CacheLogFile log("ALL,1", "ALL,0");
    storeLog(STORE_LOG_RELEASE, e);
    EXPECT_NE(log.text().find("storeLog: NULL log_url for http://d/\n"), std::string::npos) << log.text();
    ASSERT_NE(e->mem_obj->log_url, nullptr);
    EXPECT_STREQ(e->mem_obj->log_url, "http://d/");
    storeLogClose();
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(" a/b 0/0 GET http://d/\n"), std::string::npos) << got[0];
}

TEST_F(StoreLogTest, SwapOutsReleasesAndFailedCreationsAreLogged)
{
    storeLogOpen();
    /* a complete swap-out */
    StoreEntry *e = fetchingEntry("http://swapped/");
    const std::string swapped_key = key(e);
    storeAppend(e, "hello", 5);
    storeComplete(e);
    ASSERT_EQ(e->swap_status, SWAPOUT_DONE);
    const int filen = e->swap_filen;
    /* no file could be made */
    the_disk.fail_create = true;
    StoreEntry *f = fetchingEntry("http://failed/");
    storeAppend(f, "x", 1);
    storeComplete(f);
    EXPECT_EQ(f->swap_status, SWAPOUT_NONE);
    the_disk.fail_create = false;
    /* a locked entry's release waits: no line yet */
    storeRelease(f);
    const size_t before_release = lines().size();
    // The two lines are the SWAPOUT of the first entry and the SO_FAIL of the second. They are
    // read while the log is still open, so they must have reached the file by now.
    EXPECT_EQ(before_release, 2u);
    /* the release of the swapped-out entry, keyed the same as its swap-out line */
    storeUnlockObject(e);
    storeRelease(e);
    // The earlier release found the entry locked and wrote nothing; with the lock gone the second
    // call writes the RELEASE line.
    f->lock_count = 0;
    storeRelease(f);
    storeLogClose();
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 4u);
    char dirfile[32];
    snprintf(dirfile, sizeof(dirfile), " 00 %08X ", (unsigned)filen);
    // The time takes 13 characters and a space follows, so the tag starts at 14; it has seven
    // letters and a space.
    EXPECT_EQ(got[0].substr(14, 8), "SWAPOUT ");
    EXPECT_NE(got[0].find(dirfile + swapped_key + "  "), std::string::npos) << got[0];
    /* no reply was parsed: length unknown, the five bytes received */
    EXPECT_NE(got[0].find(" unknown -1/5 GET http://swapped/\n"), std::string::npos) << got[0];
    EXPECT_EQ(got[1].substr(14, 8), "SO_FAIL ");
    EXPECT_NE(got[1].find(" -1 FFFFFFFF "), std::string::npos) << got[1];
    EXPECT_NE(got[1].find("http://failed/\n"), std::string::npos) << got[1];
    EXPECT_EQ(got[2].substr(14, 8), "RELEASE ");
    EXPECT_NE(got[2].find(dirfile), std::string::npos) << got[2];
    EXPECT_EQ(got[3].substr(14, 8), "RELEASE ");
    EXPECT_NE(got[3].find("http://failed/\n"), std::string::npos) << got[3];
}

TEST_F(StoreLogTest, RotationAndTheWordNone)
{
    Config.logfile_rotate = 1;
    StoreEntry *e = entry("http://r/", METHOD_GET, 200, 1, 1, 1, "t/t", 0, 0, 0);
    storeLogOpen();
    storeLog(STORE_LOG_RELEASE, e);
    // With one old log kept, the current file becomes store.log.0 and later lines go to a new
    // store.log. Hence each file must hold just one of the two tags.
    storeLogRotate();
    storeLog(STORE_LOG_SWAPOUT, e);
    storeLogClose();
    EXPECT_NE(readFile(path + ".0").find(" RELEASE "), std::string::npos);
    EXPECT_EQ(readFile(path + ".0").find(" SWAPOUT "), std::string::npos);
    EXPECT_NE(readFile(path).find(" SWAPOUT "), std::string::npos);
    EXPECT_EQ(readFile(path).find(" RELEASE "), std::string::npos);

    /* "none": nothing opened, written or rotated */
    const std::string none_path = tmpdir + "/none";
    // The array is static because the configuration still points at it after the test body has
    // returned, until TearDown restores the old value.
    static char none[] = "none";
    Config.cache_store_log = none;
    CacheLogFile log("ALL,1", "ALL,0");
    storeLogOpen();
    EXPECT_NE(log.text().find("Store logging disabled\n"), std::string::npos);
    storeLog(STORE_LOG_RELEASE, e);
    storeLogRotate();
    storeLogClose();
    EXPECT_FALSE(exists(none_path));
    EXPECT_FALSE(exists(tmpdir + "/none.0"));
    // A relative "none" would have landed in the working directory, so that place is checked as
    // well.
    EXPECT_FALSE(exists("none"));
}

} // namespace
