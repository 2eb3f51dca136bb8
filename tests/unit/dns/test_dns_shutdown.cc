/*
 * A query sent while shutting down with no name server left: the resolver
 * reports and keeps the query instead of choosing a server among none.
 */
#include "shutdown_cases.h"

#include "dns_fixture.h"

namespace {

class DnsShutdownTest : public DnsTest
{
};

void
ignoreAnswer(void *, rfc1035_rr *, int, const char *)
{
}

TEST_F(DnsShutdownTest, QueryWithoutServersReportsAndReturns)
{
    FakeNameserver ns("127.0.0.1");
    start({&ns});
    void *d = data("query");
    expectSurvivesShutdown({"dns_internal.cc", "nns > 0", [d] {
                                nns = 0; /* the server is gone: one modulo none would trap */
                                idnsALookup("a.test", ignoreAnswer, d);
                                return true;
                            }});
    EXPECT_EQ(shutting_down, 0);
    EXPECT_EQ(nns, 1);
}

} // namespace
