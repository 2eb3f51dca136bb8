#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>

#include "access_log.h"
#include "cache_cf.h"
#include "errorpage.h"
#include "globals.h"
#include "internal.h"
#include "util.h"

TEST(ErrorPages, IdsOfBuiltInAndReservedPages)
{
    EXPECT_EQ(errorPageId("ERR_READ_TIMEOUT"), 1);
    EXPECT_EQ(errorPageId("ERR_INVALID_RESP"), 32);
    EXPECT_EQ(errorPageId("ERR_NONE"), 0);
    EXPECT_EQ(errorPageId("err_read_timeout"), 0) << "names compare with case";
    EXPECT_EQ(errorPageId("/tmp/page.html"), 0);

    EXPECT_EQ(errorReservePageId("ERR_ACCESS_DENIED"), ERR_ACCESS_DENIED);
    EXPECT_EQ(errorReservePageId("/tmp/page.html"), 33);
    EXPECT_EQ(errorReservePageId("http://example.invalid/denied"), 34);
    EXPECT_EQ(errorReservePageId("/tmp/page.html"), 33) << "a name is reserved once";
    EXPECT_EQ(errorPageId("http://example.invalid/denied"), 34);
    errorClean();
    EXPECT_EQ(errorPageId("/tmp/page.html"), 0) << "dynamic pages go with the templates";
    EXPECT_EQ(errorReservePageId("/tmp/other.html"), 33);
    errorClean();
}

TEST(AccessLog, LogQuote)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\r\nb", "a\\r\\nb"},
        {"back\\slash", "back\\\\slash"},
        {"50% [x]", "50%25 %5bx%5d"},
        {"\t\x01\x7f\xff", "%09%01%7f%ff"},
    };
    for (const auto &c : cases) {
        char *q = log_quote(c.in);
        EXPECT_STREQ(q, c.out) << c.in;
        xfree(q);
    }
    char *q = log_quote(nullptr);
    EXPECT_STREQ(q, "");
    xfree(q);
}

TEST(AccessLog, HierarchyNoteCopiesAtMost255Characters)
{
    HierarchyRecord h{};
    std::string longhost(300, 'h');
    hierarchyNote(&h, HIER_NONE, longhost.c_str());
    EXPECT_EQ(std::string(h.host), std::string(255, 'h'));
}

TEST(Internal, LocalAndStoreUris)
{
    http_port_list port{};
    port.s.sin_port = htons(3128);
    Config.http_port = &port;
    Config.visible_hostname = const_cast<char *>("Proxy");
    Config.append_domain = const_cast<char *>(".Example.org");
    EXPECT_STREQ(internalLocalUri("/tenvo-internal-static/icons/", "anthony-dir.gif"),
                 "http://proxy.example.org:3128/tenvo-internal-static/icons/anthony-dir.gif");
    EXPECT_STREQ(internalStoreUri("/tenvo-internal-static/icons/", "x.gif"),
                 "internal://proxy.example.org/tenvo-internal-static/icons/x.gif");
    EXPECT_STREQ(internalStoreUri(nullptr, "x"), "internal://proxy.example.orgx") << "no dir: the name follows the host";
    port.s.sin_port = htons(80);
    Config.visible_hostname = const_cast<char *>("cache.local");
    EXPECT_STREQ(internalLocalUri("/d/", "n"), "http://cache.local/d/n") << "port 80 is not written; dotted names get no domain";
    Config.http_port = nullptr;
    Config.visible_hostname = nullptr;
    Config.append_domain = nullptr;
}
