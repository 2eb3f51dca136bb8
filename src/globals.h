/*
 * Process-wide records and flags.  Defined once in globals.cc.
 */
#ifndef TENVO_GLOBALS_H
#define TENVO_GLOBALS_H

#include <ctime>
#include <sys/time.h>
#include <netinet/in.h>

#include "current_time.h"
#include "settings.h"

/* Size of the descriptor table; the open-files limit is kept below it. */
#define Tenvo_MaxFD 8192

extern TenvoConfig Config;
extern TenvoConfig2 Config2;

/* The current time (current_time, current_dtime, tenvo_curtime) is in current_time.h. */

extern int shutting_down;          /* a shutdown is in progress */
extern int reconfiguring;
extern int store_dirs_rebuilding;  /* cache directories still rebuilding */
extern int opt_catch_signals;      /* cleared by -C */
extern int opt_send_signal;        /* a -k word is being sent; -1 when not */
extern int opt_parse_cfg_only;     /* "-k parse": only check the configuration */
extern int opt_forwarded_for;      /* "forwarded_for" */
extern int opt_reuseaddr;
extern int refresh_nocache_hack;   /* some refresh rule softens client reloads */
extern char *ConfigFile;                  /* -f, TENVO_DIRECTORY or DefaultConfigFile */
extern const char *const DefaultConfigFile;
extern int opt_dns_tests;                 /* cleared by -D */
extern int opt_foreground_rebuild;        /* -F */
extern int opt_no_daemon;                 /* -N; always 1: the process stays in the foreground */
extern int opt_store_doublecheck;         /* -S */
extern int opt_reload_hit_only;           /* -Y */
extern char *opt_syslog_facility;         /* -l facility */
extern int opt_create_swap_dirs;          /* -z */
extern int icpPortNumOverride;            /* -u port; 1 when not given */
extern int configured_once;               /* start-up has completed */
extern struct timeval tenvo_start;        /* when the process started */
extern void *sbrk_start;                  /* the heap's end at start */          /* set address reuse on listening sockets; cleared by -R */

/* 127.0.0.1, 0.0.0.0 and the system's "no address" value 255.255.255.255. */
extern struct in_addr local_addr;
extern struct in_addr any_addr;
extern struct in_addr no_addr;

/* Listening HTTP and HTTPS sockets. */
#define MAXHTTPPORTS 128
extern int HttpSockets[MAXHTTPPORTS];
extern int NHttpSockets;
extern int theInIcpConnection;
/* Accepted client connections and ICP datagrams read. */
extern int incoming_sockets_accepted;
extern int theOutIcpConnection;

extern const char *const appname;
extern const char *const version_string;
extern const char *const full_appname_string;
extern const char *visible_appname_string;
extern const char *const dash_str;
extern const char *const null_string;
extern const char *const localhost;
extern const char *const w_space;

#endif
