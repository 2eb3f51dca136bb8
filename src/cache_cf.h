/*
 * The configuration reader: it fills the settings records (settings.h) from
 * the configuration file, and the value types of the directive table.
 */
#ifndef TENVO_CACHE_CF_H
#define TENVO_CACHE_CF_H

#include <cstdint>
#include <ctime>

#include "cbdata.h"
#include "list.h"
#include "neighbors.h"
#include "settings.h"

struct StoreEntry;

/*
 * The configuration reader.  A value that a parser cannot accept ends the
 * process through self_destruct ("Bungled ..."); lines that no directive
 * knows are counted and returned by parseConfigFile.
 */
#define CONFIG_LINE_LIMIT 5120          /* a physical line, terminator included */

extern char config_input_line[CONFIG_LINE_LIMIT];
extern int config_lineno;
extern const char *cfg_filename;
extern const char *const list_sep;

int parseConfigFile(const char *file_name);
/* Banner texts: "%s:%d (%s)" of the unique host name, first port and application; ThisCache2 with a blank in front. */
extern char ThisCache[512];
extern char ThisCache2[512];
/* The "-k parse" exit status of an error count: the status has 8 bits. */
int configParseExitStatus(int error_count);
[[noreturn]] void self_destruct(void);
void configFreeMemory(void);
void configDoConfigure(void);
void requirePathnameExists(const char *name, const char *path);
/* A copy of a configuration text with its passwords masked, for logs. */
const char *configMaskSecrets(const char *text);

long xatol(const char *token);
int xatoi(const char *token);
unsigned short xatos(const char *token);
double xatof(const char *token);
int GetInteger(void);
unsigned short GetShort(void);
int64_t GetOffT(void);
char *strtokFile(void);

void parseTimeLine(time_t *tptr, const char *units);
void parseBytesLine(int64_t *bptr, const char *units);

/* The scalar value types of the directive table. */
void parse_int(int *var);
void dump_int(StoreEntry *entry, const char *name, int var);
void free_int(int *var);
void parse_onoff(int *var);
void dump_onoff(StoreEntry *entry, const char *name, int var);
void parse_tristate(int *var);
void dump_tristate(StoreEntry *entry, const char *name, int var);
void parse_string(char **var);
void dump_string(StoreEntry *entry, const char *name, const char *var);
void free_string(char **var);
int check_null_string(const char *s);
void parse_eol(char **var);
void parse_time_t(time_t *var);
void dump_time_t(StoreEntry *entry, const char *name, time_t var);
void free_time_t(time_t *var);
void parse_b_size_t(int64_t *var);
void dump_b_size_t(StoreEntry *entry, const char *name, int64_t var);
void parse_kb_size_t(int64_t *var);
void dump_kb_size_t(StoreEntry *entry, const char *name, int64_t var);
void free_size_t(int64_t *var);
void parse_ushort(unsigned short *var);
void dump_ushort(StoreEntry *entry, const char *name, unsigned short var);
void free_ushort(unsigned short *var);
void parse_wordlist(wordlist **list);
void dump_wordlist(StoreEntry *entry, const char *name, const wordlist *list);
int check_null_wordlist(const wordlist *w);
void parse_body_size_t(dlink_list *bodylist);
void dump_body_size_t(StoreEntry *entry, const char *name, const dlink_list &bodylist);
void free_body_size_t(dlink_list *bodylist);
int check_null_body_size_t(const dlink_list &bodylist);
void parse_uri_whitespace(int *var);
void dump_uri_whitespace(StoreEntry *entry, const char *name, int var);
void parse_removalpolicy(RemovalPolicySettings **settings);
void dump_removalpolicy(StoreEntry *entry, const char *name, const RemovalPolicySettings *settings);
void free_removalpolicy(RemovalPolicySettings **settings);
int check_null_acl_access(const acl_access *a);
/* "refresh_pattern": the rules in file order; a bad expression drops its line. */
void parse_refreshpattern(refreshpattern **head);
void dump_refreshpattern(StoreEntry *entry, const char *name, const refreshpattern *head);
void free_refreshpattern(refreshpattern **head);

/* "error_map" lines and helper program lines ("url_rewrite_program"). */
void parse_errormap(errormap_t **head);
void dump_errormap(StoreEntry *entry, const char *name, const errormap_t *map);
void free_errormap(errormap_t **head);
void parse_programline(wordlist **line);
void dump_programline(StoreEntry *entry, const char *name, const wordlist *line);
void free_programline(wordlist **line);

/* "logformat" definitions (newest first) and "access_log" lines (in file order). */
void parse_logformat(logformat **head);
void dump_logformat(StoreEntry *entry, const char *name, logformat *definitions);
void free_logformat(logformat **head);
void parse_access_log(access_log **logs);
void dump_access_log(StoreEntry *entry, const char *name, const access_log *logs);
void free_access_log(access_log **logs);

/* Listening ports and address lists. */
void parse_sockaddr_in_list(sockaddr_in_list **head);
void dump_sockaddr_in_list(StoreEntry *entry, const char *name, const sockaddr_in_list *s);
void free_sockaddr_in_list(sockaddr_in_list **head);
void parse_http_port_list(http_port_list **head);
void parse_http_port_specification(http_port_list *s, char *token);
void parse_http_port_option(http_port_list *s, char *token);
void dump_generic_http_port(StoreEntry *entry, const char *name, const http_port_list *s);
void dump_http_port_list(StoreEntry *entry, const char *name, const http_port_list *s);
void free_http_port_list(http_port_list **head);
/* The free function of the "http_port_list" callback-data type: the entry's texts. */
void free_generic_http_port_data(void *data);
/* "https_port": the list holds https_port_list entries (see above). */
void parse_https_port_list(http_port_list **head);
/* The run-time id of the "https_port_list" callback-data type. */
extern cbdata_type CBDATA_https_port_list;
void dump_https_port_list(StoreEntry *entry, const char *name, const http_port_list *s);
void free_https_port_list(http_port_list **head);

/* Single addresses and the outgoing address and TOS rules ("tcp_outgoing_*"). */
void parse_address(struct in_addr *addr);
void dump_address(StoreEntry *entry, const char *name, struct in_addr addr);
void free_address(struct in_addr *addr);
void parse_acl_address(acl_address **head);
void dump_acl_address(StoreEntry *entry, const char *name, const acl_address *head);
void free_acl_address(acl_address **head);
void parse_acl_tos(acl_tos **head);
void dump_acl_tos(StoreEntry *entry, const char *name, const acl_tos *head);
void free_acl_tos(acl_tos **head);
void parse_denyinfo(acl_deny_info_list **head);
void dump_denyinfo(StoreEntry *entry, const char *name, const acl_deny_info_list *head);
void free_denyinfo(acl_deny_info_list **head);

/* "cachemgr_passwd": dumped with every password but "none" and "disable" masked. */
void parse_cachemgrpasswd(cachemgr_passwd_t **head);
void dump_cachemgrpasswd(StoreEntry *entry, const char *name, const cachemgr_passwd_t *list);
void free_cachemgrpasswd(cachemgr_passwd_t **head);

/* Peers: "cache_peer" lines and the lines that add to a named peer. */
peer_t parseNeighborType(const char *s);
const char *peer_type_str(peer_t type);
void parse_peer(peer **head);
void dump_peer(StoreEntry *entry, const char *name, peer *p);
void free_peer(peer **head);
void parse_hostdomain(void);
void parse_hostdomaintype(void);
void parse_peer_access(void);

#endif
