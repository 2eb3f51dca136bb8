/* Loopback ports for the unit tests. */
#ifndef TENVO_TEST_PORTS_H
#define TENVO_TEST_PORTS_H

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

/*
 * A loopback port that refuses connections: bound, never listened on.  The
 * caller keeps *fd open until the test ends, so that no other test running
 * beside it can be given the port and answer there.  0 when it fails.
 */
inline unsigned short
refusedLoopbackPort(int *fd)
{
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    if (*fd < 0)
        return 0;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (bind(*fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
        getsockname(*fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

#endif
