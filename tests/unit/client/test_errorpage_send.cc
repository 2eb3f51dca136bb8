/*
 * Error pages written straight to a client descriptor (errorSend), over a
 * socket pair and the real loop: the page arrives whole, then the caller's
 * callback runs or the descriptor is closed, and the error is freed.
 */
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "HttpReply.h"
#include "HttpRequest.h"
#include "cbdata.h"
#include "comm.h"
#include "comm_select.h"
#include "core/core_fixture.h"
#include "errorpage.h"
#include "fd.h"
#include "settings.h"
#include "url.h"

namespace {

const std::string kShippedErrors = std::string(TENVO_TEST_SRCDIR) + "/../../../share/errors";

struct SendRecord {
    int calls = 0;
    int fd = -1;
    size_t size = 0;
};
SendRecord sent;

void
recordSend(int fd, void *, size_t size)
{
    sent.calls++;
    sent.fd = fd;
    sent.size = size;
}

template <class Done>
bool
runUntil(Done done, int passes = 200)
{
    for (int i = 0; i < passes && !done(); i++)
        comm_select(10);
    return done();
}

std::string
drain(int fd)
{
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        got.append(buf, (size_t)n);
    return got;
}

class ErrorSendTest : public CoreTest
{
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        httpHeaderInitModule();
        httpReplyInitModule();
        urlInitialize();
        Config.visible_hostname = const_cast<char *>("cache.test");
        Config.error_directory = const_cast<char *>(kShippedErrors.c_str());
        errorInitialize();
        sent = SendRecord();
    }
    void TearDown() override
    {
        errorClean();
        Config.visible_hostname = nullptr;
        Config.error_directory = nullptr;
        CoreTest::TearDown();
    }
};

TEST_F(ErrorSendTest, PageThenCallbackOrClose)
{
    char url[] = "http://www.example.com/x";
    request_t *r = requestLink(urlParse(METHOD_GET, url));
    ASSERT_NE(r, nullptr);

    /* with a callback the descriptor stays the caller's */
    auto [a, b] = socketPair();
    ErrorState *err = errorCon(ERR_CONNECT_FAIL, 503, r);
    err->callback = recordSend;
    errorSend(a, err);
    EXPECT_EQ(r->err_type, ERR_CONNECT_FAIL) << "the request records its error";
    ASSERT_TRUE(runUntil([] { return sent.calls > 0; }));
    EXPECT_EQ(sent.fd, a);
    const std::string page = drain(b);
    EXPECT_EQ(page.rfind("HTTP/1.0 503 ", 0), 0u) << page;
    EXPECT_NE(page.find("X-Tenvo-Error: ERR_CONNECT_FAIL 0\r\n"), std::string::npos);
    EXPECT_EQ(sent.size, page.size());
    EXPECT_TRUE(fd_table[a].flags.open);
    comm_close(a);
    comm_close(b);

    /* without one the page is followed by the end of the connection */
    auto [c, d] = socketPair();
    errorSend(c, errorCon(ERR_ACCESS_DENIED, 403, r));
    ASSERT_TRUE(runUntil([c = c] { return !fd_table[c].flags.open; }));
    EXPECT_EQ(sent.calls, 1);
    const std::string closed = drain(d);
    EXPECT_EQ(closed.rfind("HTTP/1.0 403 ", 0), 0u) << closed;
    EXPECT_NE(closed.find("</BODY></HTML>\n"), std::string::npos);
    comm_close(d);
    requestUnlink(r);
}

} // namespace
