/*
 * Listening ports ("http_port") and address lists ("wccp2_router").  Host
 * parts are only IP literals and "localhost": any other name would go to
 * the system resolver.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "cache_cf.h"
#include "cbdata.h"
#include "cf_test.h"
#include "globals.h"

using ::testing::ExitedWithCode;

namespace {

// Gives "address:port" with the port turned back from network byte order. inet_ntoa answers from a
// buffer it reuses, so the text is copied into a string at once; two results can then be held and
// compared side by side.
std::string
addrOf(const struct sockaddr_in &s)
{
    return std::string(inet_ntoa(s.sin_addr)) + ":" + std::to_string(ntohs(s.sin_port));
}

// Lets a text that may be null be compared as a string: building a std::string from a null pointer
// is undefined. An expected null and a found null both become "(null)" and so match.
std::string
str(const char *s)
{
    return s ? s : "(null)";
}

// Collects the records behind Config.http_port in list order, so a test can check their number and
// index them. They are the configuration's own records, not copies: after another read or
// configFreeMemory the vector has to be taken again.
std::vector<const http_port_list *>
ports()
{
    std::vector<const http_port_list *> v;
    for (const http_port_list *p = Config.http_port; p; p = p->next)
        v.push_back(p);
    return v;
}

// Unlike ports(), this keeps text instead of pointers, so the result can be compared whole and
// outlives the list it was taken from.
std::vector<std::string>
routers()
{
    std::vector<std::string> v;
    for (const sockaddr_in_list *s = Config.wccp2_router; s; s = s->next)
        v.push_back(addrOf(s->s));
    return v;
}

/* The dump lines that begin with the directive name. */
std::string
dumpOf(const std::string &dumped, const std::string &name)
{
    std::string out;
    // The blank after the name keeps a longer directive that merely begins with the same letters
    // from being picked up.
    std::string key = name + " ";
    for (size_t pos = 0; pos < dumped.size();) {
        size_t end = dumped.find('\n', pos);
        // The length counts the newline too, so the lines kept can be joined as they are and
        // compared with text in which each line ends in "\n".
        std::string line = dumped.substr(pos, end - pos + 1);
        // Looks at the start of the line only; the same word further along in some value does not
        // select it.
        if (line.compare(0, key.size(), key) == 0)
            out += line;
        pos = end + 1;
    }
    return out;
}

} // namespace

TEST_F(ConfigTest, HttpPortSingleNumberListensEverywhere)
{
    // parse gives the number of lines that no directive recognised, so 0 says the line was taken.
    // A line that is refused does not return at all: the process exits.
    EXPECT_EQ(parse("http_port 3128\n"), 0);
    // An assertion, because the checks below go through Config.http_port and would crash on an
    // empty list.
    ASSERT_EQ(ports().size(), 1u);
    const http_port_list *p = Config.http_port;
    EXPECT_EQ(p->s.sin_family, AF_INET);
    // A bare number leaves the host part open, which means the wildcard address; the dump then
    // writes it out as 0.0.0.0.
    EXPECT_EQ(p->s.sin_addr.s_addr, any_addr.s_addr);
    EXPECT_EQ(ntohs(p->s.sin_port), 3128);
    EXPECT_STREQ(p->protocol, "http");
    EXPECT_EQ(p->name, nullptr);
    EXPECT_EQ(p->defaultsite, nullptr);
    EXPECT_EQ(p->urlgroup, nullptr);
    EXPECT_EQ(p->transparent, 0);
    EXPECT_EQ(p->accel, 0);
    EXPECT_EQ(p->vhost, 0);
    EXPECT_EQ(p->vport, 0);
    EXPECT_EQ(p->no_connection_auth, 0);
    EXPECT_EQ(dumpOf(dump(), "http_port"), "http_port 0.0.0.0:3128\n");
}

TEST_F(ConfigTest, HttpPortOptions)
{
    // The numbers stand in the order transparent, accel, vhost, vport, no_connection_auth. Giving
    // defaultsite, vhost or vport makes the port an accelerator. A bare "vport" takes the
    // listening port, so "80 vport" gives 80 and "65535 vport" gives 65535, while "vport=8080"
    // gives 8080; the dump writes a plain "vport" for both forms. Its options come in a fixed
    // order, whatever order the line had.
    struct Case {
        const char *words;
        const char *addr;
        const char *defaultsite;
        int transparent, accel, vhost, vport, no_connection_auth;
        const char *dumped;
    } cases[] = {
        {"127.0.0.1:8080 transparent", "127.0.0.1:8080", nullptr, 1, 0, 0, 0, 0,
         "http_port 127.0.0.1:8080 transparent"},
        {"80 defaultsite=www.example.com vhost", "0.0.0.0:80", "www.example.com", 0, 1, 1, 0, 0,
         "http_port 0.0.0.0:80 defaultsite=www.example.com vhost"},
        {"80 vport", "0.0.0.0:80", nullptr, 0, 1, 0, 80, 0, "http_port 0.0.0.0:80 vport"},
        {"80 vport=8080", "0.0.0.0:80", nullptr, 0, 1, 0, 8080, 0, "http_port 0.0.0.0:80 vport"},
        /* vport=0 still makes an accelerator, though there is no port to write */
        {"80 vport=0", "0.0.0.0:80", nullptr, 0, 1, 0, 0, 0, "http_port 0.0.0.0:80"},
        {"10.1.2.3:3128 vhost", "10.1.2.3:3128", nullptr, 0, 1, 1, 0, 0, "http_port 10.1.2.3:3128 vhost"},
        /* a host given by name becomes the default site, without making an accelerator */
        {"localhost:3128", "127.0.0.1:3128", "localhost", 0, 0, 0, 0, 0,
         "http_port 127.0.0.1:3128 defaultsite=localhost"},
        {"localhost:81 defaultsite=a.example", "127.0.0.1:81", "a.example", 0, 1, 0, 0, 0,
         "http_port 127.0.0.1:81 defaultsite=a.example"},
        {"80 defaultsite=a.example defaultsite=b.example", "0.0.0.0:80", "b.example", 0, 1, 0, 0, 0,
         "http_port 0.0.0.0:80 defaultsite=b.example"},
        {"8000 no-connection-auth transparent", "0.0.0.0:8000", nullptr, 1, 0, 0, 0, 1,
         "http_port 0.0.0.0:8000 transparent no-connection-auth"},
        {"65535 vport vhost defaultsite=d", "0.0.0.0:65535", "d", 0, 1, 1, 65535, 0,
         "http_port 0.0.0.0:65535 defaultsite=d vhost vport"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(parse(std::string("http_port ") + c.words + "\n"), 0);
        // The cases share one fixture, so a count of one also shows that a read replaces the ports
        // of the read before instead of adding to them.
        ASSERT_EQ(ports().size(), 1u);
        const http_port_list *p = Config.http_port;
        EXPECT_EQ(addrOf(p->s), c.addr);
        // Both sides go through str() because the default site may be null on either.
        EXPECT_EQ(str(p->defaultsite), str(c.defaultsite));
        EXPECT_EQ(p->transparent, c.transparent);
        EXPECT_EQ(p->accel, c.accel);
        EXPECT_EQ(p->vhost, c.vhost);
        EXPECT_EQ(p->vport, c.vport);
        EXPECT_EQ(p->no_connection_auth, c.no_connection_auth);
        EXPECT_STREQ(p->protocol, "http");
        EXPECT_EQ(dumpOf(dump(), "http_port"), std::string(c.dumped) + "\n");
    }
}

// Each option is given twice with different texts, and the later one wins. None of the three makes
// the port an accelerator, and the dump leaves them out, protocol included.
TEST_F(ConfigTest, HttpPortTextOptionsAreKeptButNotDumped)
{
    EXPECT_EQ(parse("http_port 3128 name=first name=front urlgroup=g1 urlgroup=g2 protocol=ftp protocol=https\n"), 0);
    const http_port_list *p = Config.http_port;
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name, "front");
    EXPECT_STREQ(p->urlgroup, "g2");
    EXPECT_STREQ(p->protocol, "https");
    EXPECT_EQ(p->accel, 0);
    EXPECT_EQ(dumpOf(dump(), "http_port"), "http_port 0.0.0.0:3128\n");
}

TEST_F(ConfigTest, HttpPortLinesAreCallbackDataInFileOrder)
{
    // The middle line uses "ascii_port", which feeds the same list as "http_port" and is dumped
    // under that name. It also shows that the order is that of the file, not grouped by directive.
    EXPECT_EQ(parse("http_port 127.0.0.1:3128 name=a\nascii_port 8080 vhost\nhttp_port 10.0.0.1:80\n"), 0);
    std::vector<const http_port_list *> v = ports();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(addrOf(v[0]->s), "127.0.0.1:3128");
    EXPECT_EQ(addrOf(v[1]->s), "0.0.0.0:8080");
    EXPECT_EQ(addrOf(v[2]->s), "10.0.0.1:80");
    for (const http_port_list *p : v) {
        // The lock is held around the validity question and given back at once, so the loop leaves
        // the records' lock counts as it found them.
        cbdataLock(p);
        EXPECT_TRUE(cbdataValid(p));
        cbdataUnlock(p);
    }
    EXPECT_EQ(dumpOf(dump(), "http_port"),
              "http_port 127.0.0.1:3128\nhttp_port 0.0.0.0:8080 vhost\nhttp_port 10.0.0.1:80\n");

    /* A connection holding its port across the release sees it go invalid; its texts go with the last unlock. */
    const http_port_list *held = v[0];
    // Without this lock the release below could free the record, and the checks after it would
    // read freed memory.
    cbdataLock(held);
    configFreeMemory();
    EXPECT_EQ(Config.http_port, nullptr);
    EXPECT_FALSE(cbdataValid(held));
    EXPECT_STREQ(held->name, "a");
    // This was the last lock, so held must not be looked at from here on.
    cbdataUnlock(held);
}

// Ports run from 1 to 65535 and must be whole numbers: 0, 65536, "12ab" and "80x" are refused. A
// colon needs a host before it and a port after it. Option names are matched with their case, and
// "vhost" takes no value.
TEST_F(ConfigTest, HttpPortRefused)
{
    const char *lines[] = {
        "http_port",
        "http_port 0",
        "http_port 65536",
        "http_port 12ab",
        "http_port -80",
        "http_port 127.0.0.1:0",
        "http_port 127.0.0.1:",
        "http_port 127.0.0.1:65536",
        "http_port 127.0.0.1:80x",
        "http_port :3128",
        "http_port 3128 bogus",
        "http_port 3128 Transparent",
        "http_port 3128 vhost=1",
        "http_port 3128 vport=65536",
        "http_port 3128 vport=abc",
        "ascii_port 3128 nothing",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        // The statement runs in a child process, so the exit leaves this process and its
        // configuration alone and the loop can go on. The pattern ends in a newline, which ties it
        // to the whole quoted line.
        EXPECT_EXIT(parse(std::string(line) + "\n"), ExitedWithCode(1),
                    std::string("FATAL: Bungled tenvo.conf line 1: ") + line + "\n");
    }
}

// The pairs are tried with either option first, since the clash has to be noticed whichever comes
// last. In the last line it is the written "defaultsite=a" that clashes, not the host name before
// it.
TEST_F(ConfigTest, HttpPortIsEitherTransparentOrAccelerator)
{
    const char *lines[] = {
        "http_port 80 transparent vhost",
        "http_port 80 vhost transparent",
        "http_port 80 transparent defaultsite=www.example.com",
        "http_port 80 vport=8080 transparent",
        "http_port 80 transparent vport",
        "http_port localhost:80 defaultsite=a transparent",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        // The reason for the refusal goes out as a debug message, so it is sent to stderr, where
        // the pattern is matched. The setting is changed inside the child and does not reach the
        // other tests. "(.|\n)*" allows further output between the reason and the FATAL line.
        EXPECT_EXIT(
            {
                opt_debug_stderr = 0;
                parse(std::string(line) + "\n");
            },
            ExitedWithCode(1),
            std::string("Can't be both a transparent proxy and web server accelerator on the same port\n"
                        "(.|\n)*FATAL: Bungled tenvo.conf line 1: ") + line);
    }
    /* The host's name as default site makes no accelerator, so it can be intercepting. */
    EXPECT_EQ(parse("http_port localhost:80 transparent\n"), 0);
    EXPECT_EQ(Config.http_port->transparent, 1);
}

TEST_F(ConfigTest, AddressListReadsEveryWord)
{
    EXPECT_EQ(parse("wccp2_router 10.0.0.1:2048 3000\nwccp2_router localhost:65535 1\n"), 0);
    EXPECT_EQ(routers(), (std::vector<std::string>{"10.0.0.1:2048", "0.0.0.0:3000", "127.0.0.1:65535", "0.0.0.0:1"}));
    for (const sockaddr_in_list *s = Config.wccp2_router; s; s = s->next)
        EXPECT_EQ(s->s.sin_family, AF_INET);
    EXPECT_EQ(dumpOf(dump(), "wccp2_router"),
              "wccp2_router 10.0.0.1:2048\nwccp2_router 0.0.0.0:3000\n"
              "wccp2_router 127.0.0.1:65535\nwccp2_router 0.0.0.0:1\n");
    configFreeMemory();
    EXPECT_EQ(Config.wccp2_router, nullptr);
}

// A host without a port is refused, also when a good address precedes it on the line. Cut to 16
// bits, 65537 would pass as port 1 and 131072 would become 0; the number of twenty digits does not
// fit 64 bits either.
TEST_F(ConfigTest, AddressListRefused)
{
    /* A bare number is range-checked like a port after a colon, not cut to 16 bits. */
    const char *lines[] = {
        "wccp2_router 10.0.0.1",
        "wccp2_router localhost",
        "wccp2_router 10.0.0.1:2048 localhost",
        "wccp2_router 10.0.0.1:0",
        "wccp2_router 10.0.0.1:",
        "wccp2_router 10.0.0.1:20x",
        "wccp2_router 10.0.0.1:65536",
        "wccp2_router 0",
        "wccp2_router 65536",
        "wccp2_router 65537",
        "wccp2_router 131072",
        "wccp2_router 99999999999999999999",
        "wccp2_router :2048",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EXIT(parse(std::string(line) + "\n"), ExitedWithCode(1),
                    std::string("FATAL: Bungled tenvo.conf line 1: ") + line + "\n");
    }
}

// Reads a file, dumps it, reads that dump and dumps again: the second dump must equal the first.
// What is compared is text, so a record may still differ where the dump says less than the line
// did. The third port starts with vport 8080, is written as a plain "vport", and comes back with
// its listening port, 80.
TEST_F(ConfigTest, PortsDumpReadsBack)
{
    const char *file =
        "visible_hostname v\n"
        "http_port 3128\n"
        "http_port 127.0.0.1:8080 transparent no-connection-auth\n"
        "http_port 80 defaultsite=www.example.com vhost vport=8080 name=n urlgroup=u protocol=p\n"
        "http_port localhost:81\n"
        "wccp2_router 10.0.0.1:2048 3000\n";
    EXPECT_EQ(parse(file), 0);
    std::string first = dump();
    EXPECT_EQ(dumpOf(first, "http_port"),
              "http_port 0.0.0.0:3128\n"
              "http_port 127.0.0.1:8080 transparent no-connection-auth\n"
              "http_port 0.0.0.0:80 defaultsite=www.example.com vhost vport\n"
              "http_port 127.0.0.1:81 defaultsite=localhost\n");
    // The whole dump is read here, not just the port lines, so 0 also means that the reader knows
    // each directive the dump writes.
    EXPECT_EQ(parse(first), 0);
    EXPECT_EQ(dump(), first);
    // Taken after the second read, since the records of the first have been replaced by then.
    std::vector<const http_port_list *> v = ports();
    ASSERT_EQ(v.size(), 4u);
    /* what the dump leaves out: the number of vport, the texts that are not written */
    EXPECT_EQ(v[2]->vport, 80);
    EXPECT_EQ(v[2]->name, nullptr);
    EXPECT_STREQ(v[2]->protocol, "http");
    EXPECT_EQ(routers(), (std::vector<std::string>{"10.0.0.1:2048", "0.0.0.0:3000"}));
}
