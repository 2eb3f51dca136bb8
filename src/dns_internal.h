/*
 * The built-in DNS client: one UDP socket for every query, retransmission
 * through a one-second event, TCP for truncated replies.
 * The IP cache and the reverse-lookup cache ask it for addresses and names;
 * the answer comes back later through an IDNSCB.
 */
#ifndef TENVO_DNS_INTERNAL_H
#define TENVO_DNS_INTERNAL_H

#include <netinet/in.h>

#include "rfc1035.h"

/*
 * The answer of a lookup: `answers` is the reply's decoded answer array
 * (or null), valid only during the call; `count` is the number of answers
 * (0 or more), the negative response code of an error reply (-1 to -15),
 * or -16 when the lookup timed out or could not be made; `error` is the
 * matching text ("Timeout" for -16) or null.
 */
typedef void IDNSCB(void *data, rfc1035_rr *answers, int count, const char *error);
typedef IDNSCB IdnsCallback;

struct nameserver {
    struct sockaddr_in S;
    int nqueries;
    int nreplies;
};

/* read by the SNMP agent */
extern nameserver *nameservers;
extern int nns;
extern int DnsSocket;
/* The system resolver file, read when "dns_nameservers" names no server;
 * tests point it at a file of their own. */
extern const char *idns_resolv_conf;

void idnsInit(void);
void idnsShutdown(void);
void idnsALookup(const char *name, IDNSCB *callback, void *data);
void idnsPTRLookup(struct in_addr address, IDNSCB *callback, void *data);
/* Test reset: no reply codes counted and no unknown-server warning given yet. */
void idnsResetForTest(void);

#endif
