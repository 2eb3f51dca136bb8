/*
 * The request record: what was asked, by whom and where, and how it is
 * being answered.  Shared by reference count: every holder links it and
 * unlinks it when it lets go; the last unlink frees it.
 */
#ifndef TENVO_HTTPREQUEST_H
#define TENVO_HTTPREQUEST_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/types.h>

#include "HttpHeader.h"
#include "access_log.h"
#include "errorpage.h"
#include "HttpStatusLine.h"
#include "String.h"
#include "url.h"

struct Array;
struct HttpHdrCc;
struct HttpHdrRange;
struct Packer;
struct StoreEntry;
struct VaryData;
struct auth_user_request_t;

/* The flag word of a request: bit numbers from 0 in declaration order. */
struct RequestFlags {
    unsigned int range : 1;                 /* 0: a GET carries a Range that parsed */
    unsigned int nocache : 1;               /* 1: the client forbids a cached answer */
    unsigned int ims : 1;                   /* 2: a valid If-Modified-Since */
    unsigned int auth : 1;                  /* 3: the request carries credentials */
    unsigned int cachable : 1;              /* 4: the answer may be stored */
    unsigned int hierarchical : 1;          /* 5: neighbours may be asked */
    unsigned int loop_detected : 1;         /* 6: came back through this cache */
    unsigned int keepalive : 1;             /* 7: the client connection stays open */
    unsigned int proxying : 1;              /* 8: forwarding and tunnel */
    unsigned int refresh : 1;               /* 9: revalidation the client did not ask for */
    unsigned int redirected : 1;            /* 10: the URL rewriter gave a new URL */
    unsigned int need_validation : 1;       /* 11: client side, on a hit */
    unsigned int nocache_as_ims : 1;        /* 12: "reload_into_ims" */
    unsigned int accelerated : 1;           /* 13: arrived in accelerator mode */
    unsigned int transparent : 1;           /* 14: intercepted */
    unsigned int internal : 1;              /* 15: an internal URL of this cache */
    unsigned int body_sent : 1;             /* 16: body bytes went to the server */
    unsigned int reset_tcp : 1;             /* 17: error pages */
    unsigned int must_keepalive : 1;        /* 18: client side */
    unsigned int connection_auth : 1;       /* 19: "NTLM ", "Negotiate ", "Kerberos " */
    unsigned int connection_proxy_auth : 1; /* 20: the same in Proxy-Authorization */
    unsigned int no_connection_auth : 1;    /* 21 */
    unsigned int pinned : 1;                /* 22: server connection pinned to the client's */
    unsigned int auth_sent : 1;             /* 23: server side */
    unsigned int rekey_hit : 1;             /* 24: the store's Vary match */
    unsigned int unused : 7;                /* 25 .. 31 */
};

/* All bits clear, for callers without a request. */
extern RequestFlags null_request_flags;


/*
 * The request body: the reader delivers the next part by calling
 * callback(buf, size, data) with size > 0 for bytes, 0 at the end of the
 * body and -1 when the body was aborted.  Called with a null buffer, size
 * -1 and a null callback it gives the body up.
 */
typedef void BodyReadCallback(char *buf, ssize_t size, void *cbdata);
typedef void BodyReader(struct request_t *request, char *buf, ssize_t size, BodyReadCallback *callback, void *cbdata);

struct request_t {
    RequestMethod method;
    RequestProtocol protocol;
    char login[128];                /* user information of the URL */
    char host[256];                 /* lower case */
    auth_user_request_t *auth_user_request;   /* one reference held */
    unsigned short port;
    String urlpath;
    char *canonical;                /* made by urlCanonical; owned */
    int link_count;
    RequestFlags flags;
    HttpHdrCc *cache_control;       /* owned */
    HttpHdrRange *range;            /* owned */
    HttpVersion http_ver;
    time_t ims;
    int imslen;
    int max_forwards;
    unsigned short client_port;
    struct in_addr client_addr;
    struct in_addr my_addr;
    unsigned short my_port;
    HttpHeader header;              /* owned by hoRequest */
    int64_t content_length;         /* -1 when absent */
    HierarchyRecord hier;
    const char *peer_login;         /* not owned */
    time_t lastmod;
    char *vary_hdr;                 /* owned */
    char *vary_headers;             /* owned */
    String vary_encoding;
    VaryData *vary;                 /* the store's Vary lookup result */
    Array *etags;                   /* inside vary; never owned */
    char *etag;                     /* owned: the ETag a revalidation sends */
    int etag_tried;                 /* the ETag negotiation ran: the next miss is plain */
    unsigned char vary_flags;
    char *urlgroup;                 /* owned */
    const char *peer_domain;        /* not owned */
    BodyReader *body_reader;
    void *body_reader_data;         /* callback data, locked */
    String extacl_log;
    char *extacl_user;              /* owned */
    char *extacl_passwd;            /* owned */
    char *cachemgr_passwd;          /* owned: taken from a "cache_object" URL, kept out of logs */
    void *pinned_connection;        /* callback data, locked */
    enum err_type err_type;         /* the error page the request got, ERR_NONE when none */
};

request_t *requestCreate(RequestMethod method, RequestProtocol protocol, const char *urlpath);
request_t *requestLink(request_t *request);
void requestUnlink(request_t *request);

int httpRequestParseHeader(request_t *request, const char *parse_start);
/* The same for a block whose size, blank line included, the caller has
 * already measured with headersEnd: the text is not searched again. */
int httpRequestParseHeaderSized(request_t *request, const char *parse_start, size_t hdr_sz);
void httpRequestPack(const request_t *request, Packer *p);
void httpRequestSwapOut(const request_t *request, StoreEntry *e);
int httpRequestPrefixLen(const request_t *request);
void httpRequestPackDebug(request_t *request, Packer *p);
/*
 * The request as text for the cache log, the values of its credential
 * fields written as "***": in the debug form (client, port and canonical
 * URL) or as it would be sent; the caller frees it.
 */
char *httpRequestTextMasked(request_t *request, int debug_form);
int httpRequestHdrAllowed(const HttpHeaderEntry *e, const String *strConnection);

void requestReadBody(request_t *request, char *buf, size_t size, BodyReadCallback *callback, void *cbdata);
void requestAbortBody(request_t *request);

/*
 * "header_access" / "header_replace": whether the entry may pass, its value
 * replaced when a rule says so.  hdr is the set that holds e (its byte
 * count follows the new value), or null for an entry outside a set.
 */
int httpHdrMangle(HttpHeaderEntry *e, request_t *request, HttpHeader *hdr);
void httpHdrMangleList(HttpHeader *hdr, request_t *request);
/* Whether any header_access rule is configured: without one, httpHdrMangleList changes nothing. */
int httpHdrMangleRulesConfigured(void);

#endif
