/* The resolver against a real name server: dnsmasq on loopback with a hosts
 * file of its own, nothing forwarded anywhere. */
#include <algorithm>
#include <csignal>
#include <map>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include "dns_fixture.h"

namespace {

const char *const DNSMASQ = "/usr/sbin/dnsmasq";
const char *const DNSMASQ_ADDR = "127.0.0.21";

class Dnsmasq : public OnBothLoops<DnsTest>
{
  protected:
    // Stays -1 until the server has been started. TearDown depends on it after an early failure in
    // SetUp, since kill() with -1 would signal every process it may reach.
    pid_t pid = -1;
    std::string dir;
    unsigned short port = 0;

    void SetUp() override
    {
        DnsTest::SetUp();
        struct stat sb;
        ASSERT_EQ(stat(DNSMASQ, &sb), 0) << "dnsmasq is not installed (Debian package dnsmasq-base)";
        // mkdtemp writes the generated name into its argument, so this has to be an array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/tenvo-dnsmasq-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream hosts(dir + "/hosts");
        hosts << "10.9.0.1 one.example.test\n";
        for (int i = 1; i <= 3; i++)
            hosts << "10.9.1." << i << " three.example.test\n";
        for (int i = 1; i <= 40; i++)
            hosts << "10.9.2." << i << " many.example.test\n";
        // Closing flushes the file, which must be complete before dnsmasq reads it.
        hosts.close();
        const std::string hosts_arg = "--addn-hosts=" + dir + "/hosts";
        // The port is a parameter, so the command line can be built for whichever port
        // startNameServer picks. Staying in the foreground keeps pid the server's own process. No
        // upstream servers and a local example.test mean that an unknown name there gets a name
        // error at once.
        auto args = [&](unsigned short p) {
            return std::vector<std::string>{"--keep-in-foreground", "--conf-file=/dev/null", "--pid-file=",
                                            "--no-resolv", "--no-hosts", hosts_arg,
                                            "--port=" + std::to_string(p),
                                            std::string("--listen-address=") + DNSMASQ_ADDR, "--bind-interfaces",
                                            "--local=/example.test/", "--user=root", "--group=root"};
        };
        // The name handed over must be one that the hosts file defines.
        ASSERT_TRUE(startNameServer(DNSMASQ, DNSMASQ_ADDR, "one.example.test", args, &pid, &port))
            << "dnsmasq did not answer on " << DNSMASQ_ADDR;
    }

    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Reaps the child, so the server has ended before its files are removed.
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) {
            unlink((dir + "/hosts").c_str());
            // rmdir works only on an empty directory, so the hosts file goes first.
            rmdir(dir.c_str());
        }
        DnsTest::TearDown();
    }

    // idnsInit gives the server the standard port, so the real one is written in afterwards and
    // before any lookup is sent.
    void startResolver()
    {
        wordlistAdd(&Config.dns_nameservers, DNSMASQ_ADDR);
        idnsInit();
        ASSERT_EQ(nns, 1);
        nameservers[0].S.sin_port = htons(port);
    }
};

TEST_P(Dnsmasq, AddressesNamesAndErrors)
{
    startResolver();
    struct in_addr ptr;
    inet_aton("10.9.0.1", &ptr);
    idnsALookup("one.example.test", recordAnswer, data("one"));
    idnsALookup("three.example.test", recordAnswer, data("three"));
    idnsALookup("missing.example.test", recordAnswer, data("missing"));
    idnsPTRLookup(ptr, recordAnswer, data("ptr"));
    ASSERT_TRUE(pump([] { return answers.size() == 4; }));
    std::map<std::string, Answer> by;
    // Four independent lookups may finish in any order, so the answers are found by label and not
    // by position.
    for (const Answer &a : answers)
        by[a.who] = a;
    EXPECT_EQ(by["one"].values, std::vector<std::string>{"10.9.0.1"});
    std::vector<std::string> three = by["three"].values;
    // The order of the three addresses is the server's affair, so it is sorted away.
    std::sort(three.begin(), three.end());
    EXPECT_EQ(three, (std::vector<std::string>{"10.9.1.1", "10.9.1.2", "10.9.1.3"}));
    EXPECT_EQ(by["missing"].count, -3);
    EXPECT_EQ(by["missing"].error, "Name Error: The domain name does not exist.");
    EXPECT_EQ(by["ptr"].values, std::vector<std::string>{"one.example.test"});
}

TEST_P(Dnsmasq, ManyRecordsComeOverTcp)
{
    startResolver();
    LogCapture log;
    // Section 78 is raised to level 2 so that the truncation message is logged. debug_log is
    // assigned after this call so that the message lands in the capture.
    _db_init(nullptr, "ALL,1 78,2");
    debug_log = log.file;
    idnsALookup("many.example.test", recordAnswer, data("many"));
    ASSERT_TRUE(pump([] { return answers.size() == 1; }));
    // An A record takes at least 16 bytes even with its name compressed, so 40 of them need 640,
    // more than the 512 of a plain UDP reply.
    EXPECT_EQ(answers[0].count, 40);
    EXPECT_EQ(answers[0].values.size(), 40u);
    std::string text = log.text();
    EXPECT_NE(text.find("idnsGrokReply: Response for many.example.test truncated. Retrying using TCP"),
              std::string::npos)
        << text;
}

RUN_ON_BOTH_LOOPS(Dnsmasq);

} // namespace
