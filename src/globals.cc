/*
 * Gives the process-wide settings, clocks, option flags, socket numbers and fixed strings their
 * storage and starting values. There are no functions here: other code reads and changes these
 * objects directly, so the values below are what it sees until something assigns to them. Plain
 * objects without an initialiser, such as current_time and HttpSockets, start zeroed because they
 * have static storage.
 */
#include "globals.h"

#include <arpa/inet.h>

TenvoConfig Config;
TenvoConfig2 Config2;

struct timeval current_time;
double current_dtime = 0.0;
time_t tenvo_curtime = 0;

int shutting_down = 0;
int reconfiguring = 0;
/* the validation pass counts the last one down */
int store_dirs_rebuilding = 1;
int opt_catch_signals = 1;
int opt_send_signal = -1;
int opt_parse_cfg_only = 0;
int opt_forwarded_for = 1;
int opt_reuseaddr = 1;
int refresh_nocache_hack = 0;

/* The byte order of s_addr is the network's; the first byte is 127. */
struct in_addr local_addr = {(in_addr_t)htonl(0x7f000001)};
struct in_addr any_addr = {INADDR_ANY};
struct in_addr no_addr = {INADDR_NONE};

int HttpSockets[MAXHTTPPORTS];
int NHttpSockets = 0;
// Starts at -1 because 0 is a valid descriptor number.
int theInIcpConnection = -1;
int incoming_sockets_accepted = 0;
int theOutIcpConnection = -1;

const char *const appname = "tenvo";
const char *const version_string = TENVO_VERSION;
const char *const full_appname_string = "tenvo/" TENVO_VERSION;
// Unlike full_appname_string, this pointer is not const, so it can be pointed at another string.
const char *visible_appname_string = "tenvo/" TENVO_VERSION;
const char *const dash_str = "-";
const char *const null_string = "";
const char *const localhost = "127.0.0.1";
const char *const w_space = " \t\n\r";

char *ConfigFile = nullptr;
const char *const DefaultConfigFile = "/tenvo/etc/tenvo.conf";
int opt_dns_tests = 1;
int opt_foreground_rebuild = 0;
int opt_no_daemon = 0;
int opt_store_doublecheck = 0;
int opt_reload_hit_only = 0;
char *opt_syslog_facility = nullptr;
int opt_create_swap_dirs = 0;
int icpPortNumOverride = 1;
int configured_once = 0;
struct timeval tenvo_start;
void *sbrk_start = nullptr;
