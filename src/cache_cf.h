/*
 * The settings record and the derived record.  Each field holds the value of
 * the directive named beside it; the configuration reader fills them.
 */
#ifndef TENVO_CACHE_CF_H
#define TENVO_CACHE_CF_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>

struct peer;

/* One "http_port" / "https_port" line: the fields other modules read. */
struct http_port_list {
    http_port_list *next;
    struct sockaddr_in s;
};

/*
 * Every field is named after the directive whose value it holds; the
 * configuration reader fills it.  Derived values say so.
 */
struct TenvoConfig {
    char *cache_log;
    int logfile_rotate;
    char *debug_options;
    char *cache_mgr;
    char *mail_from;
    char *mail_program;
    char *visible_hostname;
    char *unique_hostname;
    char *pid_filename;
    char *chroot;
    char *hosts_file;
    char *append_domain;
    size_t append_domain_len;   /* derived: strlen(append_domain) */
    http_port_list *http_port;
    http_port_list *https_port;
    int buffered_logs;
    int memory_pools;
    int64_t memory_pools_limit; /* bytes */
    peer *cache_peer;           /* in configuration order */
    int npeers;                 /* derived: number of cache_peer lines */
};

struct TenvoConfig2 {
    struct {
        int enable_purge;
    } onoff;
};

#endif
