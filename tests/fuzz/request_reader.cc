/*
 * The request reader as a client drives it: the stream is written to a
 * socket pair in pieces, the I/O loop runs between pieces so the reader
 * parses, refuses, answers and keeps or closes the connection as it would
 * in service, and the client ends with a half-close.  Whatever the bytes
 * and the split, the process never crashes and closing the connection
 * frees every request it made.
 *
 * Input: a settings byte (pipelining, half-closed clients, header limit,
 * the kind of listening port), a seed for the split points, then the
 * stream.
 */
#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_store_support.h"

#include "HttpReply.h"
#include "HttpRequest.h"
#include "acl.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "client_side.h"
#include "comm.h"
#include "comm_select.h"
#include "current_time.h"
#include "event.h"
#include "fd.h"
#include "mem.h"
#include "pconn.h"
#include "settings.h"
#include "stmem.h"
#include "store.h"
#include "store_key_md5.h"
#include "tools.h"
#include "url.h"
#include "util.h"

static void
check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

static void
neverCalled(int, void *)
{
    check(false);
}

/*
 * In service the listening socket is always registered, so the loop never
 * runs with nothing to watch; a connection whose reads are deferred (a
 * second request while the first is answered) is out of the set until the
 * deferral lapses.  A pipe nobody writes to stands in for the listener.
 */
static void
registerIdleListener(void)
{
    int p[2];
    check(pipe(p) == 0);
    fd_open(p[0], FD_PIPE, "fuzz idle listener");
    fd_open(p[1], FD_PIPE, "fuzz idle listener (write end)");
    commSetNonBlocking(p[0]);
    commSetSelect(p[0], COMM_SELECT_READ, neverCalled, nullptr, 0);
}

/* Listening ports of every kind, read as "http_port" lines are. */
static const char *const port_lines[] = {
    "http_port 127.0.0.1:8080",
    "http_port 127.0.0.1:8080 defaultsite=www.example.com",
    "http_port 127.0.0.1:8080 vhost",
    "http_port 127.0.0.1:8080 vhost vport",
    "http_port 127.0.0.1:8080 transparent",
};
#define PORT_KINDS (sizeof(port_lines) / sizeof(port_lines[0]))
static http_port_list *ports[PORT_KINDS];

static void
initOnce(void)
{
    static bool ready = false;
    if (ready)
        return;
    ready = true;
    signal(SIGPIPE, SIG_IGN);
    fuzzStoreInit();
    Config.visible_hostname = const_cast<char *>("cache.example");
    Config.client_persistent_connections = 1;
    Config.persistent_connection_after_error = 1;
    Config.persistent_request_timeout = 60;
    Config.client_lifetime = 3600;
    Config.request_body_max_size = 1024;
    Config.check_hostnames = 1;
    /*
     * Misses are forwarded: never_direct over every source leaves them
     * without a next hop, so they end at once with "cannot forward" and
     * no input can make the proxy connect anywhere.
     */
    pconnInit();
    if (MemPools[MEM_EVENT] == nullptr)
        eventInit();
    snprintf(config_input_line, sizeof(config_input_line), "acl fuzz_any src 0.0.0.0/0");
    strtok(config_input_line, w_space);
    aclParseAclLine(&Config.acl);
    snprintf(config_input_line, sizeof(config_input_line), "never_direct allow fuzz_any");
    strtok(config_input_line, w_space);
    aclParseAccessLine(&Config.never_direct);
    for (size_t i = 0; i < PORT_KINDS; i++) {
        std::string line = port_lines[i];
        strtok(line.data(), w_space);
        parse_http_port_list(&ports[i]);
    }
    registerIdleListener();
}

/* What the client received is read and dropped, so the proxy's writes never stall. */
static void
drain(int fd)
{
    char buf[16384];
    while (read(fd, buf, sizeof(buf)) > 0)
        ;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    initOnce();
    if (size < 2)
        return 0;
    const uint8_t s = data[0];
    uint32_t seed = data[1] * 2654435761u + 7;
    data += 2;
    size -= 2;
    Config.pipeline_prefetch = s & 1;
    Config.half_closed_clients = (s >> 1) & 1;
    Config.request_header_max_size = (s >> 2) & 1 ? 256 : 20 * 1024;
    http_port_list *port = ports[(s >> 3) % PORT_KINDS];

    int sv[2];
    check(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    for (int fd : sv) {
        fd_open(fd, FD_SOCKET, "fuzz client");
        commSetNonBlocking(fd);
    }
    const int server = sv[0], client = sv[1];
    ConnStateData *conn = cbdataAlloc(ConnStateData);
    conn->fd = server;
    conn->pinning.fd = -1;
    conn->port = port;
    cbdataLock(port); /* as an accept holds it */
    conn->me.sin_addr.s_addr = htonl(0x7f000002);
    conn->me.sin_port = htons(8080);
    conn->in.buf = static_cast<char *>(memAllocBuf(CLIENT_SOCK_SZ, &conn->in.size));
    conn->in.buf[0] = '\0';
    comm_add_close_handler(server, connStateFree, conn);
    commSetSelect(server, COMM_SELECT_READ, clientReadRequest, conn, 0);
    commSetDefer(server, clientReadDefer, conn);
    cbdataLock(conn);

    size_t fed = 0;
    while (fed < size && cbdataValid(conn)) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = 1 + (seed >> 16) % 200;
        if (piece > size - fed)
            piece = size - fed;
        const ssize_t n = write(client, data + fed, piece);
        if (n > 0)
            fed += (size_t)n;
        comm_select(0);
        drain(client);
    }
    shutdown(client, SHUT_WR);
    /* Deferred reads wait for the clock; make every deferral lapse. */
    for (int pass = 0; pass < 200 && cbdataValid(conn); pass++) {
        conn->defer.until = 0;
        comm_select(0);
        drain(client);
    }
    if (cbdataValid(conn))
        comm_close(server);
    cbdataUnlock(conn);
    comm_close(client);
    /* Closing the connection freed every request it had made. */
    check(ClientActiveRequests.head == nullptr);
    return 0;
}
