/*
 * URLs: the method and protocol tables, the URL parser that turns a method
 * and an absolute URL into a request, the canonical and log forms of a
 * request's URL, domain-name comparison and the method-against-protocol
 * check.
 */
#ifndef TENVO_URL_H
#define TENVO_URL_H

struct StoreEntry;
struct request_t;

/* Indexes RequestMethodStr. */
enum RequestMethod {
    METHOD_NONE,        /* 0 */
    METHOD_GET,
    METHOD_POST,
    METHOD_PUT,
    METHOD_HEAD,
    METHOD_CONNECT,
    METHOD_TRACE,
    METHOD_PURGE,
    METHOD_OPTIONS,
    METHOD_DELETE,      /* 9 */
    METHOD_PROPFIND,
    METHOD_PROPPATCH,
    METHOD_MKCOL,
    METHOD_COPY,
    METHOD_MOVE,
    METHOD_LOCK,
    METHOD_UNLOCK,
    METHOD_BMOVE,
    METHOD_BDELETE,     /* 18 */
    METHOD_BPROPFIND,
    METHOD_BPROPPATCH,
    METHOD_BCOPY,
    METHOD_SEARCH,
    METHOD_SUBSCRIBE,
    METHOD_UNSUBSCRIBE,
    METHOD_POLL,
    METHOD_REPORT,      /* 26 */
    METHOD_EXT00,       /* 27: first of the 20 slots "extension_methods" fills */
    METHOD_EXT01,
    METHOD_EXT02,
    METHOD_EXT03,
    METHOD_EXT04,
    METHOD_EXT05,
    METHOD_EXT06,
    METHOD_EXT07,
    METHOD_EXT08,
    METHOD_EXT09,
    METHOD_EXT10,
    METHOD_EXT11,
    METHOD_EXT12,
    METHOD_EXT13,
    METHOD_EXT14,
    METHOD_EXT15,
    METHOD_EXT16,
    METHOD_EXT17,
    METHOD_EXT18,
    METHOD_EXT19,       /* 46 */
    METHOD_ERROR,       /* 47: a request line that failed to parse */
    METHOD_ENUM_END
};

#define METHOD_EXT_COUNT 20

/* Indexes ProtocolStr. */
enum RequestProtocol {
    PROTO_NONE,
    PROTO_HTTP,
    PROTO_FTP,
    PROTO_GOPHER,
    PROTO_WAIS,
    PROTO_CACHE_OBJECT,
    PROTO_ICP,
    PROTO_HTCP,
    PROTO_URN,
    PROTO_WHOIS,
    PROTO_INTERNAL,
    PROTO_HTTPS,
    PROTO_TOTAL
};

/*
 * Method names by id.  The extension slots hold placeholders beginning with
 * "%" until the configuration names them; a placeholder never matches.
 */
extern const char *RequestMethodStr[METHOD_ENUM_END];
extern const char *const ProtocolStr[PROTO_TOTAL + 1];

extern const char valid_hostname_chars_u[];
extern const char valid_hostname_chars[];

void urlInitialize(void);
RequestMethod urlParseMethod(const char *name);
RequestProtocol urlParseProtocol(const char *scheme);
int urlDefaultPort(RequestProtocol protocol);
/* url must be writable: an overlong one is cut in place. */
request_t *urlParse(RequestMethod method, char *url);
request_t *urnParse(RequestMethod method, char *urn);
const char *urlCanonical(request_t *request);
char *urlCanonicalClean(const request_t *request);
int matchDomainName(const char *host, const char *domain);
int urlCheckRequest(const request_t *request);
char *urlHostname(const char *url);
char *url_convert_hex(char *url, int copy);
void urlExtMethodAdd(const char *name);

/*
 * The value type of "extension_methods": its place is the method-name table
 * RequestMethodStr itself.
 */
void parse_extension_method(const char **table);
void dump_extension_method(StoreEntry *entry, const char *name, const char **table);
void free_extension_method(const char **table);

#endif
