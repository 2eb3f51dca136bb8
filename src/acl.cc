/*
 * Access control definitions: the "acl" lines of every type, the access
 * lines and deny_info entries that name them, their dump forms and their
 * release.  Address, domain, user and certificate values live in splay
 * trees so that a lookup costs the logarithm of the list.
 */
#include "acl.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>

#include "HttpHeader.h"
#include "authenticate.h"
#include "client_side.h"
#include "Packer.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "client_db.h"
#include "debug.h"
#include "errorpage.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "current_time.h"
#include "fqdncache.h"
#include "ipcache.h"
#include "rfc1738.h"
#include "String.h"
#include "globals.h"
#include "mem.h"
#include "settings.h"
#include "store.h"
#include "tools.h"
#include "url.h"
#include "util.h"

// Reads access control definitions into typed records and later tests requests against them. Each
// ACL keeps its values behind an untyped data pointer, so its type picks the parser, dumper,
// destroyer and matcher, and the four must agree on the layout. Access lines join ACLs into rules:
// a fast check answers from what is known now, while the callback check may stop for a lookup and
// resume at the same line. Matching is not read-only: it reshapes trees, reorders lists and sets
// lookup states that the callback check acts on. AclMatchedName points into the ACL record last
// parsed or tested, so destroying that record must clear it.
const char *AclMatchedName = nullptr;

namespace {


// One spelling of an ACL type. Several words may share a type, and then table order decides which
// of them is printed.
struct acl_type_word {
    const char *word;
    int type;
};

/* The first word of a type is the one its dump prints. */
const acl_type_word acl_type_words[] = {
    {"src", ACL_SRC},
    {"dst", ACL_DST},
    {"myip", ACL_MYIP},
    {"srcdomain", ACL_SRCDOMAIN},
    {"dstdomain", ACL_DSTDOMAIN},
    {"domain", ACL_DSTDOMAIN},
    {"srcdom_regex", ACL_SRCDOM_REGEX},
    {"dstdom_regex", ACL_DSTDOM_REGEX},
    {"time", ACL_TIME},
    {"urlpath_regex", ACL_URLPATH_REGEX},
    {"pattern", ACL_URLPATH_REGEX},
    {"url_regex", ACL_URL_REGEX},
    {"port", ACL_PORT},
    {"myport", ACL_MYPORT},
    {"ident", ACL_IDENT},
    {"ident_regex", ACL_IDENT_REGEX},
    {"type", ACL_REQUEST_TYPE},
    {"proto", ACL_PROTO},
    {"method", ACL_METHOD},
    {"browser", ACL_BROWSER},
    {"referer_regex", ACL_REFERER_REGEX},
    {"referrer_regex", ACL_REFERER_REGEX},
    {"proxy_auth", ACL_PROXY_AUTH},
    {"proxy_auth_regex", ACL_PROXY_AUTH_REGEX},
    {"src_as", ACL_SRC_AS},
    {"dst_as", ACL_DST_AS},
    {"snmp_community", ACL_SNMP_COMMUNITY},
    {"maxconn", ACL_MAXCONN},
    {"req_mime_type", ACL_REQ_MIME_TYPE},
    {"rep_mime_type", ACL_REP_MIME_TYPE},
    {"rep_header", ACL_REP_HEADER},
    {"req_header", ACL_REQ_HEADER},
    {"max_user_ip", ACL_MAX_USER_IP},
    {"external", ACL_EXTERNAL},
    {"urllogin", ACL_URLLOGIN},
    {"user_cert", ACL_USER_CERT},
    {"ca_cert", ACL_CA_CERT},
    {"urlgroup", ACL_URLGROUP},
    {"ext_user", ACL_EXT_USER},
    {"ext_user_regex", ACL_EXT_USER_REGEX},
};

/* The pools are sized here, where the records are known. */
template <typename T>
T *
aclAlloc(mem_type type, const char *label)
{
    // The records come back filled with zeros, and the parsers rely on it: next links, flags, tree
    // roots and second addresses are left unset where zero is the right start.
    memDataInit(type, label, sizeof(T), 0);
    T *p = memAllocate<T>(type);
    memset(static_cast<void *>(p), 0, sizeof(T));
    return p;
}

void
aclLogLine(void)
{
    debug(28, 0) ("%s line %d: %s\n", cfg_filename, config_lineno, configMaskSecrets(config_input_line));
}

// Addresses are stored in network byte order, where a numeric comparison would give the wrong
// order on a little-endian host. Anything compared with less or greater goes through here or ntohl
// first.
in_addr_t
hostOrder(struct in_addr a)
{
    return ntohl(a.s_addr);
}

/* Leading one bits of a mask, in network order. */
struct in_addr
maskBits(int bits)
{
    struct in_addr m;
    // Zero bits are a case apart because shifting a 32-bit value by 32 is undefined in C++. For 24
    // bits the shift is by 8, which gives 0xffffff00, or 255.255.255.0.
    m.s_addr = bits == 0 ? 0 : htonl(0xffffffffU << (32 - bits));
    return m;
}

/*
 * One address part: a strict dotted quad or a bit count 0..32.  A dotted
 * quad that the strict check refuses is a configuration error; anything
 * else just fails the value.
 */
bool
decode_addr(const char *asc, struct in_addr *addr)
{
    int a1 = 0, a2 = 0, a3 = 0, a4 = 0;
    switch (sscanf(asc, "%d.%d.%d.%d", &a1, &a2, &a3, &a4)) {
    case 4:
        if (!safe_inet_addr(asc, addr)) {
            debug(28, 0) ("decode_addr: unsafe IP address: '%s'\n", asc);
            // The code relies on self_destruct not returning here, since the next statement
            // reports success.
            self_destruct();
        }
        return true;
    case 1:
        // The search for a dot refuses text such as "24.", which also converts just one field. A
        // bit count outside 0 to 32 falls through to the error below.
        if (strchr(asc, '.') == nullptr && a1 >= 0 && a1 <= 32) {
            *addr = maskBits(a1);
            return true;
        }
        break;
    default:
        break;
    }
    debug(28, 0) ("decode_addr: Invalid IP address '%s'\n", asc);
    return false;
}

// Places the first address of p against the entry q: 0 when q covers it, otherwise 1 or -1 for
// above or below. The mask and second address of p are not looked at, so the result is not
// symmetric, and aclIpNetworkCompare calls it both ways round.
int
aclIpNetworkCompare2(const acl_ip_data *p, const acl_ip_data *q)
{
    in_addr_t A = ntohl(p->addr1.s_addr & q->mask.s_addr);
    in_addr_t q1 = hostOrder(q->addr1);
    // A second address of zero means the entry is no range, so the masked address must equal the
    // first address to match.
    if (q->addr2.s_addr == 0)
        return A > q1 ? 1 : A < q1 ? -1 : 0;
    in_addr_t q2 = hostOrder(q->addr2);
    if (A > q2)
        return 1;
    if (A < q1)
        return -1;
    return 0;
}

/* Builds the entries of one address token; null when it gives none. */
acl_ip_data *
aclParseIpData(const char *t)
{
    // INADDR_NONE has all bits set, so as a mask it stands for a single host and keeps each bit of
    // an address.
    const struct in_addr all_ones = {INADDR_NONE};
    if (strcasecmp(t, "all") == 0) {
        acl_ip_data *q = aclAlloc<acl_ip_data>(MEM_ACL_IP_DATA, "acl_ip_data");
        return q;   /* 0.0.0.0 with mask 0.0.0.0 */
    }
    /* Longer than any host name: no form below can hold it. */
    if (*t == '\0' || strlen(t) > 255) {
        debug(28, 0) ("aclParseIpData: Bad host/IP: '%s'\n", t);
        return nullptr;
    }
    char addr1[256] = "", addr2[256] = "", mask[256] = "";
    char junk;
    enum { RANGE_MASK, RANGE, NET_MASK, ADDR, NAME_MASK, NAME } form;
    if (sscanf(t, "%255[0123456789.]-%255[0123456789.]/%255[0123456789.]", addr1, addr2, mask) == 3)
        form = RANGE_MASK;
    else if (sscanf(t, "%255[0123456789.]-%255[0123456789.]%c", addr1, addr2, &junk) == 2)
        form = RANGE;
    else if (sscanf(t, "%255[0123456789.]/%255[0123456789.]%c", addr1, mask, &junk) == 2)
        form = NET_MASK;
    else if (sscanf(t, "%255[0123456789.]%c", addr1, &junk) == 1)
        form = ADDR;
    else if (sscanf(t, "%255[^/]/%255s", addr1, mask) == 2)
        form = NAME_MASK;
    else
        form = NAME;

    if (form == NAME) {
        /* the system resolver, at once and blocking, as for "address" values */
        const struct hostent *hp = gethostbyname(t);
        if (hp == nullptr || hp->h_addrtype != AF_INET || hp->h_length != 4 || hp->h_addr_list[0] == nullptr) {
            debug(28, 0) ("aclParseIpData: Bad host/IP: '%s'\n", t);
            return nullptr;
        }
        // A host name may have several addresses, and each gets an entry of its own. The next
        // links serve just to hand the entries to aclParseIpList, which undoes them before it
        // stores anything.
        acl_ip_data *head = nullptr;
        acl_ip_data **tail = &head;
        for (char *const *ap = hp->h_addr_list; *ap; ap++) {
            acl_ip_data *r = aclAlloc<acl_ip_data>(MEM_ACL_IP_DATA, "acl_ip_data");
            // The address is copied out because gethostbyname returns storage of its own that a
            // later call may overwrite.
            memcpy(&r->addr1, *ap, sizeof(r->addr1));
            r->mask = all_ones;
            debug(28, 3) ("%s --> %s\n", t, inet_ntoa(r->addr1));
            *tail = r;
            tail = &r->next;
        }
        return head;
    }

    /* Decoded before anything is allocated: an unsafe part ends the read. */
    acl_ip_data v;
    memset(&v, 0, sizeof(v));
    // A token without a mask part keeps the single-host mask, and a token that is no range keeps a
    // zero second address, which is how the comparison recognises it.
    v.mask = all_ones;
    if (!decode_addr(addr1, &v.addr1)) {
        aclLogLine();
        debug(28, 0) ("aclParseIpData: Ignoring invalid IP acl entry: unknown first address '%s'\n", addr1);
        return nullptr;
    }
    if ((form == RANGE_MASK || form == RANGE) && !decode_addr(addr2, &v.addr2)) {
        aclLogLine();
        debug(28, 0) ("aclParseIpData: Ignoring invalid IP acl entry: unknown second address '%s'\n", addr2);
        return nullptr;
    }
    if ((form == RANGE_MASK || form == NET_MASK || form == NAME_MASK) && !decode_addr(mask, &v.mask)) {
        aclLogLine();
        debug(28, 0) ("aclParseIpData: Ignoring invalid IP acl entry: unknown netmask '%s'\n", mask);
        return nullptr;
    }
    if ((v.addr1.s_addr & v.mask.s_addr) != v.addr1.s_addr || (v.addr2.s_addr & v.mask.s_addr) != v.addr2.s_addr)
        debug(28, 0) ("aclParseIpData: WARNING: Netmask masks away part of the specified IP in '%s'\n", t);
    acl_ip_data *q = aclAlloc<acl_ip_data>(MEM_ACL_IP_DATA, "acl_ip_data");
    // Storing both ends already masked is what lets aclIpNetworkCompare2 mask the other operand
    // alone.
    q->addr1.s_addr = v.addr1.s_addr & v.mask.s_addr;
    q->addr2.s_addr = v.addr2.s_addr & v.mask.s_addr;
    q->mask = v.mask;
    return q;
}

// Names the ACL through AclMatchedName, which aclParseAclLine sets for as long as the values are
// being read. Outside that time the name may be null, hence the empty fallback.
void
aclWarnOverlap(const char *kind, const char *inside, const char *other, const char *ignored)
{
    debug(28, 0) ("WARNING: '%s' is a %s of '%s'\n", inside, kind, other);
    debug(28, 0) ("WARNING: because of this '%s' is ignored to keep splay tree searching predictable\n", ignored);
    debug(28, 0) ("WARNING: You should probably remove '%s' from the ACL named '%s'\n", inside, AclMatchedName ? AclMatchedName : "");
}

// Adds the address tokens of the line to the tree, keeping the rule that no two stored entries
// overlap. A search tree can hold just one entry for any key, and overlapping ones would make the
// answer depend on the shape of the tree.
void
aclParseIpList(void *curlist)
{
    // The list pointer is the address of the ACL's data field. Splaying and inserting change the
    // root, so each result has to be written back through it.
    splay_node **Top = static_cast<splay_node **>(curlist);
    char *t;
    while ((t = strtokFile())) {
        acl_ip_data *q = aclParseIpData(t);
        while (q) {
            acl_ip_data *next = q->next;
            // The entry leaves its chain before it goes into the tree, and next was saved above to
            // continue with.
            q->next = nullptr;
            *Top = splay_splay(q, *Top, aclIpNetworkCompare);
            // splay_splay reports through the global splayLastResult, which must be read before
            // another tree operation changes it. The root is tested first because an empty tree
            // has nothing to compare with.
            if (*Top && splayLastResult == 0) {
                const acl_ip_data *old = static_cast<const acl_ip_data *>((*Top)->data);
                char nb[64], ob[64];
                aclIpDataToStr(q, nb, sizeof(nb));
                aclIpDataToStr(old, ob, sizeof(ob));
                if (aclIpNetworkCompare2(old, q) == 0)
                    aclWarnOverlap("subnetwork", ob, nb, nb);
                else
                    aclWarnOverlap("subnetwork", nb, ob, nb);
                // The entry was not inserted, so it is still owned here and goes back to its pool.
                memFree(q, MEM_ACL_IP_DATA);
            } else {
                *Top = splay_insert(q, *Top, aclIpNetworkCompare);
            }
            q = next;
        }
    }
}

// Works as aclParseIpList does for addresses: a name that covers a stored one, or is covered by
// it, is reported and left out. The token is compared in place and copied just on insertion, so
// skipped names need no release.
void
aclParseDomainList(void *curlist)
{
    splay_node **Top = static_cast<splay_node **>(curlist);
    char *t;
    while ((t = strtokFile())) {
        // Names are folded before they are compared or stored, so entries that differ in case
        // alone count as duplicates.
        Tolower(t);
        *Top = splay_splay(t, *Top, aclDomainCompare);
        if (*Top && splayLastResult == 0) {
            const char *old = static_cast<const char *>((*Top)->data);
            if (matchDomainName(old, t) == 0)
                aclWarnOverlap("subdomain", old, t, t);
            else
                aclWarnOverlap("subdomain", t, old, t);
            continue;
        }
        *Top = splay_insert(xstrdup(t), *Top, aclDomainCompare);
    }
}

// Appends compiled patterns to a list, starting with a token the caller has already fetched. That
// lets aclParseHeader take the header name off the line first and pass on the rest.
void
aclParseRegexTokens(relist **curlist, char *t)
{
    // Walks to the end so that patterns from a further line of the same ACL follow the earlier
    // ones instead of replacing them.
    relist **Tail = curlist;
    while (*Tail)
        Tail = &(*Tail)->next;
    // Each call starts case-sensitive. "-i" and "+i" then apply to the patterns after them: in "-i
    // foo +i bar" only foo ignores case. REG_NOSUB fits the matcher, which asks for a yes or no
    // and no positions.
    int flags = REG_EXTENDED | REG_NOSUB;
    for (; t; t = strtokFile()) {
        if (strcmp(t, "-i") == 0) {
            flags |= REG_ICASE;
            continue;
        }
        if (strcmp(t, "+i") == 0) {
            flags &= ~REG_ICASE;
            continue;
        }
        regex_t comp;
        int errcode = regcomp(&comp, t, flags);
        // A pattern that does not compile is logged and skipped, and the rest of the line still
        // counts.
        if (errcode != 0) {
            char errbuf[256];
            regerror(errcode, &comp, errbuf, sizeof(errbuf));
            aclLogLine();
            debug(28, 0) ("aclParseRegexList: Invalid regular expression '%s': %s\n", t, errbuf);
            continue;
        }
        relist *q = aclAlloc<relist>(MEM_RELIST, "relist");
        q->pattern = xstrdup(t);
        // The compiled pattern now belongs to the record, so comp is not released here.
        // aclDestroyRegexList calls regfree on the record's copy.
        q->regex = comp;
        // The flags are kept beside the compiled form so that the dump can tell where to write
        // "-i".
        q->flags = flags;
        *Tail = q;
        Tail = &q->next;
    }
}

void
aclParseRegexList(void *curlist)
{
    aclParseRegexTokens(static_cast<relist **>(curlist), strtokFile());
}

void
aclDestroyRegexList(relist *data)
{
    while (data) {
        relist *next = data->next;
        safe_free(data->pattern);
        regfree(&data->regex);
        memFree(data, MEM_RELIST);
        data = next;
    }
}

// Reads day letters and time ranges. The letters gather in weekbits until a range arrives, which
// uses them up, so "MW 09:00-12:00 F 13:00-17:00" gives two records, each with its own days.
void
aclParseTimeSpec(void *curlist)
{
    acl_time_data **Tail = static_cast<acl_time_data **>(curlist);
    while (*Tail)
        Tail = &(*Tail)->next;
    int weekbits = 0;
    char *t;
    while ((t = strtokFile())) {
        // A token that starts with a digit is a time range, and any other is a word of day
        // letters.
        if (*t < '0' || *t > '9') {
            for (const char *p = t; *p; p++) {
                switch (*p) {
                // The bit numbers follow tm_wday, where Sunday is 0, because aclMatchTime shifts
                // by that field. H stands for Thursday and A for Saturday, as T and S are taken.
                case 'S': weekbits |= 1 << 0; break;
                case 'M': weekbits |= 1 << 1; break;
                case 'T': weekbits |= 1 << 2; break;
                case 'W': weekbits |= 1 << 3; break;
                case 'H': weekbits |= 1 << 4; break;
                case 'F': weekbits |= 1 << 5; break;
                case 'A': weekbits |= 1 << 6; break;
                // 0x3e sets bits 1 to 5, Monday to Friday.
                case 'D': weekbits |= 0x3e; break;
                case '-': break;
                default:
                    aclLogLine();
                    debug(28, 0) ("aclParseTimeSpec: Bad Day '%c'\n", *p);
                    self_destruct();
                }
            }
            continue;
        }
        int h1, m1, h2, m2;
        // The end may be 24:00 but no later, so that a range can reach the end of the day.
        if (sscanf(t, "%d:%d-%d:%d", &h1, &m1, &h2, &m2) < 4 ||
            h1 < 0 || h1 > 23 || m1 < 0 || m1 > 59 || m2 < 0 || m2 > 59 ||
            h2 < 0 || h2 > 24 || (h2 == 24 && m2 != 0)) {
            debug(28, 0) ("aclParseTimeSpec: ERROR: Bad time range '%s'\n", t);
            self_destruct();
        }
        acl_time_data *q = aclAlloc<acl_time_data>(MEM_ACL_TIME_DATA, "acl_time_data");
        // Times are kept as minutes since midnight: "09:00-17:30" becomes 540 and 1050.
        q->start = h1 * 60 + m1;
        q->stop = h2 * 60 + m2;
        // A range with no day letters before it applies on all seven days. The gathered days are
        // then cleared, so a second range on the line does not inherit them.
        q->weekbits = weekbits ? weekbits : 0x7f;
        weekbits = 0;
        *Tail = q;
        Tail = &q->next;
        // A range cannot run past midnight. 22:00 to 06:00 has to be written as 22:00-24:00 and
        // 00:00-06:00.
        if (q->start > q->stop) {
            debug(28, 0) ("aclParseTimeSpec: ERROR: Reversed time range in%s line %d: %s\n",
                cfg_filename, config_lineno, configMaskSecrets(config_input_line));
            self_destruct();
        }
    }
    // Day letters left over without a range after them mean those days in full, from minute 0 to
    // minute 1440.
    if (weekbits) {
        acl_time_data *q = aclAlloc<acl_time_data>(MEM_ACL_TIME_DATA, "acl_time_data");
        q->start = 0;
        q->stop = 24 * 60;
        q->weekbits = weekbits;
        *Tail = q;
    }
}

// Reads single ports and ranges into inclusive pairs: "80" becomes 80 to 80 and "1024-2048"
// becomes 1024 to 2048. These records come from xcalloc, not from a pool, and so are released with
// xfree.
void
aclParsePortRange(void *curlist)
{
    intrange **Tail = static_cast<intrange **>(curlist);
    while (*Tail)
        Tail = &(*Tail)->next;
    char *t;
    while ((t = strtokFile())) {
        // The dash is overwritten in the token, which leaves two separate strings for the number
        // reader.
        char *dash = strchr(t, '-');
        if (dash)
            *dash = '\0';
        int lo = xatos(t);
        int hi = dash ? xatos(dash + 1) : lo;
        if (hi < lo) {
            debug(28, 0) ("aclParsePortRange: Invalid port value\n");
            self_destruct();
        }
        intrange *q = static_cast<intrange *>(xcalloc(1, sizeof(intrange)));
        q->i = lo;
        q->j = hi;
        *Tail = q;
        Tail = &q->next;
    }
}

// Returns the address of the null link that ends the list, or of the head itself when the list is
// empty, so appending needs no case for the first element.
intlist **
intlistTail(intlist **head)
{
    while (*head)
        head = &(*head)->next;
    return head;
}

// Takes the caller's tail by address and moves it to the new element's link, which keeps repeated
// appends from walking the list again.
void
intlistAppend(intlist ***tail, int value)
{
    intlist *q = aclAlloc<intlist>(MEM_INTLIST, "intlist");
    q->i = value;
    **tail = q;
    *tail = &q->next;
}

/* A whole decimal number or a configuration error. */
int
aclWholeNumber(const char *t)
{
    // One leading sign is accepted, but a sign alone is not: the check below finds nothing after
    // it. Each remaining character must be a digit, so "10k" stops the configuration instead of
    // being read as 10.
    const char *p = t;
    if (*p == '-' || *p == '+')
        p++;
    if (*p == '\0')
        self_destruct();
    for (; *p; p++)
        if (!isdigit(static_cast<unsigned char>(*p)))
            self_destruct();
    return xatoi(t);
}

void
aclParseIntlist(void *curlist)
{
    intlist **Tail = intlistTail(static_cast<intlist **>(curlist));
    char *t;
    while ((t = strtokFile()))
        intlistAppend(&Tail, aclWholeNumber(t));
}

void
aclParseProtoList(void *curlist)
{
    intlist **Tail = intlistTail(static_cast<intlist **>(curlist));
    char *t;
    while ((t = strtokFile()))
        intlistAppend(&Tail, urlParseProtocol(t));
}

void
aclParseMethodList(void *curlist)
{
    intlist **Tail = intlistTail(static_cast<intlist **>(curlist));
    char *t;
    while ((t = strtokFile())) {
        int m = urlParseMethod(t);
        // A method the URL code does not know is a configuration error. Were it stored as
        // METHOD_NONE, the ACL would test for something other than what the line says.
        if (m == METHOD_NONE)
            self_destruct();
        intlistAppend(&Tail, m);
    }
}

void
aclParseWordList(void *curlist)
{
    wordlist **list = static_cast<wordlist **>(curlist);
    char *t;
    while ((t = strtokFile()))
        wordlistAdd(list, t);
}

// The record is created once and its flags add up, so the words may be spread over several lines
// of the same ACL.
void
aclParseType(void *current)
{
    acl_request_type **p = static_cast<acl_request_type **>(current);
    if (*p == nullptr)
        *p = aclAlloc<acl_request_type>(MEM_ACL_REQUEST_TYPE, "acl_request_type");
    char *t;
    while ((t = strtokFile())) {
        if (strcmp(t, "accelerated") == 0 || strcmp(t, "accel") == 0)
            (*p)->flags |= ACL_REQ_ACCELERATED;
        else if (strcmp(t, "transparent") == 0)
            (*p)->flags |= ACL_REQ_TRANSPARENT;
        else if (strcmp(t, "internal") == 0 || strcmp(t, "auth") == 0)
            (*p)->flags |= ACL_REQ_INTERNAL;
        else {
            debug(28, 0) ("unknown acl type argument '%s'\n", t);
            self_destruct();
        }
    }
}

int
aclStrCompare(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// Fills the name tree of a user ACL. Only the first word of a line is examined as a switch, "-i"
// or "REQUIRED", and each later word is taken as a name. The record exists even when the line has
// no words, so its data pointer is set by then.
void
aclParseUserList(void *current)
{
    acl_user_data **datap = static_cast<acl_user_data **>(current);
    if (*datap == nullptr)
        *datap = aclAlloc<acl_user_data>(MEM_ACL_USER_DATA, "acl_user_data");
    acl_user_data *data = *datap;
    char *t = strtokFile();
    if (t == nullptr) {
        debug(28, 2) ("aclParseUserList: No data defined\n");
        return;
    }
    if (strcmp(t, "-i") == 0) {
        debug(28, 5) ("aclParseUserList: Going case-insensitive\n");
        /*
         * Lookups fold the name they look for, so names kept from earlier
         * lines in their own case could never match: fold them too.
         */
        if (!(data->flags & ACL_USER_CASE_INSENSITIVE) && data->names) {
            wordlist *names = nullptr;
            splay_walk(
                data->names,
                [](void *node, void *state) { wordlistAdd(static_cast<wordlist **>(state), static_cast<const char *>(node)); },
                &names);
            // Folding changes the sort order, so the keys cannot be altered inside the tree. The
            // names are gathered in a list, the tree is dropped, and it is built again from the
            // folded names.
            splay_destroy(data->names, xfree);
            data->names = nullptr;
            for (wordlist *w = names; w; w = w->next) {
                Tolower(w->key);
                data->names = splay_splay(w->key, data->names, aclStrCompare);
                // Names that differed in case alone are now equal, so "Bob" and "bob" end up as
                // one entry.
                if (data->names && splayLastResult == 0)
                    continue;
                data->names = splay_insert(xstrdup(w->key), data->names, aclStrCompare);
            }
            wordlistDestroy(&names);
        }
        // The flag belongs to the whole ACL, not to the line: aclMatchUser folds the name it looks
        // up for every entry once this is set.
        data->flags |= ACL_USER_CASE_INSENSITIVE;
        t = strtokFile();
    } else if (strcmp(t, "REQUIRED") == 0) {
        data->flags |= ACL_USER_REQUIRED;
        t = strtokFile();
    }
    for (; t; t = strtokFile()) {
        if (data->flags & ACL_USER_CASE_INSENSITIVE)
            Tolower(t);
        // The token is looked up first and copied only when it is new, so a duplicate allocates
        // nothing.
        data->names = splay_splay(t, data->names, aclStrCompare);
        if (data->names && splayLastResult == 0)
            continue;
        data->names = splay_insert(xstrdup(t), data->names, aclStrCompare);
    }
}

// Adds one header name with its patterns. The record is linked only after at least one pattern has
// compiled, so no entry in the list has an empty pattern list.
void
aclParseHeader(void *curlist)
{
    acl_hdr_data **Tail = static_cast<acl_hdr_data **>(curlist);
    while (*Tail)
        Tail = &(*Tail)->next;
    char *t = strtokFile();
    if (t == nullptr) {
        aclLogLine();
        debug(28, 0) ("aclParseHeader: No data defined '%s'\n", "");
        return;
    }
    relist *patterns = nullptr;
    // The name is copied before the next strtokFile call, since the token belongs to the
    // tokenizer.
    char *name = xstrdup(t);
    aclParseRegexTokens(&patterns, strtokFile());
    if (patterns == nullptr) {
        aclLogLine();
        debug(28, 0) ("aclParseHeader: No pattern defined '%s'\n", name);
        xfree(name);
        return;
    }
    acl_hdr_data *q = static_cast<acl_hdr_data *>(xcalloc(1, sizeof(acl_hdr_data)));
    q->hdr_name = name;
    // An id of -1 marks a header that has no number of its own. aclMatchHeader then looks it up by
    // name, which is why the name is kept as well.
    q->hdr_id = httpHeaderIdByNameDef(name, static_cast<int>(strlen(name)));
    q->reglist = patterns;
    *Tail = q;
}

CBDATA_TYPE(acl_user_ip_data);

// Holds one limit per ACL, so a second line for the same ACL is reported and leaves the first
// value standing. An optional "-s" before the number selects the strict handling in
// aclMatchUserMaxIP.
void
aclParseUserMaxIP(void *current)
{
    acl_user_ip_data **p = static_cast<acl_user_ip_data **>(current);
    if (*p) {
        debug(28, 1) ("Attempting to alter already set User max IP acl\n");
        return;
    }
    CBDATA_INIT_TYPE(acl_user_ip_data);
    char *t = strtokFile();
    int flags = 0;
    if (t && strcmp(t, "-s") == 0) {
        flags = ACL_USER_IP_STRICT;
        t = strtokFile();
    }
    if (t == nullptr)
        self_destruct();
    int max = aclWholeNumber(t);
    *p = cbdataAlloc(acl_user_ip_data);
    (*p)->flags = flags;
    (*p)->max = static_cast<size_t>(static_cast<unsigned>(max));
    /* further words are ignored */
    while (strtokFile())
        ;
}

// The first word of each line names the certificate attribute and the rest are its values. An ACL
// is about one attribute: a further line may add values but must repeat the same word, in any
// case.
void
aclParseCertList(void *current)
{
    acl_cert_data **datap = static_cast<acl_cert_data **>(current);
    char *t = strtokFile();
    if (t == nullptr)
        self_destruct();
    if (*datap == nullptr) {
        *datap = aclAlloc<acl_cert_data>(MEM_ACL_CERT_DATA, "acl_cert_data");
        (*datap)->attribute = xstrdup(t);
    } else if (strcasecmp((*datap)->attribute, t) != 0) {
        self_destruct();
    }
    acl_cert_data *data = *datap;
    while ((t = strtokFile())) {
        data->values = splay_splay(t, data->values, aclStrCompare);
        if (data->values && splayLastResult == 0)
            continue;
        data->values = splay_insert(xstrdup(t), data->values, aclStrCompare);
    }
}

/* External ACLs need the helper definitions of "external_acl_type", which
 * refuses every line so far: no external ACL can name one. */
void
aclParseExternal(void *)
{
    debug(28, 0) ("aclParseExternal: external ACL helpers are not supported yet\n");
    self_destruct();
}

// The schemes are counted while the ACL line is being read, so the authentication settings have to
// come before any proxy_auth line in the configuration.
void
aclParseProxyAuthCheck(const acl *A)
{
    if (authenticateSchemeCount() == 0) {
        debug(28, 0) ("Invalid Proxy Auth ACL '%s' because no authentication schemes were compiled.\n", A->cfgline);
        self_destruct();
    }
    if (authenticateActiveSchemeCount() == 0) {
        debug(28, 0) ("Invalid Proxy Auth ACL '%s' because no authentication schemes are fully configured.\n", A->cfgline);
        self_destruct();
    }
}

// Picks the reader for the ACL's type and hands it the address of the data field, which the reader
// casts to its own list, tree or record type. A type added here needs matching cases in
// aclDestroyValues, aclDumpGeneric and aclMatchAcl, because the pointer itself does not tell what
// it points to.
void
aclParseValues(acl *A)
{
    switch (A->type) {
    case ACL_SRC:
    case ACL_DST:
    case ACL_MYIP:
        aclParseIpList(&A->data);
        break;
    case ACL_SRCDOMAIN:
    case ACL_DSTDOMAIN:
        aclParseDomainList(&A->data);
        break;
    case ACL_TIME:
        aclParseTimeSpec(&A->data);
        break;
    case ACL_SRCDOM_REGEX:
    case ACL_DSTDOM_REGEX:
    case ACL_URLPATH_REGEX:
    case ACL_URL_REGEX:
    case ACL_IDENT_REGEX:
    case ACL_BROWSER:
    case ACL_REFERER_REGEX:
    case ACL_REQ_MIME_TYPE:
    case ACL_REP_MIME_TYPE:
    case ACL_URLLOGIN:
    case ACL_EXT_USER_REGEX:
        aclParseRegexList(&A->data);
        break;
    case ACL_PROXY_AUTH_REGEX:
        aclParseProxyAuthCheck(A);
        aclParseRegexList(&A->data);
        break;
    case ACL_PORT:
    case ACL_MYPORT:
        aclParsePortRange(&A->data);
        break;
    case ACL_IDENT:
    case ACL_EXT_USER:
        aclParseUserList(&A->data);
        break;
    case ACL_PROXY_AUTH:
        aclParseProxyAuthCheck(A);
        aclParseUserList(&A->data);
        break;
    case ACL_REQUEST_TYPE:
        aclParseType(&A->data);
        break;
    case ACL_PROTO:
        aclParseProtoList(&A->data);
        break;
    case ACL_METHOD:
        aclParseMethodList(&A->data);
        break;
    case ACL_SRC_AS:
    case ACL_DST_AS:
    case ACL_MAXCONN:
        aclParseIntlist(&A->data);
        break;
    case ACL_SNMP_COMMUNITY:
    case ACL_URLGROUP:
        aclParseWordList(&A->data);
        break;
    case ACL_REP_HEADER:
    case ACL_REQ_HEADER:
        aclParseHeader(&A->data);
        break;
    case ACL_MAX_USER_IP:
        aclParseUserMaxIP(&A->data);
        break;
    case ACL_EXTERNAL:
        aclParseExternal(&A->data);
        break;
    case ACL_USER_CERT:
    case ACL_CA_CERT:
        aclParseCertList(&A->data);
        break;
    default:
        break;
    }
}

void
aclFreeString(void *p)
{
    xfree(p);
}

void
aclFreeIpData(void *p)
{
    memFree(p, MEM_ACL_IP_DATA);
}

// Releases the values with the counterpart of what allocated them: pool records with memFree,
// ports and header records with xfree, and the user limit with cbdataFree. The casts must follow
// the same grouping of types as aclParseValues. Lists read each next link before the element goes.
void
aclDestroyValues(acl *a)
{
    switch (a->type) {
    case ACL_SRC:
    case ACL_DST:
    case ACL_MYIP:
        splay_destroy(static_cast<splay_node *>(a->data), aclFreeIpData);
        break;
    case ACL_SRCDOMAIN:
    case ACL_DSTDOMAIN:
        splay_destroy(static_cast<splay_node *>(a->data), aclFreeString);
        break;
    case ACL_TIME:
        for (acl_time_data *t = static_cast<acl_time_data *>(a->data); t;) {
            acl_time_data *next = t->next;
            memFree(t, MEM_ACL_TIME_DATA);
            t = next;
        }
        break;
    case ACL_SRCDOM_REGEX:
    case ACL_DSTDOM_REGEX:
    case ACL_URLPATH_REGEX:
    case ACL_URL_REGEX:
    case ACL_IDENT_REGEX:
    case ACL_BROWSER:
    case ACL_REFERER_REGEX:
    case ACL_REQ_MIME_TYPE:
    case ACL_REP_MIME_TYPE:
    case ACL_URLLOGIN:
    case ACL_EXT_USER_REGEX:
    case ACL_PROXY_AUTH_REGEX:
        aclDestroyRegexList(static_cast<relist *>(a->data));
        break;
    case ACL_PORT:
    case ACL_MYPORT:
        for (intrange *r = static_cast<intrange *>(a->data); r;) {
            intrange *next = r->next;
            xfree(r);
            r = next;
        }
        break;
    case ACL_IDENT:
    case ACL_EXT_USER:
    case ACL_PROXY_AUTH:
        if (acl_user_data *d = static_cast<acl_user_data *>(a->data)) {
            splay_destroy(d->names, aclFreeString);
            memFree(d, MEM_ACL_USER_DATA);
        }
        break;
    case ACL_REQUEST_TYPE:
        if (a->data)
            memFree(a->data, MEM_ACL_REQUEST_TYPE);
        break;
    case ACL_PROTO:
    case ACL_METHOD:
    case ACL_SRC_AS:
    case ACL_DST_AS:
    case ACL_MAXCONN:
        for (intlist *l = static_cast<intlist *>(a->data); l;) {
            intlist *next = l->next;
            memFree(l, MEM_INTLIST);
            l = next;
        }
        break;
    case ACL_SNMP_COMMUNITY:
    case ACL_URLGROUP: {
        wordlist *w = static_cast<wordlist *>(a->data);
        // wordlistDestroy gets the address of a local pointer. The field in the ACL is cleared at
        // the end of the function, as for the other types.
        wordlistDestroy(&w);
        break;
    }
    case ACL_REP_HEADER:
    case ACL_REQ_HEADER:
        for (acl_hdr_data *h = static_cast<acl_hdr_data *>(a->data); h;) {
            acl_hdr_data *next = h->next;
            aclDestroyRegexList(h->reglist);
            xfree(h->hdr_name);
            xfree(h);
            h = next;
        }
        break;
    case ACL_MAX_USER_IP: {
        acl_user_ip_data *d = static_cast<acl_user_ip_data *>(a->data);
        if (d)
            cbdataFree(d);
        break;
    }
    case ACL_USER_CERT:
    case ACL_CA_CERT:
        if (acl_cert_data *d = static_cast<acl_cert_data *>(a->data)) {
            splay_destroy(d->values, aclFreeString);
            xfree(d->attribute);
            memFree(d, MEM_ACL_CERT_DATA);
        }
        break;
    case ACL_EXTERNAL:
        /* nothing can be parsed into it yet */
        break;
    default:
        debug(28, 1) ("aclDestroyAcls: no case for ACL type %d\n", a->type);
        break;
    }
    // With the pointer cleared, the ACL reads as empty, and a second call would find nothing to
    // release.
    a->data = nullptr;
}

/* Dumping walks the trees in order into a word list. */
void
aclDumpIpWalk(void *node, void *state)
{
    // The longest text is three dotted quads of 15 characters with two separators, 47 characters
    // in all, so 64 bytes hold it.
    char buf[64];
    wordlistAdd(static_cast<wordlist **>(state), aclIpDataToStr(static_cast<acl_ip_data *>(node), buf, sizeof(buf)));
}

void
aclDumpStringWalk(void *node, void *state)
{
    wordlistAdd(static_cast<wordlist **>(state), static_cast<const char *>(node));
}

void
aclDumpRegexList(const relist *r, wordlist **W)
{
    /* Every dumped line starts case-sensitive again, so a folding pattern
     * carries its "-i" on its own line. */
    for (; r; r = r->next)
        if (r->flags & REG_ICASE)
            wordlistAdd(W, (std::string("-i ") + r->pattern).c_str());
        else
            wordlistAdd(W, r->pattern);
}

} // namespace

// Type words are compared with case, unlike ACL names. An unknown word gives ACL_UNKNOWN, and the
// caller decides how to fail.
int
aclStrToType(const char *s)
{
    for (const acl_type_word &w : acl_type_words)
        if (strcmp(s, w.word) == 0)
            return w.type;
    return ACL_UNKNOWN;
}

// The first table entry of a type wins, so an ACL written with "domain" is dumped as "dstdomain".
// Both words give the same type when read back.
const char *
aclTypeToStr(int type)
{
    for (const acl_type_word &w : acl_type_words)
        if (w.type == type)
            return w.word;
    return "ERROR";
}

// ACL names ignore case, so "Office" and "office" are the same ACL wherever a definition or an
// access line names it.
static acl *
aclFindIn(acl *head, const char *name)
{
    for (acl *a = head; a; a = a->next)
        if (strcasecmp(a->name, name) == 0)
            return a;
    return nullptr;
}

/* The list being read, so that later lines of a read see the ACLs of
 * earlier ones even before the read is over. */
static acl **aclReadingList = nullptr;

// Looks in the list being read first and in the configured one after it, so a name defined in both
// gives the newer definition. A null name or an unknown one gives null.
acl *
aclFindByName(const char *name)
{
    if (name == nullptr)
        return nullptr;
    if (aclReadingList)
        if (acl *a = aclFindIn(*aclReadingList, name))
            return a;
    return aclFindIn(Config.acl, name);
}

int
aclIsProxyAuth(const char *name)
{
    const acl *a = aclFindByName(name);
    if (a == nullptr)
        return 0;
    return a->type == ACL_PROXY_AUTH || a->type == ACL_PROXY_AUTH_REGEX;
}

// Handles the rest of an "acl" line whose first word the caller has already taken with strtok, so
// no other strtok sequence may run in between. A known name gets more values and a new one gets a
// record. A missing word, a long name or a conflicting type ends the run.
void
aclParseAclLine(acl **head)
{
    char *t = strtok(nullptr, w_space);
    if (t == nullptr) {
        debug(28, 0) ("aclParseAclLine: missing ACL name.\n");
        self_destruct();
    }
    // Too long a name is refused instead of being cut, since two long names could become the same
    // after cutting. The limit leaves room for the final null byte.
    if (strlen(t) >= ACL_NAME_SZ) {
        debug(28, 0) ("aclParseAclLine: ACL name '%s' too long. Max %d characters allowed\n", t, ACL_NAME_SZ - 1);
        self_destruct();
    }
    char aclname[ACL_NAME_SZ];
    xstrncpy(aclname, t, ACL_NAME_SZ);
    t = strtok(nullptr, w_space);
    if (t == nullptr) {
        debug(28, 0) ("aclParseAclLine: missing ACL type.\n");
        self_destruct();
    }
    int acltype = aclStrToType(t);
    if (acltype == ACL_UNKNOWN) {
        debug(28, 0) ("aclParseAclLine: Invalid ACL type '%s'\n", t);
        self_destruct();
    }
    // The search covers only the list being built. A same-named ACL in the current configuration
    // is left alone and gains no values from this line.
    acl *A = aclFindIn(*head, aclname);
    bool new_acl = false;
    if (A == nullptr) {
        A = aclAlloc<acl>(MEM_ACL, "acl");
        xstrncpy(A->name, aclname, ACL_NAME_SZ);
        A->type = acltype;
        // The text of the first line alone is kept. Later lines that add values do not change it.
        A->cfgline = xstrdup(config_input_line);
        new_acl = true;
    } else if (A->type != acltype) {
        // The existing values have the layout of their own type, so values of another type cannot
        // be added to them.
        debug(28, 0) ("aclParseAclLine: ACL '%s' already exists with different type.\n", A->name);
        self_destruct();
    }
    AclMatchedName = A->name;
    if (new_acl) {
        /* Appended before its values are read, so a fatal value leaves no
         * record behind that nothing owns. */
        listAppendTail(head, A);
    }
    aclParseValues(A);
    AclMatchedName = nullptr;
    // Only a new ACL can bring this warning. It tells of a definition whose reader stored nothing,
    // for example because each of its patterns was refused.
    if (new_acl && A->data == nullptr)
        debug(28, 0) ("aclParseAclLine: WARNING: empty ACL: %s\n", configMaskSecrets(A->cfgline));
}

// Frees the ACLs with their values. Access lists hold plain pointers to these records, so none of
// them may be followed afterwards.
void
aclDestroyAcls(acl **head)
{
    acl *next;
    for (acl *a = *head; a; a = next) {
        next = a->next;
        debug(28, 3) ("aclDestroyAcls: '%s'\n", a->cfgline);
        /* the name of the last match is read after checks that match nothing */
        if (AclMatchedName == a->name)
            AclMatchedName = nullptr;
        aclDestroyValues(a);
        safe_free(a->cfgline);
        memFree(a, MEM_ACL);
    }
    *head = nullptr;
}

// Turns the values of an ACL into words, each of which is the tail of one "acl" line that reads
// back to the same values. The caller owns the list and releases it with wordlistDestroy. Order
// may differ from the input, since trees are walked in sorted order and matching moves list
// entries forward.
wordlist *
aclDumpGeneric(const acl *a)
{
    wordlist *W = nullptr;
    char buf[64];
    switch (a->type) {
    case ACL_SRC:
    case ACL_DST:
    case ACL_MYIP:
        splay_walk(static_cast<splay_node *>(a->data), aclDumpIpWalk, &W);
        break;
    case ACL_SRCDOMAIN:
    case ACL_DSTDOMAIN:
        splay_walk(static_cast<splay_node *>(a->data), aclDumpStringWalk, &W);
        break;
    case ACL_TIME:
        for (const acl_time_data *t = static_cast<const acl_time_data *>(a->data); t; t = t->next) {
            // Each day has a fixed place, with a dash where it is not set, and the reader skips
            // dashes. Monday to Friday from 540 to 1050 prints as "-MTWHF- 09:00-17:30".
            snprintf(buf, sizeof(buf), "%c%c%c%c%c%c%c %02d:%02d-%02d:%02d",
                t->weekbits & 0x01 ? 'S' : '-', t->weekbits & 0x02 ? 'M' : '-',
                t->weekbits & 0x04 ? 'T' : '-', t->weekbits & 0x08 ? 'W' : '-',
                t->weekbits & 0x10 ? 'H' : '-', t->weekbits & 0x20 ? 'F' : '-',
                t->weekbits & 0x40 ? 'A' : '-',
                t->start / 60, t->start % 60, t->stop / 60, t->stop % 60);
            wordlistAdd(&W, buf);
        }
        break;
    case ACL_SRCDOM_REGEX:
    case ACL_DSTDOM_REGEX:
    case ACL_URLPATH_REGEX:
    case ACL_URL_REGEX:
    case ACL_IDENT_REGEX:
    case ACL_BROWSER:
    case ACL_REFERER_REGEX:
    case ACL_REQ_MIME_TYPE:
    case ACL_REP_MIME_TYPE:
    case ACL_URLLOGIN:
    case ACL_EXT_USER_REGEX:
    case ACL_PROXY_AUTH_REGEX:
        aclDumpRegexList(static_cast<const relist *>(a->data), &W);
        break;
    case ACL_PORT:
    case ACL_MYPORT:
        for (const intrange *r = static_cast<const intrange *>(a->data); r; r = r->next) {
            if (r->i == r->j)
                snprintf(buf, sizeof(buf), "%d", r->i);
            else
                snprintf(buf, sizeof(buf), "%d-%d", r->i, r->j);
            wordlistAdd(&W, buf);
        }
        break;
    case ACL_IDENT:
    case ACL_EXT_USER:
    case ACL_PROXY_AUTH:
        if (const acl_user_data *d = static_cast<const acl_user_data *>(a->data)) {
            // "-i" and "REQUIRED" are separate words and so land on separate lines, as the reader
            // takes just one switch per line. The names are left out under REQUIRED because
            // aclMatchUser does not look at them then.
            if (d->flags & ACL_USER_CASE_INSENSITIVE)
                wordlistAdd(&W, "-i");
            if (d->flags & ACL_USER_REQUIRED)
                wordlistAdd(&W, "REQUIRED");
            else
                splay_walk(d->names, aclDumpStringWalk, &W);
        }
        break;
    case ACL_REQUEST_TYPE:
        if (const acl_request_type *r = static_cast<const acl_request_type *>(a->data)) {
            if (r->flags & ACL_REQ_ACCELERATED)
                wordlistAdd(&W, "accelerated");
            if (r->flags & ACL_REQ_INTERNAL)
                wordlistAdd(&W, "internal");
            if (r->flags & ACL_REQ_TRANSPARENT)
                wordlistAdd(&W, "transparent");
        }
        break;
    case ACL_PROTO:
        for (const intlist *l = static_cast<const intlist *>(a->data); l; l = l->next)
            wordlistAdd(&W, l->i >= 0 && l->i <= PROTO_TOTAL ? ProtocolStr[l->i] : "NONE");
        break;
    case ACL_METHOD:
        for (const intlist *l = static_cast<const intlist *>(a->data); l; l = l->next)
            wordlistAdd(&W, l->i >= 0 && l->i < METHOD_ENUM_END ? RequestMethodStr[l->i] : "NONE");
        break;
    case ACL_SRC_AS:
    case ACL_DST_AS:
    case ACL_MAXCONN:
        for (const intlist *l = static_cast<const intlist *>(a->data); l; l = l->next) {
            snprintf(buf, sizeof(buf), "%d", l->i);
            wordlistAdd(&W, buf);
        }
        break;
    case ACL_SNMP_COMMUNITY:
    case ACL_URLGROUP:
        // The ACL keeps its own list, and the caller gets a duplicate that it can destroy like any
        // other result.
        W = wordlistDup(static_cast<const wordlist *>(a->data));
        break;
    case ACL_REP_HEADER:
    case ACL_REQ_HEADER:
        for (const acl_hdr_data *h = static_cast<const acl_hdr_data *>(a->data); h; h = h->next) {
            // One word holds a header name with all its patterns, because the reader takes the
            // first word of each line as the name.
            std::string word = h->hdr_name;
            /* the switches go where the folding changes, as the line read them */
            bool folding = false;
            for (const relist *r = h->reglist; r; r = r->next) {
                const bool icase = (r->flags & REG_ICASE) != 0;
                if (icase != folding)
                    word += icase ? " -i" : " +i";
                folding = icase;
                word += std::string(" ") + r->pattern;
            }
            wordlistAdd(&W, word.c_str());
        }
        break;
    case ACL_MAX_USER_IP:
        if (const acl_user_ip_data *d = static_cast<const acl_user_ip_data *>(a->data)) {
            /* One word: a line holding "-s" alone would not read back. */
            snprintf(buf, sizeof(buf), "%s%lu", d->flags & ACL_USER_IP_STRICT ? "-s " : "",
                static_cast<unsigned long>(d->max));
            wordlistAdd(&W, buf);
        }
        break;
    case ACL_USER_CERT:
    case ACL_CA_CERT:
        if (const acl_cert_data *d = static_cast<const acl_cert_data *>(a->data)) {
            /* Every line of the dump names the attribute first, since the
             * first word of each line is read as the attribute. */
            wordlist *values = nullptr;
            splay_walk(d->values, aclDumpStringWalk, &values);
            if (values == nullptr)
                wordlistAdd(&W, d->attribute);
            for (const wordlist *v = values; v; v = v->next)
                wordlistAdd(&W, (std::string(d->attribute) + " " + v->key).c_str());
            wordlistDestroy(&values);
        }
        break;
    default:
        debug(28, 1) ("aclDumpGeneric: no case for ACL type %d\n", a->type);
        break;
    }
    return W;
}

// Reads the ACL names left on the line into a list, all of which must hold for a match. Each name
// must already be defined, as the entries point to the ACL records themselves and not to names
// resolved later.
void
aclParseAclList(acl_list **head)
{
    acl_list **Tail = head;
    while (*Tail)
        Tail = &(*Tail)->next;
    char *t;
    while ((t = strtok(nullptr, w_space))) {
        int op = 1;
        // An exclamation mark turns the test round. op holds the result that aclMatchAcl must
        // return: 1 for a plain name and 0 for one with the mark.
        if (*t == '!') {
            op = 0;
            t++;
        }
        acl *a = aclFindByName(t);
        if (a == nullptr) {
            debug(28, 0) ("ACL name '%s' not defined!\n", t);
            self_destruct();
        }
        acl_list *L = aclAlloc<acl_list>(MEM_ACL_LIST, "acl_list");
        L->op = op;
        L->acl = a;
        *Tail = L;
        Tail = &L->next;
    }
}

// Frees the list entries alone. The ACLs they point to belong to the ACL list and may be used by
// other lines.
void
aclDestroyAclList(acl_list **head)
{
    listDestroy(head, [](acl_list *l) {
        memFree(l, MEM_ACL_LIST);
    });
}

/*
 * A line whose first word is not "allow" or "deny", or that names no ACL,
 * is refused rather than dropped: a dropped "deny" line would leave the
 * list open to everything it was written to stop.
 */
void
aclParseAccessLine(acl_access **head)
{
    char *t = strtok(nullptr, w_space);
    if (t == nullptr) {
        aclLogLine();
        debug(28, 0) ("aclParseAccessLine: missing 'allow' or 'deny'.\n");
        self_destruct();
    }
    int allow;
    /* The dump writes "Allow" and "Deny": its lines read back. */
    if (strcasecmp(t, "allow") == 0)
        allow = 1;
    else if (strcasecmp(t, "deny") == 0)
        allow = 0;
    else {
        aclLogLine();
        debug(28, 0) ("aclParseAccessLine: expecting 'allow' or 'deny', got '%s'.\n", t);
        self_destruct();
    }
    acl_list *list = nullptr;
    // The names are read before the record is allocated, so the record is made only for a complete
    // line.
    aclParseAclList(&list);
    if (list == nullptr) {
        aclLogLine();
        debug(28, 0) ("aclParseAccessLine: Access line contains no ACL's, skipping\n");
        self_destruct();
    }
    // The record is callback data, not a pool item, because a check waiting for a lookup locks its
    // line and later asks cbdataValid whether the line still stands.
    acl_access *A = cbdataAlloc(acl_access);
    A->allow = allow;
    A->aclList = list;
    A->cfgline = xstrdup(config_input_line);
    listAppendTail(head, A);
}

// A waiting check may still hold a lock on a line, but the line's ACL list and text go at once.
// That is why aclCheck tests cbdataValid before it reads any field of the line.
void
aclDestroyAccessList(acl_access **list)
{
    listDestroy(list, [](acl_access *l) {
        debug(28, 3) ("aclDestroyAccessList: '%s'\n", l->cfgline);
        aclDestroyAclList(&l->aclList);
        safe_free(l->cfgline);
        cbdataFree(l);
    });
}

// Links an error page to ACL names. The names are kept as text and not resolved, so the ACLs need
// not exist yet. An incomplete line is logged and dropped, and reading goes on.
void
aclParseDenyInfoLine(acl_deny_info_list **head)
{
    char *t = strtok(nullptr, w_space);
    if (t == nullptr) {
        aclLogLine();
        debug(28, 0) ("aclParseDenyInfoLine: missing 'error page' parameter.\n");
        return;
    }
    acl_name_list *names = nullptr;
    acl_name_list **LTail = &names;
    char *page = t;
    while ((t = strtok(nullptr, w_space))) {
        acl_name_list *L = aclAlloc<acl_name_list>(MEM_ACL_NAME_LIST, "acl_name_list");
        xstrncpy(L->name, t, ACL_NAME_SZ);
        *LTail = L;
        LTail = &L->next;
    }
    if (names == nullptr) {
        aclLogLine();
        debug(28, 0) ("aclParseDenyInfoLine: deny_info line contains no ACL's, skipping\n");
        return;
    }
    acl_deny_info_list *A = aclAlloc<acl_deny_info_list>(MEM_ACL_DENY_INFO_LIST, "acl_deny_info_list");
    A->err_page_id = errorReservePageId(page);
    A->err_page_name = xstrdup(page);
    A->acl_list = names;
    listAppendTail(head, A);
}

void
aclDestroyDenyInfoList(acl_deny_info_list **head)
{
    listDestroy(head, [](acl_deny_info_list *a) {
        listDestroy(&a->acl_list, [](acl_name_list *l) { memFree(l, MEM_ACL_NAME_LIST); });
        safe_free(a->err_page_name);
        memFree(a, MEM_ACL_DENY_INFO_LIST);
    });
}

// Returns the page of the first entry, in configuration order, that lists the given ACL name, or
// ERR_NONE when there is none or the name is null. An entry whose page text holds a colon is taken
// as a redirect target and passed over when the caller cannot redirect.
int
aclGetDenyInfoPage(acl_deny_info_list **head, const char *name, int redirect_allowed)
{
    if (name == nullptr)
        return ERR_NONE;
    for (const acl_deny_info_list *A = *head; A; A = A->next) {
        if (!redirect_allowed && strchr(A->err_page_name, ':'))
            continue;
        for (const acl_name_list *L = A->acl_list; L; L = L->next)
            if (strcmp(name, L->name) == 0)
                return A->err_page_id;
    }
    return ERR_NONE;
}

// Tells whether some access line names a method ACL that includes PURGE. It does not matter
// whether the line allows or denies, or whether the ACL is negated: the mention is enough.
int
aclPurgeMethodInUse(acl_access *a)
{
    for (; a; a = a->next)
        for (const acl_list *b = a->aclList; b; b = b->next) {
            if (b->acl->type != ACL_METHOD)
                continue;
            if (intlistFind(static_cast<const intlist *>(b->acl->data), METHOD_PURGE))
                return 1;
        }
    return 0;
}

int
aclIpNetworkCompare(const void *a, const void *b)
{
    const acl_ip_data *n1 = static_cast<const acl_ip_data *>(a);
    const acl_ip_data *n2 = static_cast<const acl_ip_data *>(b);
    int ret = aclIpNetworkCompare2(n2, n1);
    if (ret != 0)
        ret = aclIpNetworkCompare2(n1, n2);
    return ret;
}

// Search order for a plain address against stored entries. The address is wrapped in a zeroed
// record because the comparison takes two entries, of which it reads just the first address of
// this one.
int
aclIpAddrNetworkCompare(const void *addr, const void *b)
{
    const struct in_addr *h = static_cast<const struct in_addr *>(addr);
    const acl_ip_data *q = static_cast<const acl_ip_data *>(b);
    acl_ip_data p;
    memset(&p, 0, sizeof(p));
    p.addr1 = *h;
    return aclIpNetworkCompare2(&p, q);
}

// The domain counterpart of aclIpNetworkCompare: 0 when either name covers the other, otherwise
// the order of a relative to b. It serves insertion, while lookups use aclHostDomainCompare, which
// tests one direction.
int
aclDomainCompare(const void *a, const void *b)
{
    const char *d1 = static_cast<const char *>(a);
    const char *d2 = static_cast<const char *>(b);
    int ret = matchDomainName(d2, d1);
    if (ret != 0)
        ret = matchDomainName(d1, d2);
    return ret;
}

int
aclHostDomainCompare(const void *host, const void *b)
{
    return matchDomainName(static_cast<const char *>(host), static_cast<const char *>(b));
}

const char *
aclIpDataToStr(const acl_ip_data *ip, char *buf, size_t len)
{
    char a1[16], a2[16], m[16];
    inet_ntop(AF_INET, &ip->addr1, a1, sizeof(a1));
    inet_ntop(AF_INET, &ip->addr2, a2, sizeof(a2));
    inet_ntop(AF_INET, &ip->mask, m, sizeof(m));
    snprintf(buf, len, "%s%s%s%s%s", a1,
        ip->addr2.s_addr ? "-" : "", ip->addr2.s_addr ? a2 : "",
        ip->mask.s_addr != INADDR_NONE ? "/" : "", ip->mask.s_addr != INADDR_NONE ? m : "");
    return buf;
}

/* The configuration values. */

void
parse_acl(acl **head)
{
    // Remembered from the first line on and not cleared here, so that access lines read after this
    // one can find the ACL through aclFindByName.
    aclReadingList = head;
    aclParseAclLine(head);
}

// Writes one line per value with the name and type repeated, which the reader merges into one ACL
// again. An ACL without values writes nothing.
void
dump_acl(StoreEntry *entry, const char *name, const acl *head)
{
    for (const acl *a = head; a; a = a->next) {
        debug(3, 3) ("dump_acl: %s %s\n", name, a->name);
        // A line with a blank followed by a quote is written back as it was typed, and its values
        // are not listed one by one.
        if (strstr(a->cfgline, " \"")) {
            storeAppendPrintf(entry, "%s\n", a->cfgline);
            continue;
        }
        wordlist *v = aclDumpGeneric(a);
        for (const wordlist *w = v; w; w = w->next) {
            debug(3, 3) ("dump_acl: %s %s %s\n", name, a->name, w->key);
            storeAppendPrintf(entry, "%s %s %s %s\n", name, a->name, aclTypeToStr(a->type), w->key);
        }
        wordlistDestroy(&v);
    }
}

void
free_acl(acl **head)
{
    // The remembered list goes first, as aclFindByName would otherwise walk freed records.
    if (aclReadingList == head)
        aclReadingList = nullptr;
    aclDestroyAcls(head);
}

void
dump_acl_list(StoreEntry *entry, const acl_list *head)
{
    for (const acl_list *l = head; l; l = l->next)
        storeAppendPrintf(entry, " %s%s", l->op ? "" : "!", l->acl->name);
}

void
parse_acl_access(acl_access **head)
{
    aclParseAccessLine(head);
}

void
dump_acl_access(StoreEntry *entry, const char *name, const acl_access *head)
{
    for (const acl_access *l = head; l; l = l->next) {
        storeAppendPrintf(entry, "%s %s", name, l->allow ? "Allow" : "Deny");
        dump_acl_list(entry, l->aclList);
        storeAppendPrintf(entry, "\n");
    }
}

void
free_acl_access(acl_access **head)
{
    aclDestroyAccessList(head);
}

/* Access checks */

/* Whether an address list is "all" (0.0.0.0 with mask 0.0.0.0) alone, the
 * usual "src all", which every address matches. */
static bool
aclIpListIsAll(const splay_node *n)
{
    // A node without children is the whole tree, so the test costs nothing compared with a search.
    // A tree with further entries is left to the normal search.
    if (n == nullptr || n->left || n->right)
        return false;
    const acl_ip_data *q = static_cast<const acl_ip_data *>(n->data);
    return q->addr1.s_addr == 0 && q->addr2.s_addr == 0 && q->mask.s_addr == 0;
}

// Tells whether a stored entry covers the address. It takes the address of the root because each
// search moves the entry it finds, or the nearest one, to the top.
static int
aclMatchIp(splay_node **dataptr, struct in_addr c)
{
    if (*dataptr == nullptr)
        return 0;
    /* every address matches it, and the search would say so */
    if (aclIpListIsAll(*dataptr)) {
        // Set as a real search would have left it, so code that reads the global after this call
        // sees a match on either path.
        splayLastResult = 0;
        return 1;
    }
    *dataptr = splay_splay(&c, *dataptr, aclIpAddrNetworkCompare);
    return splayLastResult == 0;
}

static int
aclMatchDomainList(splay_node **dataptr, const char *host)
{
    if (host == nullptr || *dataptr == nullptr)
        return 0;
    *dataptr = splay_splay(host, *dataptr, aclHostDomainCompare);
    return splayLastResult == 0;
}

/* A matching pattern moves right behind the first one. */
static int
aclMatchRegex(relist **head, const char *word)
{
    if (word == nullptr)
        return 0;
    relist *prev = nullptr;
    for (relist *r = *head; r; prev = r, r = r->next) {
        if (regexec(&r->regex, word, 0, nullptr, 0) != 0)
            continue;
        debug(28, 2) ("aclMatchRegex: match '%s' found in '%s'\n", r->pattern, word);
        // The first and second places need no move. With the list A, B, C, D and a match on D, the
        // result is A, D, B, C. As the head stays where it is, the ACL's data pointer does not
        // change, and aclCacheMatchAcl can use that pointer as its key.
        if (prev && prev != *head) {
            prev->next = r->next;
            r->next = (*head)->next;
            (*head)->next = r;
        }
        return 1;
    }
    return 0;
}

static int
aclMatchInteger(intlist **head, int i)
{
    intlist *prev = nullptr;
    for (intlist *l = *head; l; prev = l, l = l->next) {
        if (l->i != i)
            continue;
        // Reordered as in aclMatchRegex: values that match often drift towards the front, and the
        // head is left in place.
        if (prev && prev != *head) {
            prev->next = l->next;
            l->next = (*head)->next;
            (*head)->next = l;
        }
        return 1;
    }
    return 0;
}

static int
aclMatchIntegerRange(intrange **head, int i)
{
    intrange *prev = nullptr;
    for (intrange *r = *head; r; prev = r, r = r->next) {
        // Both ends belong to the range. Ranges may overlap, since whichever of them is found
        // first gives the same answer.
        if (i < r->i || i > r->j)
            continue;
        if (prev && prev != *head) {
            prev->next = r->next;
            r->next = (*head)->next;
            (*head)->next = r;
        }
        return 1;
    }
    return 0;
}

static int
aclMatchUser(acl_user_data *data, const char *user)
{
    // A dash stands for a user name that was asked for and not obtained, so it does not satisfy
    // even REQUIRED.
    if (data == nullptr || user == nullptr || strcmp(user, "-") == 0)
        return 0;
    if (data->flags & ACL_USER_REQUIRED) {
        debug(28, 5) ("aclMatchUser: user REQUIRED and auth-info present.\n");
        return 1;
    }
    // Without a tree no search would run, and splayLastResult would still hold the outcome of some
    // earlier one.
    if (data->names == nullptr)
        return 0;
    if (data->flags & ACL_USER_CASE_INSENSITIVE) {
        // The fold works on a copy, as the name belongs to the caller. The tree was folded on the
        // way in, so the key has to be folded too or it would not be found.
        std::string lower = user;
        for (char &ch : lower)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        data->names = splay_splay(lower.c_str(), data->names, aclStrCompare);
    } else {
        data->names = splay_splay(user, data->names, aclStrCompare);
    }
    return splayLastResult == 0;
}

static int
aclMatchWordList(const wordlist *w, const char *word)
{
    if (word == nullptr)
        return 0;
    for (; w; w = w->next)
        if (strcmp(w->key, word) == 0)
            return 1;
    return 0;
}

static int
aclMatchTime(const acl_time_data *data, time_t when)
{
    static time_t last_when = 0;
    static struct tm tm;
    // The broken-down local time is kept between calls, so several time ACLs tested within the
    // same second convert it once.
    if (when != last_when || last_when == 0) {
        last_when = when;
        localtime_r(&when, &tm);
    }
    int t = tm.tm_hour * 60 + tm.tm_min;
    // Both ends count, to the minute: 09:00-17:00 still matches at 17:00:59. The latest minute of
    // a day is 1439, so a stop of 1440 covers the day to its end.
    for (; data; data = data->next)
        if (t >= data->start && t <= data->stop && (data->weekbits & (1 << tm.tm_wday)))
            return 1;
    return 0;
}

// Matches when any of the listed headers is present and fits one of its own patterns. An absent
// header is skipped without being compared, so a pattern for the empty string does not match it.
// The fetched value is released on each path.
static int
aclMatchHeader(acl_hdr_data *hdrs, const HttpHeader *hdr)
{
    for (acl_hdr_data *h = hdrs; h; h = h->next) {
        String value = h->hdr_id != -1 ? httpHeaderGetStrOrList(hdr, static_cast<HttpHeaderId>(h->hdr_id))
                                       : httpHeaderGetByName(hdr, h->hdr_name);
        if (strBuf(value) == nullptr) {
            stringClean(&value);
            continue;
        }
        int m = aclMatchRegex(&h->reglist, strBuf(value));
        stringClean(&value);
        if (m)
            return 1;
    }
    return 0;
}

/* A decoded copy of a URL part, for the patterns. */
static int
aclMatchUnescaped(relist **head, const char *text)
{
    // Decoding is done in place, so it needs a private copy. A missing text is compared as an
    // empty string, which a pattern such as "^$" matches.
    char *esc = xstrdup(text ? text : "");
    rfc1738_unescape(esc);
    int k = aclMatchRegex(head, esc);
    xfree(esc);
    return k;
}

// Lists the types whose test reads the request. aclMatchAcl asks here before its switch, and the
// cases there use the request pointer without testing it, so a new type that needs the request
// must be added here too.
static bool
aclNeedsRequest(int type)
{
    switch (type) {
    case ACL_DST:
    case ACL_DSTDOMAIN:
    case ACL_DSTDOM_REGEX:
    case ACL_URLPATH_REGEX:
    case ACL_URL_REGEX:
    case ACL_PORT:
    case ACL_REQUEST_TYPE:
    case ACL_PROTO:
    case ACL_METHOD:
    case ACL_BROWSER:
    case ACL_REFERER_REGEX:
    case ACL_PROXY_AUTH:
    case ACL_PROXY_AUTH_REGEX:
    case ACL_DST_AS:
    case ACL_REQ_MIME_TYPE:
    case ACL_REP_MIME_TYPE:
    case ACL_REP_HEADER:
    case ACL_REQ_HEADER:
    case ACL_MAX_USER_IP:
    case ACL_URLLOGIN:
    case ACL_URLGROUP:
    case ACL_EXT_USER:
    case ACL_EXT_USER_REGEX:
        return true;
    default:
        return false;
    }
}

/*
 * The modules these matchers would ask are not built yet: AS numbers
 * answer "no match", external helpers and TLS certificates give nothing
 * to compare.
 */
static int
asnMatchIp(void *, struct in_addr)
{
    return 0;
}

// Returns 1 for a known user, 0 for one who is refused, and -1 while the answer is open or
// authentication does not apply. On -1 the proxy_auth state tells aclCheck whether to send a
// challenge or to ask the helper. The -1 equals neither value of op, so the access line fails with
// the ACL negated or not.
int
aclAuthenticated(aclCheck_t *checklist)
{
    request_t *r = checklist->request;
    if (r == nullptr)
        return -1;
    HttpHeaderId headertype;
    // An accelerated request addresses the proxy as if it were the origin server, so its
    // credentials come in Authorization. Otherwise they come in Proxy-Authorization.
    if (r->flags.accelerated) {
        headertype = HDR_AUTHORIZATION;
    } else if (r->flags.transparent) {
        debug(28, 1) ("aclAuthenticated: authentication not applicable on transparently intercepted requests.\n");
        return -1;
    } else {
        headertype = HDR_PROXY_AUTHORIZATION;
    }
    switch (authenticateTryToAuthenticateAndSetAuthUser(&checklist->auth_user_request, headertype, r,
                                                        checklist->conn, checklist->src_addr)) {
    case AUTH_ACL_CHALLENGE:
        checklist->state[ACL_PROXY_AUTH] = ACL_PROXY_AUTH_HEADER_NEEDED;
        debug(28, 4) ("aclMatchAcl: returning 0 sending authentication challenge.\n");
        return -1;
    case AUTH_ACL_HELPER:
        checklist->state[ACL_PROXY_AUTH] = ACL_LOOKUP_NEEDED;
        debug(28, 4) ("aclMatchAcl: returning 0 sending credentials to helper.\n");
        return -1;
    case AUTH_ACL_CANNOT_AUTHENTICATE:
        debug(28, 5) ("aclMatchAcl: returning  0 user authenticated but not authorised.\n");
        return 0;
    case AUTH_AUTHENTICATED:
        /* the request keeps the user */
        if (checklist->auth_user_request) {
            // The checklist gives up its reference on success. One still held later therefore
            // means that authentication did not finish, and aclCheckCleanup depends on that
            // reading.
            authenticateAuthUserRequestUnlock(checklist->auth_user_request);
            checklist->auth_user_request = nullptr;
        }
        return 1;
    }
    fatal("unexpected authenticateAuthenticate reply\n");
}

/* One remembered proxy_auth result of a user, keyed by the ACL's values. */
struct acl_proxy_auth_match_cache {
    // The link sits inside the record, so freeing the record frees its place in the list. The key
    // is the address of the ACL's values, not their content, and so means nothing once those
    // values are released.
    dlink_node link;
    int matchrv;
    void *acl_data;
};

void
aclCacheMatchFlush(dlink_list *cache)
{
    while (dlink_node *link = cache->head) {
        auto *m = static_cast<acl_proxy_auth_match_cache *>(link->data);
        // Unlinked before it is freed, because the node being removed is part of the record.
        dlinkDelete(link, cache);
        memFree(m, MEM_ACL_PROXY_AUTH_MATCH_CACHE);
    }
}

// Answers from the user's remembered results when this ACL was tested before, and otherwise tests
// once and remembers the outcome, whether match or not. Only the two proxy_auth types may come
// here, and any other ends the program.
static int
aclCacheMatchAcl(dlink_list *cache, acl *a, const char *user)
{
    for (dlink_node *link = cache->head; link; link = link->next) {
        const auto *m = static_cast<const acl_proxy_auth_match_cache *>(link->data);
        if (m->acl_data == a->data) {
            debug(28, 4) ("aclCacheMatchAcl: cache hit on acl '%p'\n", a->data);
            return m->matchrv;
        }
    }
    int matchrv;
    switch (a->type) {
    case ACL_PROXY_AUTH:
        matchrv = aclMatchUser(static_cast<acl_user_data *>(a->data), user);
        break;
    case ACL_PROXY_AUTH_REGEX:
        matchrv = aclMatchRegex(reinterpret_cast<relist **>(&a->data), user);
        break;
    default:
        fatal("aclCacheMatchAcl: unknown or unexpected ACL type");
    }
    auto *m = aclAlloc<acl_proxy_auth_match_cache>(MEM_ACL_PROXY_AUTH_MATCH_CACHE, "acl_proxy_auth_match_cache");
    m->matchrv = matchrv;
    m->acl_data = a->data;
    dlinkAddTail(m, &m->link, cache);
    return matchrv;
}

static int
aclMatchProxyAuth(acl *a, aclCheck_t *checklist)
{
    auth_user_request_t *aur = checklist->request->auth_user_request;
    // Runs after aclAuthenticated returned 1, when the user state hangs on the request and no
    // longer on the checklist.
    if (!authenticateUserAuthenticated(aur))
        return 0;
    return aclCacheMatchAcl(&aur->auth_user->proxy_match_cache, a, authenticateUserRequestUsername(aur));
}

// Matches when the user is seen from more addresses than allowed: with a limit of 2, a count of 2
// does not match and a count of 3 does. A match also changes the user's address record, so testing
// this ACL has a lasting effect.
static int
aclMatchUserMaxIP(const acl_user_ip_data *data, aclCheck_t *checklist)
{
    auth_user_request_t *aur = checklist->request->auth_user_request;
    if (data == nullptr || aur == nullptr || aur->auth_user == nullptr)
        return 0;
    if (authenticateAuthUserRequestIPCount(aur) <= static_cast<long>(data->max))
        return 0;
    const char *user = authenticateUserRequestUsername(aur);
    debug(28, 1) ("aclMatchUserMaxIP: user '%s' tries to use too many IP addresses (max %d allowed)!\n",
                  user ? user : "", static_cast<int>(data->max));
    // Strict mode forgets just the current address, so the earlier ones keep their places and this
    // one is refused again. Otherwise all addresses are forgotten and the count starts afresh.
    if (data->flags & ACL_USER_IP_STRICT) {
        authenticateAuthUserRequestRemoveIp(aur, checklist->src_addr);
        debug(28, 1) ("aclMatchUserMaxIP: Denying access in strict mode\n");
    } else {
        authenticateAuthUserRequestClearIp(aur);
        debug(28, 1) ("aclMatchUserMaxIP: Denying access in non-strict mode - flushing the user ip cache\n");
    }
    return 1;
}

static int
aclMatchExternal(void *, aclCheck_t *)
{
    return 0;
}

static const char *
aclDottedQuadOf(const char *host, struct in_addr *addr)
{
    if (safe_inet_addr(host, addr))
        return host;
    return nullptr;
}

/* Domain ACLs of the request host: the name, else the name of its address. */
static int
aclMatchDstDomain(acl *a, aclCheck_t *checklist, bool regex)
{
    const char *host = checklist->request->host;
    // The host text is tried as it stands first. Only when it fails and is an address does the
    // reverse name come into play.
    int k = regex ? aclMatchRegex(reinterpret_cast<relist **>(&a->data), host)
                  : aclMatchDomainList(reinterpret_cast<splay_node **>(&a->data), host);
    if (k)
        return 1;
    struct in_addr addr;
    if (!aclDottedQuadOf(host, &addr))
        return 0;
    const char *fqdn = fqdncache_gethostbyaddr(addr, FQDN_LOOKUP_IF_MISS);
    if (fqdn == nullptr) {
        // On the first miss the state asks aclCheck for a lookup. After the lookup has ended
        // without a name, the state is no longer ACL_LOOKUP_NONE and the word "none" is compared
        // instead, which keeps the check from asking for ever.
        if (checklist->state[ACL_DSTDOMAIN] == ACL_LOOKUP_NONE) {
            debug(28, 3) ("aclMatchAcl: Can't yet compare '%s' ACL for '%s'\n", a->name, host);
            checklist->state[ACL_DSTDOMAIN] = ACL_LOOKUP_NEEDED;
            return 0;
        }
        fqdn = "none";
    }
    return regex ? aclMatchRegex(reinterpret_cast<relist **>(&a->data), fqdn)
                 : aclMatchDomainList(reinterpret_cast<splay_node **>(&a->data), fqdn);
}

// Tests the name of the client's address, asking for a lookup once as aclMatchDstDomain does. The
// plain and the regex type share the state of ACL_SRCDOMAIN, so one lookup serves both.
static int
aclMatchSrcDomain(acl *a, aclCheck_t *checklist, bool regex)
{
    const char *fqdn = fqdncache_gethostbyaddr(checklist->src_addr, FQDN_LOOKUP_IF_MISS);
    if (fqdn == nullptr) {
        if (checklist->state[ACL_SRCDOMAIN] == ACL_LOOKUP_NONE) {
            debug(28, 3) ("aclMatchAcl: Can't yet compare '%s' ACL for '%s'\n", a->name, inet_ntoa(checklist->src_addr));
            checklist->state[ACL_SRCDOMAIN] = ACL_LOOKUP_NEEDED;
            return 0;
        }
        fqdn = "none";
    }
    return regex ? aclMatchRegex(reinterpret_cast<relist **>(&a->data), fqdn)
                 : aclMatchDomainList(reinterpret_cast<splay_node **>(&a->data), fqdn);
}

// Tests one ACL: 1 for a match, 0 for none, and -1 where neither the ACL nor its negation may
// hold. A 0 may also mean that the answer waits for a lookup, in which case a state in the
// checklist says so. The casts follow the layouts that aclParseValues built.
int
aclMatchAcl(acl *a, aclCheck_t *checklist)
{
    request_t *r = checklist->request;
    if (a == nullptr)
        return 0;
    if (aclNeedsRequest(a->type) && r == nullptr) {
        debug(28, 1) ("WARNING: '%s' ACL is used but there is no HTTP request -- access denied.\n", a->name);
        return 0;
    }
    debug(28, 3) ("aclMatchAcl: checking '%s'\n", a->cfgline);
    switch (a->type) {
    case ACL_SRC:
        return aclMatchIp(reinterpret_cast<splay_node **>(&a->data), checklist->src_addr);
    case ACL_MYIP:
        return aclMatchIp(reinterpret_cast<splay_node **>(&a->data), checklist->my_addr);
    case ACL_DST: {
        const ipcache_addrs *ia = ipcache_gethostbyname(r->host, IP_LOOKUP_IF_MISS);
        if (ia) {
            // One matching address among those of the host is enough.
            for (int k = 0; k < ia->count; k++)
                if (aclMatchIp(reinterpret_cast<splay_node **>(&a->data), ia->in_addrs[k]))
                    return 1;
            return 0;
        }
        // Asked for once only. If the lookup ended without an address, the state has moved on and
        // the ACL simply does not match.
        if (checklist->state[ACL_DST] == ACL_LOOKUP_NONE) {
            debug(28, 3) ("aclMatchAcl: Can't yet compare '%s' ACL for '%s'\n", a->name, r->host);
            checklist->state[ACL_DST] = ACL_LOOKUP_NEEDED;
        }
        return 0;
    }
    case ACL_DSTDOMAIN:
        return aclMatchDstDomain(a, checklist, false);
    case ACL_DSTDOM_REGEX:
        return aclMatchDstDomain(a, checklist, true);
    case ACL_SRCDOMAIN:
        return aclMatchSrcDomain(a, checklist, false);
    case ACL_SRCDOM_REGEX:
        return aclMatchSrcDomain(a, checklist, true);
    case ACL_TIME:
        return aclMatchTime(static_cast<const acl_time_data *>(a->data), tenvo_curtime);
    case ACL_URLPATH_REGEX:
        return aclMatchUnescaped(reinterpret_cast<relist **>(&a->data), strBuf(r->urlpath));
    case ACL_URL_REGEX:
        return aclMatchUnescaped(reinterpret_cast<relist **>(&a->data), urlCanonical(r));
    case ACL_URLLOGIN:
        return aclMatchUnescaped(reinterpret_cast<relist **>(&a->data), r->login);
    case ACL_PORT:
        return aclMatchIntegerRange(reinterpret_cast<intrange **>(&a->data), r->port);
    case ACL_MYPORT:
        return aclMatchIntegerRange(reinterpret_cast<intrange **>(&a->data), checklist->my_port);
    case ACL_IDENT:
    case ACL_IDENT_REGEX:
        // An empty name means that no ident answer is there yet, while "-" means there was none to
        // give. The regex type tests the dash itself because aclMatchRegex would treat it as
        // ordinary text.
        if (checklist->rfc931[0] == '\0') {
            checklist->state[ACL_IDENT] = ACL_LOOKUP_NEEDED;
            return 0;
        }
        if (a->type == ACL_IDENT)
            return aclMatchUser(static_cast<acl_user_data *>(a->data), checklist->rfc931);
        if (strcmp(checklist->rfc931, "-") == 0)
            return 0;
        return aclMatchRegex(reinterpret_cast<relist **>(&a->data), checklist->rfc931);
    case ACL_REQUEST_TYPE: {
        const acl_request_type *t = static_cast<const acl_request_type *>(a->data);
        if (t == nullptr)
            return 0;
        return ((t->flags & ACL_REQ_ACCELERATED) && r->flags.accelerated) ||
            ((t->flags & ACL_REQ_TRANSPARENT) && r->flags.transparent) ||
            ((t->flags & ACL_REQ_INTERNAL) && r->flags.internal);
    }
    case ACL_PROTO:
        return aclMatchInteger(reinterpret_cast<intlist **>(&a->data), r->protocol);
    case ACL_METHOD:
        return aclMatchInteger(reinterpret_cast<intlist **>(&a->data), r->method);
    case ACL_BROWSER:
        return aclMatchRegex(reinterpret_cast<relist **>(&a->data), httpHeaderGetStr(&r->header, HDR_USER_AGENT));
    case ACL_REFERER_REGEX:
        return aclMatchRegex(reinterpret_cast<relist **>(&a->data), httpHeaderGetStr(&r->header, HDR_REFERER));
    case ACL_PROXY_AUTH:
    case ACL_PROXY_AUTH_REGEX: {
        int ti = aclAuthenticated(checklist);
        // Anything but 1 goes back unchanged, so that a -1 reaches aclMatchAclList and fails the
        // line either way.
        if (ti != 1)
            return ti;
        return aclMatchProxyAuth(a, checklist);
    }
    case ACL_MAX_USER_IP: {
        int ti = aclAuthenticated(checklist);
        if (ti != 1)
            return ti;
        return aclMatchUserMaxIP(static_cast<const acl_user_ip_data *>(a->data), checklist);
    }
    case ACL_SRC_AS:
        return asnMatchIp(a->data, checklist->src_addr);
    case ACL_DST_AS: {
        const ipcache_addrs *ia = ipcache_gethostbyname(r->host, IP_LOOKUP_IF_MISS);
        if (ia) {
            for (int k = 0; k < ia->count; k++)
                if (asnMatchIp(a->data, ia->in_addrs[k]))
                    return 1;
            return 0;
        }
        if (checklist->state[ACL_DST_AS] == ACL_LOOKUP_NONE) {
            debug(28, 3) ("asnMatchAcl: Can't yet compare '%s' ACL for '%s'\n", a->name, r->host);
            checklist->state[ACL_DST_AS] = ACL_LOOKUP_NEEDED;
            return 0;
        }
        // The lookup has ended without an address, so a value that stands for no address is tested
        // in its place.
        struct in_addr none;
        none.s_addr = INADDR_NONE;
        return asnMatchIp(a->data, none);
    }
    case ACL_SNMP_COMMUNITY:
        return aclMatchWordList(static_cast<const wordlist *>(a->data), checklist->snmp_community);
    case ACL_MAXCONN: {
        const intlist *l = static_cast<const intlist *>(a->data);
        // Only the first number counts. With a limit of 10 the ACL matches from 11 established
        // connections on.
        return l && clientdbEstablished(checklist->src_addr, 0) > l->i;
    }
    case ACL_REQ_MIME_TYPE: {
        // A missing content type is compared as an empty string, so a pattern can single out
        // messages without one. The browser and referer cases pass null instead and do not match.
        const char *h = httpHeaderGetStr(&r->header, HDR_CONTENT_TYPE);
        return aclMatchRegex(reinterpret_cast<relist **>(&a->data), h ? h : "");
    }
    case ACL_REP_MIME_TYPE: {
        if (checklist->reply == nullptr)
            return 0;
        const char *h = httpHeaderGetStr(&checklist->reply->header, HDR_CONTENT_TYPE);
        return aclMatchRegex(reinterpret_cast<relist **>(&a->data), h ? h : "");
    }
    case ACL_REP_HEADER:
        if (checklist->reply == nullptr)
            return 0;
        return aclMatchHeader(static_cast<acl_hdr_data *>(a->data), &checklist->reply->header);
    case ACL_REQ_HEADER:
        return aclMatchHeader(static_cast<acl_hdr_data *>(a->data), &r->header);
    case ACL_EXTERNAL:
        return aclMatchExternal(a->data, checklist);
    case ACL_USER_CERT:
    case ACL_CA_CERT:
        /* no client connection record carries a certificate yet */
        return 0;
    case ACL_URLGROUP:
        return aclMatchWordList(static_cast<const wordlist *>(a->data), r->urlgroup);
    case ACL_EXT_USER:
        // Without an external user name the answer is -1, so a negated ACL does not match a
        // request merely because the name is missing.
        if (r->extacl_user == nullptr)
            return -1;
        return aclMatchUser(static_cast<acl_user_data *>(a->data), r->extacl_user);
    case ACL_EXT_USER_REGEX:
        if (r->extacl_user == nullptr)
            return -1;
        return aclMatchRegex(reinterpret_cast<relist **>(&a->data), r->extacl_user);
    default:
        debug(28, 0) ("aclMatchAcl: '%s' has bad type %d\n", a->name, a->type);
        return 0;
    }
}

// All entries must give their wanted result, and the first that does not ends the test. Order
// therefore matters for cost: later ACLs are not tested and ask for no lookup.
int
aclMatchAclList(const acl_list *list, aclCheck_t *checklist)
{
    for (; list; list = list->next) {
        // The ACL is noted before it is tested, so after a failure the two fields show the entry
        // that failed, and after a match the last one of the line.
        checklist->current_acl = list->acl;
        AclMatchedName = list->acl->name;
        debug(28, 3) ("aclMatchAclList: checking %s%s\n", list->op ? "" : "!", list->acl->name);
        if (aclMatchAcl(list->acl, checklist) != list->op) {
            debug(28, 4) ("aclMatchAclList: no match, returning 0\n");
            return 0;
        }
    }
    debug(28, 3) ("aclMatchAclList: returning 1\n");
    return 1;
}

// Drops what a check left in the checklist. A user state still held is removed from the request
// and the connection as well, each with its own reference, and the connection is marked as broken
// for authentication.
static void
aclCheckCleanup(aclCheck_t *checklist)
{
    checklist->extacl_entry = nullptr;
    /* A state still held here means authentication did not complete:
     * nothing that holds it may treat the user as known. */
    if (checklist->auth_user_request) {
        authenticateAuthUserRequestUnlock(checklist->auth_user_request);
        checklist->auth_user_request = nullptr;
        if (checklist->request && checklist->request->auth_user_request) {
            authenticateAuthUserRequestUnlock(checklist->request->auth_user_request);
            checklist->request->auth_user_request = nullptr;
        }
        if (checklist->conn) {
            if (checklist->conn->auth_user_request) {
                authenticateAuthUserRequestUnlock(checklist->conn->auth_user_request);
                checklist->conn->auth_user_request = nullptr;
            }
            checklist->conn->auth_type = AUTH_BROKEN;
        }
    }
    checklist->current_acl = nullptr;
}

// Gives an answer at once and does not wait: lookup states set by the ACLs are not acted on. The
// first matching line decides. The checklist stays with the caller, who releases it.
int
aclCheckFast(const acl_access *A, aclCheck_t *checklist)
{
    int allow = 0;
    debug(28, 5) ("aclCheckFast: list: %p\n", static_cast<const void *>(A));
    for (; A; A = A->next) {
        allow = A->allow;
        if (aclMatchAclList(A->aclList, checklist)) {
            aclCheckCleanup(checklist);
            return allow;
        }
    }
    debug(28, 5) ("aclCheckFast: no matches, returning: %d\n", !allow);
    aclCheckCleanup(checklist);
    // Without a match the answer is the opposite of the last line, so a list that ends in "deny"
    // allows the rest. An empty list leaves allow at 0 and so answers 1.
    return !allow;
}

/*
 * A list whose first line allows and names only client-address ACLs that
 * hold one entry, the address every client matches ("all"), answers
 * "allowed" at once to every request: no lookup, no other line.  The
 * default reply list is one, and its check runs for every reply.
 */
int
aclAccessAllowsAll(const acl_access *A, const char **matched)
{
    if (A == nullptr || !A->allow || A->aclList == nullptr)
        return 0;
    // Each ACL on the line is checked because all of them must hold. The name passed back is that
    // of the last one, as aclMatchAclList would leave it. It may be written before a later entry
    // fails, so it counts only when the result is 1.
    for (const acl_list *l = A->aclList; l; l = l->next) {
        if (!l->op || l->acl->type != ACL_SRC || !aclIpListIsAll(static_cast<const splay_node *>(l->acl->data)))
            return 0;
        *matched = l->acl->name;
    }
    return 1;
}

/*
 * Fills a zero-filled checklist; the references it takes are released by
 * aclChecklistFree.  One on the stack runs to its end before its caller's
 * call returns, when neither the rules nor the caller's object can go: it
 * holds no lock on them until it moves to wait for a lookup.
 */
static void
aclChecklistFill(aclCheck_t *checklist, const acl_access *A, request_t *request, const char *ident)
{
    checklist->accessList = const_cast<acl_access *>(A);
    // A checklist on the heap may outlive the configuration, so it locks the line it stands on.
    // aclChecklistFree tests on_stack in the same way, and the two must agree or the lock count
    // would drift.
    if (A && !checklist->on_stack)
        cbdataLock(A);
    if (request) {
        checklist->request = requestLink(request);
        checklist->src_addr = request->client_addr;
        checklist->my_addr = request->my_addr;
        checklist->my_port = request->my_port;
    }
    /* an empty name is what the zero-filled record holds already */
    if (ident && *ident)
        xstrncpy(checklist->rfc931, ident, sizeof(checklist->rfc931));
}

aclCheck_t *
aclChecklistCreate(const acl_access *A, request_t *request, const char *ident)
{
    /* comes zero-filled from its pool */
    aclCheck_t *checklist = cbdataAlloc(aclCheck_t);
    aclChecklistFill(checklist, A, request, ident);
    return checklist;
}

void
aclChecklistInit(aclCheck_t *checklist, const acl_access *A, request_t *request, const char *ident)
{
    // The caller's storage holds arbitrary bytes, while filling and releasing both rely on unset
    // fields being zero.
    memset(static_cast<void *>(checklist), 0, sizeof(*checklist));
    checklist->on_stack = true;
    aclChecklistFill(checklist, A, request, ident);
}

/*
 * The checklist a lookup may be handed: one on the stack moves, with the
 * references it holds, to callback data, and the caller's stack copy is
 * left alone from here on (its frame only returns).
 */
static aclCheck_t *
aclChecklistForLookup(aclCheck_t *checklist)
{
    // A checklist already on the heap holds its locks, and a second lookup in the same check goes
    // on with the same record.
    if (!checklist->on_stack)
        return checklist;
    aclCheck_t *moved = cbdataAlloc(aclCheck_t);
    *moved = *checklist;
    // The copy takes over the request and user references as they are, without new ones, so the
    // stack record must not be released afterwards. Only the two locks that a stack checklist goes
    // without are added below.
    moved->on_stack = false;
    moved->pending = nullptr;
    /* from here on the rules and the caller may go while the lookup runs */
    cbdataLock(moved->accessList);
    cbdataLock(moved->callback_data);
    // Tells the caller of aclNBCheckOnStack where the running check now lives. When no lookup is
    // needed this is not written.
    if (checklist->pending)
        *checklist->pending = moved;
    return moved;
}

// Gives back the references the checklist holds and then the record itself, unless it is on the
// stack. Null is accepted. Each pointer is cleared as it goes, so the cleanup below sees no
// request or connection and releases just the checklist's own user state.
void
aclChecklistFree(aclCheck_t *checklist)
{
    if (checklist == nullptr)
        return;
    if (checklist->request)
        requestUnlink(checklist->request);
    checklist->request = nullptr;
    if (checklist->conn) {
        cbdataUnlock(checklist->conn);
        checklist->conn = nullptr;
    }
    if (checklist->accessList) {
        if (!checklist->on_stack)
            cbdataUnlock(checklist->accessList);
        checklist->accessList = nullptr;
    }
    if (checklist->callback_data) {
        if (!checklist->on_stack)
            cbdataUnlock(checklist->callback_data);
        checklist->callback_data = nullptr;
    }
    aclCheckCleanup(checklist);
    if (!checklist->on_stack)
        cbdataFree(checklist);
}

static void aclCheck(aclCheck_t *checklist);

// Ends a check: it delivers the answer and frees the checklist, which no caller may touch
// afterwards. When the object that asked is no longer valid the callback is skipped, but the
// checklist is still freed.
static void
aclCheckCallback(aclCheck_t *checklist, allow_t answer)
{
    debug(28, 3) ("aclCheckCallback: answer=%d\n", answer);
    aclCheckCleanup(checklist);
    PF_ACL *callback = checklist->callback;
    void *cbdata = checklist->callback_data;
    // Cleared before the call, so the checklist cannot answer twice.
    checklist->callback = nullptr;
    /* a checklist on the stack answers within its caller's call */
    if (cbdata && (checklist->on_stack || cbdataValid(cbdata)) && callback)
        callback(answer, cbdata);
    aclChecklistFree(checklist);
}

/* A lookup a check waited for has ended: the check goes on where it stopped. */
static void
aclLookupDone(void *data, acl_type type)
{
    aclCheck_t *checklist = cbdataCast(aclCheck_t, data);
    // Marked as done whatever the lookup found. The matcher then works with the result or goes
    // without it, but does not ask again.
    checklist->state[type] = ACL_LOOKUP_DONE;
    aclCheck(checklist);
}

static void
aclLookupDstIPDone(const ipcache_addrs *, void *data)
{
    // The result passed in is not used. The check runs the same line again, and its matcher asks
    // the cache, which has the answer by now.
    aclLookupDone(data, ACL_DST);
}

static void
aclLookupDstIPforASNDone(const ipcache_addrs *, void *data)
{
    // Has a state apart from that of ACL_DST, so each of the two types can ask for its own lookup
    // of the same host.
    aclLookupDone(data, ACL_DST_AS);
}

static void
aclLookupSrcFQDNDone(const char *, void *data)
{
    aclLookupDone(data, ACL_SRCDOMAIN);
}

static void
aclLookupDstFQDNDone(const char *, void *data)
{
    aclLookupDone(data, ACL_DSTDOMAIN);
}

// Continues a check after the helper has answered. A user state that is no longer valid is taken
// off the checklist and the connection first, so the repeated test starts from the request's
// header.
static void
aclLookupProxyAuthDone(void *data, char *result)
{
    aclCheck_t *checklist = cbdataCast(aclCheck_t, data);
    checklist->state[ACL_PROXY_AUTH] = ACL_LOOKUP_DONE;
    if (result != nullptr)
        fatal("aclLookupProxyAuthDone: an authentication check answered with a reply text\n");
    /* A state still valid stays with the check, connection or not: the
     * run below reads the helper's answer from it.  Dropped, it would be
     * decoded afresh from the header, and a refused password would go
     * back to the helper for ever. */
    if (!authenticateValidateUser(checklist->auth_user_request)) {
        if (checklist->auth_user_request) {
            authenticateAuthUserRequestUnlock(checklist->auth_user_request);
            checklist->auth_user_request = nullptr;
        }
        if (checklist->conn) {
            if (checklist->conn->auth_user_request) {
                authenticateAuthUserRequestUnlock(checklist->conn->auth_user_request);
                checklist->conn->auth_user_request = nullptr;
            }
            checklist->conn->auth_type = AUTH_BROKEN;
        }
    }
    aclCheck(checklist);
}

// Hands the credentials to the helper. The callback gets the checklist as its data, so it must be
// the heap copy that aclChecklistForLookup returned.
static void
aclLookupProxyAuthStart(aclCheck_t *checklist)
{
    auth_user_request_t *aur = checklist->auth_user_request;
    tassert_or_return(aur && authenticateValidateUser(aur));
    authenticateStart(aur, aclLookupProxyAuthDone, checklist);
}

/*
 * Evaluates from the current line on; returns when the check ended or a
 * lookup was started (its callback comes back here, at the same line).
 */
static void
aclCheck(aclCheck_t *checklist)
{
    allow_t allow = ACCESS_DENIED;
    bool seen = false;
    while (checklist->accessList) {
        acl_access *A = checklist->accessList;
        // Tested before anything is read from the line, as its contents are gone once the
        // configuration has been freed. A checklist on the stack has not waited, so its line
        // cannot have gone.
        if (!checklist->on_stack && !cbdataValid(A)) {
            /* The configuration was read again while this check waited:
             * the rest of its list is gone, and what the old list would
             * have answered is unknown.  Refuse rather than guess. */
            cbdataUnlock(A);
            checklist->accessList = nullptr;
            aclCheckCallback(checklist, ACCESS_DENIED);
            return;
        }
        debug(28, 3) ("aclCheck: checking '%s'\n", A->cfgline);
        allow = A->allow ? ACCESS_ALLOWED : ACCESS_DENIED;
        seen = true;
        // The result may not be used until the states below have been looked at. An ACL that waits
        // for a lookup returns 0, and with a negated name that equals op and looks like a match.
        int match = aclMatchAclList(A->aclList, checklist);
        // Stays valid when the checklist moves to the heap, because the reference to the request
        // moves with it.
        request_t *r = checklist->request;
        if (checklist->state[ACL_DST] == ACL_LOOKUP_NEEDED) {
            checklist = aclChecklistForLookup(checklist);
            // Set before the lookup is started, so the callback finds the state already past
            // "needed" and can mark it as done.
            checklist->state[ACL_DST] = ACL_LOOKUP_PENDING;
            ipcache_nbgethostbyname(r->host, aclLookupDstIPDone, checklist);
            return;
        }
        if (checklist->state[ACL_DST_AS] == ACL_LOOKUP_NEEDED) {
            checklist = aclChecklistForLookup(checklist);
            checklist->state[ACL_DST_AS] = ACL_LOOKUP_PENDING;
            ipcache_nbgethostbyname(r->host, aclLookupDstIPforASNDone, checklist);
            return;
        }
        if (checklist->state[ACL_SRCDOMAIN] == ACL_LOOKUP_NEEDED) {
            checklist = aclChecklistForLookup(checklist);
            checklist->state[ACL_SRCDOMAIN] = ACL_LOOKUP_PENDING;
            fqdncache_nbgethostbyaddr(checklist->src_addr, aclLookupSrcFQDNDone, checklist);
            return;
        }
        if (checklist->state[ACL_DSTDOMAIN] == ACL_LOOKUP_NEEDED) {
            if (safe_inet_addr(r->host, &checklist->dst_addr)) {
                checklist = aclChecklistForLookup(checklist);
                checklist->state[ACL_DSTDOMAIN] = ACL_LOOKUP_PENDING;
                fqdncache_nbgethostbyaddr(checklist->dst_addr, aclLookupDstFQDNDone, checklist);
                return;
            }
            // The host is a name, so there is no address to look up in reverse. Marking the state
            // as done lets the check go on.
            checklist->state[ACL_DSTDOMAIN] = ACL_LOOKUP_DONE;
        }
        if (checklist->state[ACL_PROXY_AUTH] == ACL_LOOKUP_NEEDED) {
            debug(28, 3) ("aclCheck: checking password via authenticator\n");
            checklist = aclChecklistForLookup(checklist);
            checklist->state[ACL_PROXY_AUTH] = ACL_LOOKUP_PENDING;
            aclLookupProxyAuthStart(checklist);
            return;
        }
        // No usable credentials came with the request. The check ends here with an answer that
        // asks the client for them, and the remaining lines are not tried.
        if (checklist->state[ACL_PROXY_AUTH] == ACL_PROXY_AUTH_HEADER_NEEDED) {
            debug(28, 6) ("aclCheck: requiring Proxy Auth header.\n");
            if (!checklist->on_stack)
                cbdataUnlock(A);
            checklist->accessList = nullptr;
            aclCheckCallback(checklist, ACCESS_AUTH_REQUIRED);
            return;
        }
        if (checklist->state[ACL_IDENT] == ACL_LOOKUP_NEEDED) {
            /* No ident lookup can be started without a client connection
             * record, and none is built yet. */
            debug(28, 3) ("aclCheck: Doing ident lookup\n");
            debug(28, 1) ("aclCheck: Can't start ident lookup. No client connection\n");
            if (checklist->conn) {
                cbdataUnlock(checklist->conn);
                checklist->conn = nullptr;
            }
            // The line is still set in the checklist here, unlike at the other exits, and
            // aclChecklistFree drops its lock.
            aclCheckCallback(checklist, ACCESS_DENIED);
            return;
        }
        if (match) {
            debug(28, 3) ("aclCheck: match found, returning %d\n", allow);
            // The lock is released and the pointer cleared together. Left set, the pointer would
            // make aclChecklistFree release the same lock again.
            if (!checklist->on_stack)
                cbdataUnlock(A);
            checklist->accessList = nullptr;
            aclCheckCallback(checklist, allow);
            return;
        }
        // The next line is read and locked before this one is unlocked, since the unlock may be
        // what frees it.
        checklist->accessList = A->next;
        if (!checklist->on_stack) {
            cbdataLock(checklist->accessList);
            cbdataUnlock(A);
        }
    }
    // With no match the answer is the opposite of the last line tested, as in aclCheckFast: after
    // a final "deny" the request is allowed, after a final "allow" it is refused. A list without
    // lines allows.
    allow_t answer = (!seen || allow == ACCESS_DENIED) ? ACCESS_ALLOWED : ACCESS_DENIED;
    debug(28, 3) ("aclCheck: NO match found, returning %d\n", answer);
    aclCheckCallback(checklist, answer);
}

// Starts a check with a checklist from aclChecklistInit. If it can be answered at once, the
// callback runs before this returns. Otherwise the check moves to the heap and its address is
// stored through pending, when one is given.
void
aclNBCheckOnStack(aclCheck_t *checklist, aclCheck_t **pending, PF_ACL *callback, void *callback_data)
{
    tassert(checklist->on_stack);
    checklist->pending = pending;
    aclNBCheck(checklist, callback, callback_data);
}

// Hands the checklist over: it is freed when the check ends, which may be before this call
// returns, so the caller must not use it again. The callback data must be a cbdata object when the
// check can wait, as it is locked here and tested before the callback runs.
void
aclNBCheck(aclCheck_t *checklist, PF_ACL *callback, void *callback_data)
{
    checklist->callback = callback;
    checklist->callback_data = callback_data;
    if (callback_data && !checklist->on_stack)
        cbdataLock(callback_data);
    aclCheck(checklist);
}
