/*
 * Checks registry helpers on peer records filled in by hand, without parsing a configuration: the
 * type label, the lookup by name, the printed options and the release of a record's strings. The
 * lookup walks the global Config.cache_peer, so its test hangs two stack records there and must
 * take them off before they go out of scope. The option tests collect the output in a ReportEntry,
 * which is cleared between dumps so that each comparison sees one dump.
 */
#include <gtest/gtest.h>
#include <string>

#include "cbdata.h"
#include "globals.h"
#include "mem.h"
#include "neighbors.h"
#include "store.h"
#include "util.h"
#include "store_test_util.h"

TEST(Neighbors, TypeNames)
{
    peer p{};
    struct {
        peer_t type;
        const char *name;
    } cases[] = {
        {PEER_NONE, "Non-Peer"},
        {PEER_SIBLING, "Sibling"},
        {PEER_PARENT, "Parent"},
        {PEER_MULTICAST, "Multicast Group"},
    };
    for (const auto &c : cases) {
        p.type = c.type;
        EXPECT_STREQ(neighborTypeStr(&p), c.name);
    }
}

TEST(Neighbors, FindByNameIgnoresCase)
{
    peer a{}, b{};
    a.name = const_cast<char *>("Parent.Example");
    b.name = const_cast<char *>("sibling");
    a.next = &b;
    Config.cache_peer = &a;
    EXPECT_EQ(peerFindByName("parent.example"), &a);
    EXPECT_EQ(peerFindByName("SIBLING"), &b);
    EXPECT_EQ(peerFindByName("other"), nullptr);
    Config.cache_peer = nullptr;
}

TEST(Neighbors, DumpOptions)
{
    peer p{};
    /* the defaults a cache_peer line starts from */
    p.weight = 1;
    p.monitor.interval = 300;
    p.connection_auth = -1;
    ReportEntry e;
    dump_peer_options(e.get(), &p);
    // Options at their defaults are left out, so such a peer prints just the line end.
    EXPECT_EQ(e.text(), "\n");

    p.options.proxy_only = 1;
    p.options.no_query = 1;
    p.options.roundrobin = 1;
    p.weight = 3;
    p.options.htcp = 1;
    p.mcast.ttl = 16;
    p.connect_timeout = 5;
    p.max_conn = 4;
    p.options.originserver = 1;
    p.monitor.url = const_cast<char *>("http://h/");
    p.monitor.min = 10;
    p.domain = const_cast<char *>("example.org");
    e.clear();
    dump_peer_options(e.get(), &p);
    EXPECT_EQ(e.text(), " proxy-only no-query round-robin weight=3 htcp ttl=16 connect-timeout=5 max-conn=4"
                        " originserver monitorurl=http://h/ monitorsize=10 forceddomain=example.org\n");
    // With a maximum set as well, the size is printed as the range 10:20 instead of the bare
    // minimum 10.
    p.monitor.max = 20;
    e.clear();
    dump_peer_options(e.get(), &p);
    EXPECT_NE(e.text().find(" monitorsize=10:20 "), std::string::npos);
}

TEST(Neighbors, LoginPasswordIsNeverShown)
{
    peer p{};
    /* the defaults a cache_peer line starts from */
    p.weight = 1;
    p.monitor.interval = 300;
    p.connection_auth = -1;
    ReportEntry e;
    p.login = const_cast<char *>("user:secret");
    dump_peer_options(e.get(), &p);
    // The user name stays readable. The mask has ten characters for the six of "secret", so it
    // does not give away the length.
    EXPECT_EQ(e.text(), " login=user:XXXXXXXXXX\n");
    // Without a colon there is no password part to mask, and the word is printed as it is.
    p.login = const_cast<char *>("PASS");
    e.clear();
    dump_peer_options(e.get(), &p);
    EXPECT_EQ(e.text(), " login=PASS\n");
}

TEST(Neighbors, DestroyReleasesOwnedTexts)
{
    // The record and its strings come from the heap, because peerDestroy frees the strings; the
    // literals used in the other tests could not be passed to it.
    peer *p = static_cast<peer *>(xcalloc(1, sizeof(peer)));
    p->name = xstrdup("n");
    p->host = xstrdup("h");
    p->login = xstrdup("l");
    p->monitor.url = xstrdup("u");
    p->sslcert = xstrdup("c");
    p->peer_domain = static_cast<peer_domain_t *>(xcalloc(1, sizeof(peer_domain_t)));
    p->peer_domain->domain = xstrdup(".example");
    p->typelist = static_cast<peer_type_domain_t *>(xcalloc(1, sizeof(peer_type_domain_t)));
    p->typelist->domain = xstrdup(".example");
    peerDestroy(p);
    EXPECT_EQ(p->name, nullptr);
    EXPECT_EQ(p->peer_domain, nullptr);
    EXPECT_EQ(p->typelist, nullptr);
    // A null peer is accepted and does nothing.
    peerDestroy(nullptr);
    xfree(p); /* the record itself is the caller's; the sanitizer build sees any leak */
}
