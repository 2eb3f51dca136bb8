/*
 * Packs DNS questions into a caller's buffer and unpacks replies into allocated records. A query
 * is built front to back: the header, then the name as length-prefixed labels, then type and
 * class, with each packer returning the bytes it wrote. Unpacking goes through the message in the
 * same order, passing one offset from step to step. The outcome of the last reply decoded is also
 * left in two globals, which the next decoding overwrites.
 */
#include "rfc1035.h"

#include <arpa/inet.h>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "util.h"

int rfc1035_errno = 0;
const char *rfc1035_error_message = nullptr;

/* The header fields a query carries; only id, rd and qdcount are ever set. */
struct rfc1035_header {
    unsigned short id;
    unsigned int qr, opcode, aa, tc, rd, ra, rcode;
    unsigned short qdcount, ancount, nscount, arcount;
};

static void
rfc1035SetErrno(int n)
{
    switch (rfc1035_errno = n) {
    case 0:
        rfc1035_error_message = "No error condition";
        break;
    case 1:
        rfc1035_error_message = "Format Error: The name server was unable to interpret the query.";
        break;
    case 2:
        rfc1035_error_message = "Server Failure: The name server was unable to process this query.";
        break;
    case 3:
        rfc1035_error_message = "Name Error: The domain name does not exist.";
        break;
    case 4:
        rfc1035_error_message = "Not Implemented: The name server does not support the requested kind of query.";
        break;
    case 5:
        rfc1035_error_message = "Refused: The name server refuses to perform the specified operation.";
        break;
    case RFC1035_UNPACK_ERROR:
        rfc1035_error_message = "The DNS reply message is corrupt or could not be safely parsed.";
        break;
    default:
        rfc1035_error_message = "Unknown Error";
        break;
    }
}

// Fields can fall on odd offsets behind a name, so these helpers copy bytes instead of casting the
// pointer.
static void
put16(char *p, unsigned short v)
{
    v = htons(v);
    memcpy(p, &v, 2);
}

static unsigned short
get16(const char *p)
{
    unsigned short v;
    memcpy(&v, p, 2);
    return ntohs(v);
}

static unsigned int
get32(const char *p)
{
    unsigned int v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

static size_t
rfc1035HeaderPack(char *buf, size_t sz, const rfc1035_header *hdr)
{
    assert(sz >= RFC1035_HEADER_SIZE);
    unsigned short t = 0;
    put16(buf, hdr->id);
    // From the top bit down: qr, opcode (4 bits), aa, tc, rd, ra, three bits left zero, rcode (4
    // bits). A query with only rd set gives 0x0100.
    t |= (hdr->qr & 1) << 15;
    t |= (hdr->opcode & 0xf) << 11;
    t |= (hdr->aa & 1) << 10;
    t |= (hdr->tc & 1) << 9;
    t |= (hdr->rd & 1) << 8;
    t |= (hdr->ra & 1) << 7;
    t |= (hdr->rcode & 0xf);
    put16(buf + 2, t);
    put16(buf + 4, hdr->qdcount);
    put16(buf + 6, hdr->ancount);
    put16(buf + 8, hdr->nscount);
    put16(buf + 10, hdr->arcount);
    return RFC1035_HEADER_SIZE;
}

/* A label longer than 63 bytes is cut; a null label is the terminating zero. */
static size_t
rfc1035LabelPack(char *buf, size_t sz, const char *label)
{
    size_t len = label ? strlen(label) : 0;
    if (len > RFC1035_MAXLABELSZ)
        len = RFC1035_MAXLABELSZ;
    // One byte more than the label, for its length. The cut above matters because a length byte
    // over 63 would read as a pointer or a reserved form.
    assert(sz >= len + 1);
    *buf = (char)len;
    if (len)
        memcpy(buf + 1, label, len);
    return len + 1;
}

static size_t
rfc1035NamePack(char *buf, size_t sz, const char *name)
{
    size_t off = 0;
    char *copy = xstrdup(name);
    char *save = nullptr;
    for (char *t = strtok_r(copy, ".", &save); t; t = strtok_r(nullptr, ".", &save))
        off += rfc1035LabelPack(buf + off, sz - off, t);
    xfree(copy);
    off += rfc1035LabelPack(buf + off, sz - off, nullptr);
    assert(off <= sz);
    return off;
}

static size_t
rfc1035QuestionPack(char *buf, size_t sz, const char *name, unsigned short type, unsigned short _class)
{
    size_t off = rfc1035NamePack(buf, sz, name);
    assert(off + 4 <= sz);
    put16(buf + off, type);
    put16(buf + off + 2, _class);
    return off + 4;
}

static ssize_t
rfc1035BuildQuery(const char *qname, unsigned short qtype, char *buf, size_t sz,
                  unsigned short id, rfc1035_query *query)
{
    rfc1035_header h;
    memset(&h, 0, sizeof(h));
    h.id = id;
    h.rd = 1;
    h.qdcount = 1;
    size_t off = rfc1035HeaderPack(buf, sz, &h);
    off += rfc1035QuestionPack(buf + off, sz - off, qname, qtype, RFC1035_CLASS_IN);
    if (query) {
        xstrncpy(query->name, qname, sizeof(query->name));
        query->qtype = qtype;
        query->qclass = RFC1035_CLASS_IN;
    }
    assert(off <= sz);
    return (ssize_t)off;
}

ssize_t
rfc1035BuildAQuery(const char *hostname, char *buf, size_t sz, unsigned short id, rfc1035_query *query)
{
    return rfc1035BuildQuery(hostname, RFC1035_TYPE_A, buf, sz, id, query);
}

ssize_t
rfc1035BuildPTRQuery(struct in_addr addr, char *buf, size_t sz, unsigned short id, rfc1035_query *query)
{
    char rev[32];
    // In host order the last address byte is the low one, so printing from the low end gives the
    // reversed form: bytes 1, 2, 3, 4 become 4.3.2.1. The longest result is 29 characters and a
    // NUL, which fits rev.
    unsigned int i = ntohl(addr.s_addr);
    snprintf(rev, sizeof(rev), "%u.%u.%u.%u.in-addr.arpa.",
             i & 255, (i >> 8) & 255, (i >> 16) & 255, (i >> 24) & 255);
    return rfc1035BuildQuery(rev, RFC1035_TYPE_PTR, buf, sz, id, query);
}

// The id is the first header field, so a packed query can be given a new one in place.
void
rfc1035SetQueryID(char *buf, unsigned short id)
{
    put16(buf, id);
}

static int
rfc1035HeaderUnpack(const char *buf, size_t sz, size_t *off, rfc1035_message *h)
{
    if (sz < RFC1035_HEADER_SIZE)
        return 1;
    h->id = get16(buf);
    unsigned short t = get16(buf + 2);
    h->qr = (t >> 15) & 1;
    h->opcode = (t >> 11) & 0xf;
    h->aa = (t >> 10) & 1;
    h->tc = (t >> 9) & 1;
    h->rd = (t >> 8) & 1;
    h->ra = (t >> 7) & 1;
    h->rcode = t & 0xf;
    h->qdcount = get16(buf + 4);
    h->ancount = get16(buf + 6);
    h->nscount = get16(buf + 8);
    h->arcount = get16(buf + 10);
    *off = RFC1035_HEADER_SIZE;
    return 0;
}

/*
 * Decodes the name at *off into name (ns bytes). Compression pointers are
 * followed on a separate offset, at most RFC1035_MAX_NESTING deep, so the
 * caller's offset ends behind the pointer. Returns 0 on success.
 */
static int
rfc1035NameUnpack(const char *buf, size_t sz, size_t *off, unsigned short *rdlength,
                  char *name, size_t ns, int rdepth)
{
    size_t no = 0;
    unsigned char c;
    assert(ns > 0);
    do {
        if (*off >= sz)
            return 1;
        c = (unsigned char)buf[*off];
        if (c > 191) {
            // The depth limit is what ends a chain of pointers that leads back to itself.
            if (rdepth > RFC1035_MAX_NESTING)
                return 1;
            if (*off + 1 >= sz)
                return 1;
            // The low 14 bits are an offset from the start of the message: bytes C0 0C give 12,
            // the question name just behind the header.
            size_t ptr = get16(buf + *off) & 0x3fff;
            *off += 2;
            if (ptr >= sz)
                return 1;
            int rc = rfc1035NameUnpack(buf, sz, &ptr, rdlength, name + no, ns - no, rdepth + 1);
            /* a pointer to the root name leaves our last label's dot behind */
            if (rc == 0 && no > 0 && name[no] == '\0')
                name[no - 1] = '\0';
            return rc;
        } else if (c > RFC1035_MAXLABELSZ) {
            /* high bits 01 and 10 are not in use */
            return 1;
        } else {
            (*off)++;
            size_t len = c;
            if (len == 0)
                break;
            // Leave room for the dot, which becomes the NUL if this is the last label.
            if (len > ns - no - 1)
                return 1;
            // Equality is refused too, because a length byte or pointer must still follow the
            // label.
            if (*off + len >= sz)
                return 1;
            memcpy(name + no, buf + *off, len);
            *off += len;
            no += len;
            name[no++] = '.';
            // Counts the text and one more per label: example.com adds 8 + 4 = 12, the string with
            // its NUL.
            if (rdlength)
                *rdlength += len + 1;
        }
    } while (no < ns);
    if (no)
        name[no - 1] = '\0';
    else
        name[0] = '\0';
    assert(no <= ns);
    return 0;
}

static int
rfc1035QueryUnpack(const char *buf, size_t sz, size_t *off, rfc1035_query *query)
{
    if (rfc1035NameUnpack(buf, sz, off, nullptr, query->name, sizeof(query->name), 0)) {
        memset(query, 0, sizeof(*query));
        return 1;
    }
    if (*off + 4 > sz) {
        memset(query, 0, sizeof(*query));
        return 1;
    }
    query->qtype = get16(buf + *off);
    query->qclass = get16(buf + *off + 2);
    *off += 4;
    return 0;
}

static void
rfc1035RRDestroy(rfc1035_rr *rr, int n)
{
    if (rr == nullptr)
        return;
    for (int i = 0; i < n; i++) {
        if (rr[i].rdata)
            xfree(rr[i].rdata);
    }
    xfree(rr);
}

// Reads one record and moves the offset to the next. On failure the record is zeroed, so that
// rfc1035RRDestroy finds no rdata to free in it, and the offset may be left partway.
static int
rfc1035RRUnpack(const char *buf, size_t sz, size_t *off, rfc1035_rr *RR)
{
    if (rfc1035NameUnpack(buf, sz, off, nullptr, RR->name, sizeof(RR->name), 0)) {
        memset(RR, 0, sizeof(*RR));
        return 1;
    }
    if (*off + 10 > sz) {
        memset(RR, 0, sizeof(*RR));
        return 1;
    }
    RR->type = get16(buf + *off);
    RR->_class = get16(buf + *off + 2);
    RR->ttl = get32(buf + *off + 4);
    unsigned short rdlength = get16(buf + *off + 8);
    *off += 10;
    if (*off + rdlength > sz) {
        memset(RR, 0, sizeof(*RR));
        return 1;
    }
    RR->rdlength = rdlength;
    if (RR->type == RFC1035_TYPE_PTR) {
        RR->rdata = static_cast<char *>(xmalloc(RFC1035_MAXHOSTNAMESZ));
        // Decode on a copy of the offset: the next record starts rdlength bytes on, however the
        // name was compressed.
        size_t rdata_off = *off;
        // From here the field counts the decoded text, not the bytes in the message.
        RR->rdlength = 0;
        if (rfc1035NameUnpack(buf, sz, &rdata_off, &RR->rdlength, RR->rdata, RFC1035_MAXHOSTNAMESZ, 0) ||
                rdata_off > *off + rdlength) {
            /* a target name may point anywhere, but may not itself run past its record */
            xfree(RR->rdata);
            memset(RR, 0, sizeof(*RR));
            return 1;
        }
    } else {
        // Other types keep their raw bytes, without a NUL, so an address stays in network order.
        RR->rdata = static_cast<char *>(xmalloc(rdlength));
        if (rdlength)
            memcpy(RR->rdata, buf + *off, rdlength);
    }
    *off += rdlength;
    return 0;
}

void
rfc1035MessageDestroy(rfc1035_message *msg)
{
    if (msg == nullptr)
        return;
    if (msg->query)
        xfree(msg->query);
    // ancount is the header's claim and can exceed the records decoded; the unfilled ones are all
    // zero, so destroying that many works.
    if (msg->answer)
        rfc1035RRDestroy(msg->answer, msg->ancount);
    xfree(msg);
}

// Returns the number of records decoded, 0 for a reply without answers, or a negative code. With a
// nonzero rcode the message is still handed out and the caller must destroy it, while a failed
// decode leaves *answer null. As rcode 15 also yields -15, the pointer and not the code tells
// whether there is a message to free.
int
rfc1035MessageUnpack(const char *buf, size_t sz, rfc1035_message **answer)
{
    size_t off = 0;
    *answer = nullptr;
    rfc1035_message *msg = static_cast<rfc1035_message *>(xcalloc(1, sizeof(*msg)));
    if (rfc1035HeaderUnpack(buf, sz, &off, msg)) {
        rfc1035SetErrno(RFC1035_UNPACK_ERROR);
        xfree(msg);
        return -RFC1035_UNPACK_ERROR;
    }
    rfc1035_errno = 0;
    rfc1035_error_message = nullptr;
    // Exactly one question is required, even in an error reply. Nothing hangs off msg yet, so a
    // plain xfree is enough.
    if (msg->qdcount != 1) {
        rfc1035SetErrno(RFC1035_UNPACK_ERROR);
        xfree(msg);
        return -RFC1035_UNPACK_ERROR;
    }
    msg->query = static_cast<rfc1035_query *>(xcalloc(1, sizeof(rfc1035_query)));
    if (rfc1035QueryUnpack(buf, sz, &off, msg->query)) {
        rfc1035SetErrno(RFC1035_UNPACK_ERROR);
        rfc1035MessageDestroy(msg);
        return -RFC1035_UNPACK_ERROR;
    }
    *answer = msg;
    if (msg->rcode) {
        rfc1035SetErrno((int)msg->rcode);
        return -(int)msg->rcode;
    }
    if (msg->ancount == 0)
        return 0;
    msg->answer = static_cast<rfc1035_rr *>(xcalloc(msg->ancount, sizeof(rfc1035_rr)));
    int nr = 0;
    // Stop at the first bad record, since the start of the next is then unknown, but keep those
    // before it: with ancount 3 and a cut third record the result is 2. Callers must go by the
    // result, not by ancount.
    for (int i = 0; i < msg->ancount; i++) {
        if (off >= sz)
            break;
        if (rfc1035RRUnpack(buf, sz, &off, &msg->answer[i]))
            break;
        nr++;
    }
    if (nr == 0) {
        rfc1035MessageDestroy(msg);
        *answer = nullptr;
        rfc1035SetErrno(RFC1035_UNPACK_ERROR);
        return -RFC1035_UNPACK_ERROR;
    }
    return nr;
}

// Returns 0 when the questions match and 1 otherwise. Letter case and a trailing dot make no
// difference, so the name kept by rfc1035BuildPTRQuery, which ends in a dot, matches the one
// rfc1035NameUnpack yields without it.
int
rfc1035QueryCompare(const rfc1035_query *a, const rfc1035_query *b)
{
    if (a->qtype != b->qtype)
        return 1;
    if (a->qclass != b->qclass)
        return 1;
    size_t la = strlen(a->name);
    size_t lb = strlen(b->name);
    if (la != lb) {
        while (la > 0 && a->name[la - 1] == '.')
            la--;
        while (lb > 0 && b->name[lb - 1] == '.')
            lb--;
    }
    if (la != lb)
        return 1;
    return strncasecmp(a->name, b->name, la) ? 1 : 0;
}
