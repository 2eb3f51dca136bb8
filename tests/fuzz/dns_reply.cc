/*
 * Replies to the resolver's queries come from the network: after decoding
 * they are matched to a pending query by id and question, and a truncated
 * one sends the query again over TCP, where the reply comes behind a
 * 2-byte length and may arrive in any number of pieces.
 *
 * The resolver runs here as in the server, against a name server this
 * target plays on loopback (a UDP socket and a TCP listener on one port).
 * Whatever the replies, the lookup is answered once at most, never with
 * more answers than it reports, and a proper reply at the end still ends
 * it; nothing is left pending from one input to the next.
 *
 * Input: a byte of settings (bit 0: reverse lookup; bit 1: give the UDP
 * replies the query's id; bit 2: the same for the TCP reply), the size of
 * the pieces the TCP stream is written in, the number of UDP replies, then
 * each UDP reply behind a 2-byte length, then the TCP stream as written
 * (its own length prefix included).
 */
#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "cache_cf.h"
#include "cbdata.h"
#include "comm.h"
#include "comm_select.h"
#include "debug.h"
#include "dns_internal.h"
#include "event.h"
#include "fd.h"
#include "globals.h"
#include "ipcache.h"
#include "list.h"
#include "mem.h"
#include "tools.h"

namespace {

struct Lookup {
    int answered;
};
CBDATA_TYPE(Lookup);

int ns_udp = -1;
int ns_tcp = -1;
struct sockaddr_in ns_addr;
std::vector<unsigned char> last_query; /* the latest query the server saw */
/* every query of this input: a TCP query read late may be older than the
 * latest over UDP, so the closing answers go to all of them */
std::vector<std::vector<unsigned char>> queries;

void
gotAnswer(void *data, rfc1035_rr *answers, int count, const char *error)
{
    Lookup *l = static_cast<Lookup *>(data);
    if (++l->answered > 1)
        __builtin_trap();
    if (count > 0 && answers == nullptr)
        __builtin_trap();
    if (count < -16 || (count < 0 && error == nullptr))
        __builtin_trap();
    for (int i = 0; i < count; i++)
        if (answers[i].rdlength > 0 && answers[i].rdata == nullptr)
            __builtin_trap();
}

bool
anyHandler(void)
{
    for (int fd = 0; fd <= Biggest_FD; fd++)
        if (fd_table[fd].flags.open && (fd_table[fd].read_handler || fd_table[fd].write_handler))
            return true;
    return false;
}

/* One pass of the loop and the events. */
void
turn(void)
{
    if (anyHandler())
        comm_select(0);
    else
        getCurrentTime();
    eventRun();
}

/* Queries that reached the server over UDP; the latest is kept. */
void
readUdpQueries(void)
{
    unsigned char buf[4096];
    ssize_t n;
    while ((n = recv(ns_udp, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
        last_query.assign(buf, buf + n);
        queries.push_back(last_query);
    }
}

void
sendUdp(const std::vector<unsigned char> &msg)
{
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7f000001);
    to.sin_port = htons(comm_local_port(DnsSocket));
    sendto(ns_udp, msg.data(), msg.size(), 0, (struct sockaddr *)&to, sizeof(to));
}

void
setUp(void)
{
    memInit();
    cbdataInit();
    comm_init();
    comm_select_init();
    eventInit();
    getCurrentTime();
    CBDATA_INIT_TYPE(Lookup);
    /* formatted, not kept: no log file would mean standard error */
    _db_init("/dev/null", "ALL,1 78,3");
    opt_debug_stderr = -1;
    opt_dns_tests = 0;
    ipcache_init();
    Config.udp_outgoing_address = no_addr;
    inet_aton("127.0.0.1", &Config.udp_incoming_address);
    Config.dns_retransmit_interval = 1;
    Config.dns_timeout = 30;
    Config.dns_defnames = 0;
    Config.ignore_unknown_nameservers = 1;
    idns_resolv_conf = "/nonexistent/resolv.conf";

    /*
     * The name server listens on one port for UDP and TCP.  A free UDP
     * port may be taken for TCP by another program's connection: try
     * another then.
     */
    int on = 1;
    for (int attempt = 0;; attempt++) {
        if (attempt == 50)
            abort();
        ns_udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        memset(&ns_addr, 0, sizeof(ns_addr));
        ns_addr.sin_family = AF_INET;
        ns_addr.sin_addr.s_addr = htonl(0x7f000001);
        if (bind(ns_udp, (struct sockaddr *)&ns_addr, sizeof(ns_addr)) < 0)
            abort();
        socklen_t l = sizeof(ns_addr);
        getsockname(ns_udp, (struct sockaddr *)&ns_addr, &l);
        ns_tcp = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        setsockopt(ns_tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (bind(ns_tcp, (struct sockaddr *)&ns_addr, sizeof(ns_addr)) == 0 && listen(ns_tcp, 8) == 0)
            break;
        close(ns_tcp);
        close(ns_udp);
    }
    wordlistAdd(&Config.dns_nameservers, "127.0.0.1");
    idnsInit();
    if (nns != 1)
        abort();
    nameservers[0].S.sin_port = ns_addr.sin_port;
}

/* The TCP conversation: the query read whole, then the stream in pieces. */
void
answerOverTcp(int conn, const unsigned char *stream, size_t len, size_t piece, bool patch_id)
{
    std::vector<unsigned char> in;
    unsigned char buf[4096];
    for (int i = 0; i < 2000; i++) {
        ssize_t n = recv(conn, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0)
            in.insert(in.end(), buf, buf + n);
        if (in.size() >= 2 && in.size() >= (size_t)((in[0] << 8) | in[1]) + 2)
            break;
        if (n == 0)
            return;
        turn();
    }
    if (in.size() < 14)
        return;
    last_query.assign(in.begin() + 2, in.end());
    queries.push_back(last_query);
    std::vector<unsigned char> out(stream, stream + len);
    if (patch_id && out.size() >= 4) {
        out[2] = last_query[0];
        out[3] = last_query[1];
    }
    for (size_t off = 0; off < out.size(); off += piece) {
        size_t n = std::min(piece, out.size() - off);
        if (send(conn, out.data() + off, n, MSG_NOSIGNAL) < 0)
            return;
        turn();
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        setUp();
        ready = true;
    }
    if (size < 3)
        return 0;
    const unsigned settings = data[0];
    const size_t piece = 1 + data[1];
    const unsigned nudp = data[2] % 4;
    size_t off = 3;
    std::vector<std::vector<unsigned char>> udp;
    for (unsigned i = 0; i < nudp && off + 2 <= size; i++) {
        size_t len = std::min((size_t)((data[off] << 8) | data[off + 1]), size - off - 2);
        udp.emplace_back(data + off + 2, data + off + 2 + len);
        off += 2 + len;
    }
    const unsigned char *tcp_stream = data + off;
    const size_t tcp_len = size - off;

    Lookup *l = cbdataAlloc(Lookup);
    l->answered = 0;
    last_query.clear();
    queries.clear();
    if (settings & 1) {
        struct in_addr a;
        inet_aton("10.1.2.3", &a);
        idnsPTRLookup(a, gotAnswer, l);
    } else {
        idnsALookup("www.example.test", gotAnswer, l);
    }
    for (int i = 0; i < 100 && last_query.size() < 12; i++) {
        readUdpQueries();
        if (last_query.size() < 12)
            turn();
    }
    if (last_query.size() < 12)
        abort(); /* the query never reached the server */

    for (std::vector<unsigned char> &msg : udp) {
        if ((settings & 2) && msg.size() >= 2) {
            msg[0] = last_query[0];
            msg[1] = last_query[1];
        }
        sendUdp(msg);
        for (int i = 0; i < 3; i++)
            turn();
        readUdpQueries();
    }

    /* a truncated reply makes the resolver connect */
    for (int i = 0; i < 20 && !l->answered; i++) {
        int conn = accept4(ns_tcp, nullptr, nullptr, SOCK_NONBLOCK);
        if (conn >= 0) {
            answerOverTcp(conn, tcp_stream, tcp_len, piece, settings & 4);
            for (int j = 0; j < 5; j++)
                turn();
            close(conn);
            for (int j = 0; j < 5; j++)
                turn();
            break;
        }
        turn();
    }

    /* a proper empty answer to the query ends the lookup */
    for (int i = 0; i < 50 && !l->answered; i++) {
        readUdpQueries();
        for (const std::vector<unsigned char> &q : queries) {
            if (q.size() < 12)
                continue;
            std::vector<unsigned char> reply(q);
            reply[2] = 0x81;
            reply[3] = 0x80;
            reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
            sendUdp(reply);
        }
        for (int j = 0; j < 5 && !l->answered; j++)
            turn();
    }
    if (!l->answered)
        __builtin_trap(); /* a lookup that a proper reply does not end */
    cbdataFree(l);
    /* whatever the resolver still had open for the lookup is gone */
    for (int i = 0; i < 5; i++)
        turn();
    for (int conn; (conn = accept4(ns_tcp, nullptr, nullptr, 0)) >= 0;)
        close(conn);
    return 0;
}
