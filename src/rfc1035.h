/*
 * DNS message codec: builds the address and pointer queries the resolver
 * sends and decodes the replies into plain records.
 *
 * The decoder treats every reply as hostile: it never reads outside the
 * buffer it is given and reports any malformed message with -15.
 * Packing failures are the caller's broken invariants (assert).
 */
#ifndef TENVO_RFC1035_H
#define TENVO_RFC1035_H

#include <cstddef>
#include <sys/types.h>
#include <netinet/in.h>

#define RFC1035_TYPE_A 1
#define RFC1035_TYPE_CNAME 5
#define RFC1035_TYPE_PTR 12
#define RFC1035_CLASS_IN 1
#define RFC1035_HEADER_SIZE 12
#define RFC1035_MAXLABELSZ 63
/* at most 255 characters of name text and the terminating NUL */
#define RFC1035_MAXHOSTNAMESZ 256
#define RFC1035_MAX_NESTING 64
/* the program's own code for a reply that cannot be decoded */
#define RFC1035_UNPACK_ERROR 15

struct rfc1035_rr {
    char name[RFC1035_MAXHOSTNAMESZ];
    unsigned short type;
    unsigned short _class;
    unsigned int ttl;
    unsigned short rdlength;
    char *rdata;
};

struct rfc1035_query {
    char name[RFC1035_MAXHOSTNAMESZ];
    unsigned short qtype;
    unsigned short qclass;
};

struct rfc1035_message {
    unsigned short id;
    unsigned int qr:1;
    unsigned int opcode:4;
    unsigned int aa:1;
    unsigned int tc:1;
    unsigned int rd:1;
    unsigned int ra:1;
    unsigned int rcode:4;
    unsigned short qdcount;
    unsigned short ancount;
    unsigned short nscount;
    unsigned short arcount;
    rfc1035_query *query;
    rfc1035_rr *answer;
};

extern int rfc1035_errno;
extern const char *rfc1035_error_message;

ssize_t rfc1035BuildAQuery(const char *hostname, char *buf, size_t size,
                           unsigned short id, rfc1035_query *query);
ssize_t rfc1035BuildPTRQuery(struct in_addr address, char *buf, size_t size,
                             unsigned short id, rfc1035_query *query);
void rfc1035SetQueryID(char *buf, unsigned short id);
int rfc1035MessageUnpack(const char *buf, size_t size, rfc1035_message **message);
void rfc1035MessageDestroy(rfc1035_message *message);
int rfc1035QueryCompare(const rfc1035_query *a, const rfc1035_query *b);

#endif
