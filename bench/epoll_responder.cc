/*
 * The ceiling of the hit benchmarks: one thread, one level-triggered epoll
 * set, and a fixed reply for every request that ends in an empty line.  It
 * parses nothing else, keeps no store and logs nothing, so its rate is what
 * this machine's loopback and system calls allow one core to do.  A report
 * tool, not part of the proxy.
 *
 *     bench_epoll_responder PORT BODY_BYTES
 *
 * PORT 0 picks a free port; the port in use is printed as "port N".
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct Conn {
    std::string out;    /* reply bytes not yet written */
    size_t out_off = 0;
    int matched = 0;    /* bytes of "\r\n\r\n" seen at the end of the input */
    bool want_write = false;
};

std::vector<Conn *> conns;
int ep = -1;
std::string reply;

void
closeConn(int fd)
{
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    delete conns[(size_t)fd];
    conns[(size_t)fd] = nullptr;
}

void
setInterest(int fd, Conn *c, bool write)
{
    if (c->want_write == write)
        return;
    c->want_write = write;
    struct epoll_event ev = {};
    ev.events = EPOLLIN | (write ? (uint32_t)EPOLLOUT : 0u);
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
}

/* Writes what it can; false when the connection failed. */
bool
flush(int fd, Conn *c)
{
    while (c->out_off < c->out.size()) {
        ssize_t n = write(fd, c->out.data() + c->out_off, c->out.size() - c->out_off);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                break;
            return false;
        }
        c->out_off += (size_t)n;
    }
    if (c->out_off == c->out.size()) {
        c->out.clear();
        c->out_off = 0;
    }
    setInterest(fd, c, !c->out.empty());
    return true;
}

void
onRead(int fd, Conn *c)
{
    char buf[16384];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        closeConn(fd);
        return;
    }
    if (n < 0)
        return;
    /* every empty line ends a request (no bodies are expected) */
    static const char end[] = "\r\n\r\n";
    for (ssize_t i = 0; i < n; i++) {
        if (buf[i] == end[c->matched]) {
            if (++c->matched == 4) {
                c->out += reply;
                c->matched = 0;
            }
        } else {
            c->matched = buf[i] == '\r' ? 1 : 0;
        }
    }
    if (!flush(fd, c))
        closeConn(fd);
}

void
onAccept(int lfd)
{
    for (int i = 0; i < 64; i++) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if ((size_t)fd >= conns.size())
            conns.resize((size_t)fd + 1024, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        conns[(size_t)fd] = new Conn;
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0)
            closeConn(fd);
    }
}

} // namespace

int
main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s PORT BODY_BYTES\n", argv[0]);
        return 2;
    }
    long port = strtol(argv[1], nullptr, 10);
    long body = strtol(argv[2], nullptr, 10);
    if (port < 0 || port > 65535 || body < 0 || body > (64L << 20)) {
        fprintf(stderr, "%s: port or size out of range\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    reply = "HTTP/1.1 200 OK\r\nServer: bench\r\nContent-Type: application/octet-stream\r\n"
            "Cache-Control: max-age=3600\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
    reply.append((size_t)body, 'x');

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0 || listen(lfd, 4096) < 0) {
        perror("listen");
        return 1;
    }
    socklen_t len = sizeof(sa);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len);
    printf("port %d\n", (int)ntohs(sa.sin_port));
    fflush(stdout);

    ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    conns.resize(1024, nullptr);
    struct epoll_event events[512];
    for (;;) {
        int n = epoll_wait(ep, events, 512, -1);
        if (n < 0 && errno != EINTR)
            return 1;
        for (int i = 0; i < n; i++) {
            int fd = events[i].data.fd;
            if (fd == lfd) {
                onAccept(lfd);
                continue;
            }
            Conn *c = (size_t)fd < conns.size() ? conns[(size_t)fd] : nullptr;
            if (c == nullptr)
                continue;
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                onRead(fd, c);
            else if ((events[i].events & EPOLLOUT) && !flush(fd, c))
                closeConn(fd);
        }
    }
}
