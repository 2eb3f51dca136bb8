/*
 * HTCP sockets and queries.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until HTCP is built.
 */
#ifndef TENVO_HTCP_H
#define TENVO_HTCP_H

#include "HttpHeader.h"

/* What one TST response tells the neighbour reply dispatcher. */
struct HtcpReply {
    int hit;            /* 1 when the response code is 0 */
    HttpHeader hdr;     /* owner hoHtcpReply */
    int msg_id;
    double version;
    struct {
        double rtt;     /* seconds */
        int samp;
        int hops;
    } cto;
};

void htcpInit(void);
void htcpSocketShutdown(void);
void htcpSocketClose(void);

#endif
