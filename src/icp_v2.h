/*
 * ICP sockets and queries.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until ICP is built.
 */
#ifndef TENVO_ICP_V2_H
#define TENVO_ICP_V2_H

#include <cstdint>

enum icp_opcode {
    ICP_INVALID,
    ICP_QUERY,
    ICP_HIT,
    ICP_MISS,
    ICP_ERR,
    ICP_SEND,
    ICP_SENDA,
    ICP_DATABEG,
    ICP_DATA,
    ICP_DATAEND,
    ICP_SECHO,
    ICP_DECHO,
    ICP_NOTIFY,
    ICP_INVALIDATE,
    ICP_DELETE,
    ICP_UNUSED15,
    ICP_UNUSED16,
    ICP_UNUSED17,
    ICP_UNUSED18,
    ICP_UNUSED19,
    ICP_UNUSED20,
    ICP_MISS_NOFETCH,
    ICP_DENIED,
    ICP_HIT_OBJ,
    ICP_END
};

/* In a query: send back the RTT to the origin; in a reply: pad carries it. */
#define ICP_FLAG_SRC_RTT 0x40000000u

/*
 * The 20-byte message header.  On the wire every multi-byte field is in
 * network byte order; the record handed to reply callbacks is in host order.
 */
struct IcpHeader {
    unsigned char opcode;
    unsigned char version;
    unsigned short length;
    uint32_t reqnum;
    uint32_t flags;
    uint32_t pad;           /* with ICP_FLAG_SRC_RTT: hops << 16 | RTT (ms) */
    uint32_t shostid;
};
static_assert(sizeof(IcpHeader) == 20, "the ICP header is 20 bytes");

/* The opcode names, indexed by opcode, "ICP_END" last. */
extern const char *icp_opcode_str[ICP_END + 1];

void icpConnectionsOpen(void);
void icpConnectionShutdown(void);
void icpConnectionClose(void);

#endif
