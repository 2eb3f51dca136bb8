/*
 * The settings record and the derived record, with the records their fields
 * hold.  Each field holds the value of the directive named beside it; the
 * configuration reader (cache_cf.h) fills them.  Types only, so that any
 * module can read Config without depending on the reader.
 */
#ifndef TENVO_SETTINGS_H
#define TENVO_SETTINGS_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <regex.h>

#include "list.h"

struct peer;
struct acl;
struct acl_access;
struct acl_list;
struct acl_deny_info_list;
struct refreshpattern;
struct errormap_t;
struct logformat;
struct access_log;
struct SwapDir;
struct authScheme;
struct external_acl;
struct delaySpecSet;
struct ssl_ctx_st;

/* One "tcp_outgoing_address" line (callback data "acl_address"). */
struct acl_address {
    acl_address *next;
    struct acl_list *aclList;   /* possibly empty */
    struct in_addr addr;        /* 0: the system chooses */
};

/* One "tcp_outgoing_tos" line (callback data "acl_tos"). */
struct acl_tos {
    acl_tos *next;
    struct acl_list *aclList;   /* possibly empty */
    int tos;                    /* 0 to 255 */
};

/* One "cachemgr_passwd" line: a password and the actions it protects. */
struct cachemgr_passwd_t {
    char *passwd;               /* "none" and "disable" are values of their own */
    wordlist *actions;
    cachemgr_passwd_t *next;
};

/* One address of an address list ("wccp2_router"), in file order. */
struct sockaddr_in_list {
    struct sockaddr_in s;       /* address and port in network byte order */
    sockaddr_in_list *next;
};

/*
 * One "http_port" line, in file order; callback data of the type
 * "http_port_list", so that a connection holding its port across a
 * reconfigure can tell whether the entry is still there.  An "https_port"
 * entry begins with these fields (an http_port_list as its first member),
 * so it serves wherever an http entry is expected.
 */
struct http_port_list {
    http_port_list *next;
    struct sockaddr_in s;       /* listening address (any_addr when none) and port, network order */
    char *protocol;             /* scheme of URLs rebuilt for accelerated or intercepted requests */
    char *name;                 /* "name=" */
    char *defaultsite;          /* site of accelerated requests without a host; also the host named */
    char *urlgroup;             /* "urlgroup=": URL group of requests on this port */
    int transparent;            /* receives intercepted connections */
    int accel;                  /* accelerates web servers */
    int vhost;                  /* accelerated requests take their host from Host */
    int vport;                  /* port of accelerated requests, 0 when not set */
    int no_connection_auth;     /* connection-oriented authentication is not allowed */
};

/*
 * One "https_port" line; callback data of the type "https_port_list".  The
 * generic entry comes first and its next field links the HTTPS entries,
 * so Config.https_port is walked as an http_port_list.
 */
struct https_port_list {
    http_port_list http;
    char *cert;                 /* "cert=" */
    char *key;                  /* "key=" */
    int version;                /* "version=" 1 .. 4, 0 when not given */
    char *cipher;               /* "cipher=" */
    char *options;              /* "options=" */
    char *clientca;             /* "clientca=" */
    char *cafile;               /* "cafile=" */
    char *capath;               /* "capath=" */
    char *crlfile;              /* "crlfile=" */
    char *dhfile;               /* "dhparams=" */
    char *sslflags;             /* "sslflags=" */
    char *sslcontext;           /* "sslcontext=" */
    ssl_ctx_st *sslContext;     /* null when it could not be made: no socket opens for the entry */
};

/* How the URL parser treats white space inside a request URI. */
enum {
    URI_WHITESPACE_STRIP = 0,
    URI_WHITESPACE_ALLOW = 1,
    URI_WHITESPACE_ENCODE = 2,
    URI_WHITESPACE_CHOP = 3,
    URI_WHITESPACE_DENY = 4
};

/*
 * One "refresh_pattern" line, in file order: the first rule whose pattern
 * matches a URL decides its freshness (refresh.h).  Seconds are 64-bit so
 * that minutes times 60 cannot overflow whatever the line gives.
 */
struct refreshpattern {
    char *pattern;              /* as written; owned */
    regex_t compiled_pattern;   /* extended, no sub-matches, case-folded with "-i" */
    time_t min;                 /* seconds (the line gives minutes) */
    double pct;                 /* a fraction: the line's 20 is 0.2 */
    time_t max;                 /* seconds (the line gives minutes) */
    refreshpattern *next;
    struct {
        unsigned int icase : 1;
        unsigned int override_expire : 1;
        unsigned int override_lastmod : 1;
        unsigned int reload_into_ims : 1;
        unsigned int ignore_reload : 1;
        unsigned int ignore_no_cache : 1;
        unsigned int ignore_private : 1;
        unsigned int ignore_auth : 1;
    } flags;
};

/* "cache_replacement_policy" / "memory_replacement_policy". */
struct RemovalPolicySettings {
    char *type;
    wordlist *args;
};

/* One "reply_body_max_size" line, kept in a dlink_list in file order. */
struct body_size {
    dlink_node node;
    acl_access *access_list;
    int64_t maxsize;            /* bytes */
};

/* "cache_dir": the configured cache directories. */
struct cache_dir_list_t {
    SwapDir *swapDirs;
    int n_allocated;
    int n_configured;
};

/* "auth_param": the configured authentication schemes. */
struct auth_param_list_t {
    authScheme *schemes;
    int n_allocated;
    int n_configured;
};

/* "delay_pools" with "delay_class", "delay_parameters", "delay_access". */
struct delay_pools_config_t {
    unsigned short pools;
    unsigned short initial;     /* "delay_initial_bucket_level" */
    unsigned char *klass;       /* per pool: 0 (none) or 1 .. 3 */
    delaySpecSet **rates;       /* per pool */
    acl_access **access;        /* per pool */
};

/*
 * One element of the "header_access" / "header_replace" table.  The table
 * has one element per header id (0 .. 66, 66 being HDR_OTHER); elements
 * for headers the header table does not know hang off the HDR_OTHER
 * element's next field, newest first.
 */
struct http_header_access_t {
    acl_access *access_list;
    char *replacement;
    char *header;               /* by-name elements only */
    http_header_access_t *next;
};
#define HTTP_HEADER_ACCESS_TABLE_SIZE 67

/* One code word of an "error_map" line, in line order. */
struct errormap_entry_t {
    errormap_entry_t *next;
    char *value;                /* the word as written */
    int status;                 /* HTTP status, minus an error page id, or 0 for neither */
};

/* One "error_map" line, in file order: the page that replaces the listed errors. */
struct errormap_t {
    errormap_t *next;
    char *url;
    errormap_entry_t *list;
};

struct logformat_token;
struct Logfile;

/* One "logformat" line: a named custom line format (newest first). */
struct logformat {
    char *name;
    logformat_token *format;    /* compiled by the access log module */
    logformat *next;
};

/* The kinds of access log an "access_log" line names. */
enum customlog_type {
    CLF_UNKNOWN,
    CLF_AUTO,
    CLF_CUSTOM,
    CLF_NATIVE,
    CLF_COMMON,
    CLF_NONE
};

/* One "access_log" line, in file order. */
struct access_log {
    char *filename;             /* null for "none" */
    struct acl_list *aclList;   /* possibly empty: every transaction */
    logformat *logFormat;       /* CLF_CUSTOM only; owned by Config.logformat */
    Logfile *logfile;           /* open while the log is: the access log module's */
    access_log *next;
    customlog_type type;
};

/*
 * Every field is named after the directive whose value it holds; the
 * configuration reader fills it.  Times are seconds, sizes bytes unless the
 * comment says kilobytes.  Derived values say so.  Directives without a
 * field of their own: forwarded_for (opt_forwarded_for), extension_methods
 * (RequestMethodStr), cache_peer_domain, neighbor_type_domain and
 * cache_peer_access (they add to their peer), delay_class, delay_access
 * and delay_parameters (into delay_pools), header_replace (into
 * header_access), wccp2_service_info (shares wccp2_service).
 */
struct TenvoConfig {
    http_port_list *http_port;
    http_port_list *https_port;
    int ssl_unclean_shutdown;
    char *ssl_engine;
    char *sslproxy_client_certificate;
    char *sslproxy_client_key;
    int sslproxy_version;
    char *sslproxy_options;
    char *sslproxy_cipher;
    char *sslproxy_cafile;
    char *sslproxy_capath;
    char *sslproxy_flags;
    char *sslpassword_program;
    ssl_ctx_st *ssl_client_sslContext;  /* derived: TLS client context of the sslproxy_ settings */
    unsigned short icp_port;
    unsigned short htcp_port;
    wordlist *mcast_groups;
    struct in_addr udp_incoming_address;
    struct in_addr udp_outgoing_address;
    peer *cache_peer;           /* in configuration order */
    int npeers;                 /* derived: number of cache_peer lines */
    int icp_query_timeout;
    int maximum_icp_query_timeout;
    int mcast_icp_query_timeout;
    time_t dead_peer_timeout;
    wordlist *hierarchy_stoplist;
    acl_access *cache;
    int cache_vary;
    acl_access *broken_vary_encoding;
    int64_t cache_mem;
    int cache_swap_low;
    int cache_swap_high;
    int64_t maximum_object_size;
    int64_t minimum_object_size;
    int64_t maximum_object_size_in_memory;
    int ipcache_size;
    int ipcache_low;
    int ipcache_high;
    int fqdncache_size;
    RemovalPolicySettings *cache_replacement_policy;
    RemovalPolicySettings *memory_replacement_policy;
    cache_dir_list_t cache_dir;
    struct logformat *logformat;        /* newest first */
    struct access_log *access_log;
    char *cache_log;
    char *cache_store_log;
    char *cache_swap_log;
    int emulate_httpd_log;
    int log_ip_on_direct;
    char *mime_table;
    int log_mime_hdrs;
    char *pid_filename;
    char *debug_options;
    int log_fqdn;
    struct in_addr client_netmask;
    char *ftp_user;
    int ftp_list_width;
    int ftp_passive;
    int ftp_sanitycheck;
    int ftp_telnet_protocol;
    int check_hostnames;
    int allow_underscore;
    time_t dns_retransmit_interval;
    time_t dns_timeout;
    int dns_defnames;
    wordlist *dns_nameservers;
    char *hosts_file;
    char *diskd_program;
    char *unlinkd_program;
    char *pinger_program;
    wordlist *url_rewrite_program;
    int url_rewrite_children;
    int url_rewrite_concurrency;
    int url_rewrite_host_header;
    acl_access *url_rewrite_access;
    wordlist *location_rewrite_program;
    int location_rewrite_children;
    int location_rewrite_concurrency;
    acl_access *location_rewrite_access;
    auth_param_list_t auth_param;
    time_t authenticate_cache_garbage_interval;
    time_t authenticate_ttl;
    time_t authenticate_ip_ttl;
    external_acl *external_acl_type;
    char *wais_relay_host;
    unsigned short wais_relay_port;
    peer *wais_relay_peer;      /* made after each read that names the relay */
    int64_t request_header_max_size;
    int64_t request_body_max_size;
    refreshpattern *refresh_pattern;
    int64_t quick_abort_min;    /* kilobytes, -1 none */
    int64_t quick_abort_max;    /* kilobytes, -1 none */
    int quick_abort_pct;
    int64_t read_ahead_gap;
    time_t negative_ttl;
    time_t positive_dns_ttl;
    time_t negative_dns_ttl;
    int64_t range_offset_limit;
    int collapsed_forwarding;
    time_t refresh_stale_hit;
    time_t forward_timeout;
    time_t connect_timeout;
    time_t peer_connect_timeout;
    time_t read_timeout;
    time_t request_timeout;
    time_t persistent_request_timeout;
    time_t client_lifetime;
    int half_closed_clients;
    time_t pconn_timeout;
    time_t ident_timeout;
    time_t shutdown_lifetime;
    struct acl *acl;                    /* in order of creation */
    acl_access *http_access;
    acl_access *http_access2;
    acl_access *http_reply_access;
    acl_access *icp_access;
    acl_access *htcp_access;
    acl_access *htcp_clr_access;
    acl_access *miss_access;
    acl_access *ident_lookup_access;
    struct acl_tos *tcp_outgoing_tos;
    struct acl_address *tcp_outgoing_address;
    int64_t reply_header_max_size;
    dlink_list reply_body_max_size;     /* of body_size */
    acl_access *log_access;
    char *cache_mgr;
    char *mail_from;
    char *mail_program;
    char *cache_effective_user;
    char *cache_effective_group;
    int httpd_suppress_version_string;
    char *visible_hostname;
    char *unique_hostname;
    wordlist *hostname_aliases;
    int umask;
    time_t announce_period;
    char *announce_host;
    char *announce_file;
    unsigned short announce_port;
    int httpd_accel_no_pmtu_disc;
    wordlist *dns_testnames;
    int logfile_rotate;
    char *append_domain;
    size_t append_domain_len;   /* derived: strlen(append_domain) */
    int64_t tcp_recv_bufsize;
    errormap_t *error_map;
    char *err_html_text;
    acl_deny_info_list *deny_info;
    int memory_pools;
    int64_t memory_pools_limit; /* bytes */
    int via;
    int log_icp_queries;
    int icp_hit_stale;
    int minimum_direct_hops;
    int minimum_direct_rtt;
    cachemgr_passwd_t *cachemgr_passwd;
    int64_t store_avg_object_size;      /* kilobytes */
    int store_objects_per_bucket;
    int client_db;
    int netdb_low;
    int netdb_high;
    time_t netdb_ping_period;
    int query_icmp;
    int test_reachability;
    int buffered_logs;
    int reload_into_ims;
    acl_access *always_direct;
    acl_access *never_direct;
    http_header_access_t header_access[HTTP_HEADER_ACCESS_TABLE_SIZE];
    char *icon_directory;
    int global_internal_static;
    int short_icon_urls;
    char *error_directory;
    int maximum_single_addr_tries;
    int retry_on_error;
    unsigned short snmp_port;
    acl_access *snmp_access;
    struct in_addr snmp_incoming_address;
    struct in_addr snmp_outgoing_address;
    char *as_whois_server;
    struct in_addr wccp_router;
    sockaddr_in_list *wccp2_router;
    int wccp_version;
    int wccp2_rebuild_wait;
    int wccp2_forwarding_method;
    int wccp2_return_method;
    int wccp2_assignment_method;
    void *wccp2_service;        /* the services live in the WCCPv2 module */
    int wccp2_weight;
    struct in_addr wccp_address;
    struct in_addr wccp2_address;
    delay_pools_config_t delay_pools;
    unsigned short delay_initial_bucket_level;
    int incoming_icp_average;
    int incoming_http_average;
    int incoming_dns_average;
    int min_icp_poll_cnt;
    int min_dns_poll_cnt;
    int min_http_poll_cnt;
    int max_open_disk_fds;
    int offline_mode;
    int uri_whitespace;         /* URI_WHITESPACE_* */
    acl_access *broken_posts;
    int nonhierarchical_direct;
    int prefer_direct;
    int strip_query_terms;
    char *coredump_dir;
    int redirector_bypass;
    int ignore_unknown_nameservers;
    char *chroot;
    int client_persistent_connections;
    int server_persistent_connections;
    int persistent_connection_after_error;
    int detect_broken_pconn;
    int balance_on_multiple_ip;
    int pipeline_prefetch;
    int request_entities;
    int high_response_time_warning;
    int high_page_fault_warning;
    int64_t high_memory_warning;
    char *store_dir_select_algorithm;
    int ie_refresh;
    int vary_ignore_expire;
    int sleep_after_fork;
    time_t minimum_expiry_time;
    int relaxed_header_parser;  /* 1 on, 0 off, -1 warn */

    /* derived after every read */
    int onoff_announce;         /* announcing is on: announce_period above 0 */
    int64_t cache_swap_max_size; /* total of every "cache_dir" size, KB */
};

struct TenvoConfig2 {
    struct {
        int enable_purge;
    } onoff;
};

#endif
