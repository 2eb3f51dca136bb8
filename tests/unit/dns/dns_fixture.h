/* The resolver driven in-process: the select loop and the event queue run
 * against name servers the test plays itself, on loopback sockets. */
#ifndef TENVO_TEST_DNS_FIXTURE_H
#define TENVO_TEST_DNS_FIXTURE_H

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cache_cf.h"
#include "cache_manager.h"
#include "core/core_fixture.h"
#include "dns_internal.h"
#include "dns_wire.h"
#include "event.h"
#include "ipcache.h"
#include "list.h"
#include "store.h"
#include "store_test_util.h"

using Bytes = std::vector<unsigned char>;

/* One query as a fake server saw it. */
struct SeenQuery {
    unsigned id;
    std::string name;
    unsigned type;
    bool tcp;
    double when;
    Bytes raw;
};

/*
 * A name server on 127.0.0.x: a UDP socket and a TCP listener on the same
 * port. `answer` turns each query into the datagrams (or the one TCP reply)
 * to send back; an empty result is silence.
 */
struct FakeNameserver {
    int udp = -1;
    int tcp = -1;
    unsigned short port = 0;
    struct sockaddr_in addr {};
    std::vector<SeenQuery> seen;
    std::function<std::vector<Bytes>(const SeenQuery &)> answer;
    std::vector<int> conns;
    std::vector<Bytes> pending_in;

    explicit FakeNameserver(const char *ip)
    {
        for (int tries = 0; tries < 50 && tcp < 0; tries++) {
            udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            memset(&addr, 0, sizeof(addr));
            addr.sin_family = AF_INET;
            inet_aton(ip, &addr.sin_addr);
            if (bind(udp, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
                close(udp);
                udp = -1;
                continue;
            }
            socklen_t l = sizeof(addr);
            getsockname(udp, (struct sockaddr *)&addr, &l);
            port = ntohs(addr.sin_port);
            tcp = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            int on = 1;
            setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            if (bind(tcp, (struct sockaddr *)&addr, sizeof(addr)) < 0 || listen(tcp, 8) < 0) {
                close(tcp);
                close(udp);
                tcp = udp = -1;
            }
        }
    }
    ~FakeNameserver()
    {
        for (int c : conns)
            close(c);
        if (udp >= 0)
            close(udp);
        if (tcp >= 0)
            close(tcp);
    }

    static SeenQuery parse(const unsigned char *b, size_t n, bool tcp)
    {
        SeenQuery q{};
        q.raw.assign(b, b + n);
        q.tcp = tcp;
        q.when = current_dtime;
        if (n < 12)
            return q;
        q.id = (b[0] << 8) | b[1];
        size_t off = 12;
        while (off < n && b[off]) {
            if (!q.name.empty())
                q.name += '.';
            q.name.append(reinterpret_cast<const char *>(b + off + 1), b[off]);
            off += b[off] + 1;
        }
        off++;
        if (off + 2 <= n)
            q.type = (b[off] << 8) | b[off + 1];
        return q;
    }

    void poll()
    {
        unsigned char buf[4096];
        struct sockaddr_in from;
        socklen_t fl = sizeof(from);
        ssize_t n;
        while ((n = recvfrom(udp, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl)) > 0) {
            seen.push_back(parse(buf, n, false));
            if (answer)
                for (const Bytes &r : answer(seen.back()))
                    sendto(udp, r.data(), r.size(), 0, (struct sockaddr *)&from, fl);
            fl = sizeof(from);
        }
        int c;
        while ((c = accept4(tcp, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
            conns.push_back(c);
            pending_in.emplace_back();
        }
        for (size_t i = 0; i < conns.size(); i++) {
            if (conns[i] < 0)
                continue;
            while ((n = read(conns[i], buf, sizeof(buf))) > 0)
                pending_in[i].insert(pending_in[i].end(), buf, buf + n);
            Bytes &in = pending_in[i];
            if (in.size() >= 2 && in.size() >= (size_t)((in[0] << 8) | in[1]) + 2) {
                seen.push_back(parse(in.data() + 2, in.size() - 2, true));
                in.clear();
                if (answer) {
                    for (const Bytes &r : answer(seen.back())) {
                        Bytes framed = {(unsigned char)(r.size() >> 8), (unsigned char)(r.size() & 0xff)};
                        framed.insert(framed.end(), r.begin(), r.end());
                        (void)!write(conns[i], framed.data(), framed.size());
                    }
                }
                close(conns[i]);
                conns[i] = -1;
            }
        }
    }
};

/* A reply to q: its id and question, the given flags and answers. */
inline Bytes
replyTo(const SeenQuery &q, unsigned flags, unsigned ancount, const DnsWire &answers = DnsWire())
{
    DnsWire w;
    w.header(q.id, flags, 1, ancount);
    w.bytes.insert(w.bytes.end(), q.raw.begin() + 12, q.raw.end());
    w.bytes.insert(w.bytes.end(), answers.bytes.begin(), answers.bytes.end());
    return w.bytes;
}

/* What a lookup answered. */
struct Answer {
    std::string who;
    int count;
    std::string error;
    std::vector<std::string> values;
};

inline std::vector<Answer> answers;

inline void
recordAnswer(void *data, rfc1035_rr *rr, int count, const char *error)
{
    Answer a;
    a.who = static_cast<const char *>(static_cast<generic_cbdata *>(data)->data);
    a.count = count;
    a.error = error ? error : "";
    for (int i = 0; i < count && rr; i++) {
        if (rr[i].type == RFC1035_TYPE_A && rr[i].rdlength == 4) {
            struct in_addr in;
            memcpy(&in, rr[i].rdata, 4);
            a.values.push_back(inet_ntoa(in));
        } else if (rr[i].type == RFC1035_TYPE_PTR) {
            a.values.push_back(rr[i].rdata);
        } else {
            a.values.push_back(std::string("type ") + std::to_string(rr[i].type));
        }
    }
    answers.push_back(a);
}

/* The cache log's lines while it lives. */
struct LogCapture {
    FILE *saved;
    FILE *file;
    LogCapture() : saved(debug_log), file(tmpfile()) { debug_log = file; }
    ~LogCapture()
    {
        debug_log = saved;
        fclose(file);
    }
    std::string text()
    {
        fflush(file);
        std::string s;
        rewind(file);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), file)) > 0)
            s.append(buf, n);
        fseek(file, 0, SEEK_END);
        return s;
    }
};

class DnsTest : public CoreTest
{
  protected:
    std::vector<generic_cbdata *> datas;

    void SetUp() override
    {
        CoreTest::SetUp();
        eventInit();
        /* the TCP fallback connects through the outgoing connect, which
         * looks the server's address up in the IP cache */
        opt_dns_tests = 0;
        ipcache_init();
        answers.clear();
        Config.udp_outgoing_address = no_addr;
        inet_aton("127.0.0.1", &Config.udp_incoming_address);
        Config.dns_retransmit_interval = 1;
        Config.dns_timeout = 30;
        Config.dns_defnames = 0;
        Config.ignore_unknown_nameservers = 1;
        idns_resolv_conf = "/nonexistent/resolv.conf";
        /* reply codes are counted and the unknown-server warning is given
         * once a minute for the whole process: each test starts afresh */
        idnsResetForTest();
    }

    void TearDown() override
    {
        idnsShutdown();
        wordlistDestroy(&Config.dns_nameservers);
        for (generic_cbdata *d : datas)
            cbdataFree(d);
        datas.clear();
        CoreTest::TearDown();
    }

    /* Starts the resolver with these servers; ports follow the fakes. */
    void start(std::vector<FakeNameserver *> servers)
    {
        for (FakeNameserver *s : servers)
            wordlistAdd(&Config.dns_nameservers, inet_ntoa(s->addr.sin_addr));
        idnsInit();
        ASSERT_EQ(nns, (int)servers.size());
        for (size_t i = 0; i < servers.size(); i++)
            nameservers[i].S.sin_port = htons(servers[i]->port);
    }

    void *data(const char *label)
    {
        generic_cbdata *d = newData(label);
        datas.push_back(d);
        return d;
    }

    /* Runs the loop, the events and the fakes until done() or `seconds` pass. */
    std::vector<FakeNameserver *> fakes;
    template <typename Done>
    bool pump(Done done, double seconds = 5.0)
    {
        getCurrentTime();
        double until = current_dtime + seconds;
        do {
            for (FakeNameserver *f : fakes)
                f->poll();
            if (anyHandler())
                comm_select(5);
            else
                usleep(5000), getCurrentTime();
            eventRun();
            for (FakeNameserver *f : fakes)
                f->poll();
            if (done())
                return true;
        } while (current_dtime < until);
        return done();
    }

    /* the loop refuses a pass with nothing to wait for */
    static bool anyHandler()
    {
        for (int fd = 0; fd <= Biggest_FD; fd++)
            if (fd_table[fd].flags.open && (fd_table[fd].read_handler || fd_table[fd].write_handler))
                return true;
        return false;
    }

    static std::string report()
    {
        ReportEntry e;
        action_table *a = cachemgrFindAction("idns");
        EXPECT_NE(a, nullptr);
        if (a)
            a->handler(e.get());
        return e.text();
    }
};

/*
 * A port free on this loopback address for a name server the test starts.
 * dnsmasq binds TCP as well as UDP there, so the port must be free for both.
 */
inline unsigned short
loopbackFreeUdpPort(const char *addr)
{
    for (int attempt = 0; attempt < 50; attempt++) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_aton(addr, &a.sin_addr);
        bind(s, (struct sockaddr *)&a, sizeof(a));
        socklen_t l = sizeof(a);
        getsockname(s, (struct sockaddr *)&a, &l);
        int t = socket(AF_INET, SOCK_STREAM, 0);
        const bool tcp_free = bind(t, (struct sockaddr *)&a, sizeof(a)) == 0;
        close(t);
        close(s);
        if (tcp_free)
            return ntohs(a.sin_port);
    }
    return 0;
}

/* A started name server (dnsmasq) answers a question once it has bound its
 * sockets; waits up to three seconds for an answer about `name`.  With
 * server, gives up at once when that process has exited (it is reaped). */
inline bool
nameServerAnswers(const char *addr, unsigned short port, const char *name, pid_t server = -1)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_aton(addr, &a.sin_addr);
    a.sin_port = htons(port);
    DnsWire q;
    q.header(1, 0x0100, 1, 0).question(name, 1);
    for (int i = 0; i < 300; i++) {
        sendto(s, q.bytes.data(), q.bytes.size(), 0, (struct sockaddr *)&a, sizeof(a));
        usleep(10000);
        char buf[512];
        if (recv(s, buf, sizeof(buf), 0) > 0) {
            close(s);
            return true;
        }
        if (server > 0 && waitpid(server, nullptr, WNOHANG) == server)
            break;
    }
    close(s);
    return false;
}

/*
 * Starts dnsmasq on addr with the arguments args(port) and waits until it
 * answers about name.  Another test can take a port found free before
 * dnsmasq binds it, and dnsmasq then exits: it is started again on another
 * port.  On success *pid and *port say where it runs; on failure *pid is -1.
 */
inline bool
startNameServer(const char *dnsmasq, const char *addr, const char *name,
                const std::function<std::vector<std::string>(unsigned short)> &args, pid_t *pid,
                unsigned short *port)
{
    for (int attempt = 0; attempt < 5; attempt++) {
        *port = loopbackFreeUdpPort(addr);
        std::vector<std::string> argv = args(*port);
        argv.insert(argv.begin(), dnsmasq);
        std::vector<char *> cargv;
        for (std::string &a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        *pid = fork();
        if (*pid < 0)
            return false;
        if (*pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            execv(dnsmasq, cargv.data());
            _exit(127);
        }
        if (nameServerAnswers(addr, *port, name, *pid))
            return true;
        if (waitpid(*pid, nullptr, WNOHANG) == 0) {
            kill(*pid, SIGTERM);
            waitpid(*pid, nullptr, 0);
        }
        *pid = -1;
    }
    return false;
}

#endif
