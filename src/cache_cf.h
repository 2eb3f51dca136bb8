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

struct TenvoConfig {
    struct {
        char *log;           /* cache_log */
        int rotateNumber;    /* logfile_rotate */
    } Log;
    char *debugOptions;      /* debug_options */
    char *adminEmail;        /* cache_mgr */
    char *EmailFrom;         /* mail_from */
    char *EmailProgram;      /* mail_program */
    char *visibleHostname;   /* visible_hostname */
    char *uniqueHostname;    /* unique_hostname */
    char *pidFilename;       /* pid_filename */
    char *chroot_dir;        /* chroot */
    char *etcHostsPath;      /* hosts_file */
    char *appendDomain;      /* append_domain */
    size_t appendDomainLen;
    struct {
        http_port_list *http;   /* http_port */
        http_port_list *https;  /* https_port */
    } Sockaddr;
    struct {
        int buffered_logs;   /* buffered_logs */
        int mem_pools;       /* memory_pools */
    } onoff;
    struct {
        int64_t limit;       /* memory_pools_limit, bytes */
    } MemPools;
    peer *peers;             /* cache_peer, in configuration order */
    int npeers;
};

struct TenvoConfig2 {
    struct {
        int enable_purge;
    } onoff;
};

#endif
