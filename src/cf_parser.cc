/*
 * The directive table.  Every directive has one row, in the order in which
 * the operations below visit them: its name, its value type, the place of
 * its value (a field of Config, named after the directive but for the few
 * exceptions the rows show), its built-in default and its aliases.  The type
 * names the operations: parse_TYPE and free_TYPE are given the place, dump_TYPE
 * the value, so the compiler checks that the three fit the field.
 *
 * A row whose value type is not built yet is staged: its parser refuses the
 * line, naming the directive, and its default is not applied; the row
 * already names its type and field, so building the type turns STAGED_ROW
 * into ROW and nothing else.
 */
#include "cf_parser.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "HttpHeaderTools.h"
#include "acl.h"
#include "cache_cf.h"
#include "debug.h"
#include "errorpage.h"
#include "external_acl.h"
#include "globals.h"
#include "list.h"
#include "store_dir.h"
#include "store_report.h"
#include "url.h"

namespace {

// One row of the table. The three operations are plain function pointers made from lambdas that
// capture nothing, so a row holds no value itself: each call reaches straight into the global
// setting named in the row.
struct cf_directive {
    // Compared by strcmp, so case counts. default_all also puts it in front of the default to
    // build a complete configuration line.
    const char *name;
    // Room for two aliases and the terminator; the search in parse_line stops only at a null
    // entry, so the last slot can't be given to a third name.
    const char *aliases[3];     /* ends with nullptr */
    // The type as spelled in the row, kept as text for cf_directive_at. Nothing is dispatched on
    // it; the macros have already bound the operations.
    const char *type;
    // Read by default_all, which must not run such a row's parser, and passed on by
    // cf_directive_at. parse_line doesn't test it, because the row's own parse function does the
    // refusing.
    bool staged;
    // Takes no argument: parse_line has consumed only the directive's name, and the rest of the
    // line waits in strtok's saved position.
    void (*parse)(void);
    // Given the entry to write to; the row supplies the directive's name and current value itself.
    void (*dump)(StoreEntry *e);        /* nullptr: dumped with another directive */
    void (*release)(void);              /* nullptr: released with another directive */
    // The text that would follow the name in a configuration file, units included, such as "8 MB".
    // A null pointer means that default_all passes the row by, which differs from a default of
    // "0".
    const char *default_value;          /* nullptr: none */
};

/* Types that borrow the dump or release of another. */
void
dump_eol(StoreEntry *e, const char *name, const char *var)
{
    // An eol value is held as one string just like a string value, so the same output serves both.
    dump_string(e, name, var);
}

// ROW pastes the type's name onto free_, so every type used there needs a function of exactly this
// form, even where the work is the same as for another type.
void
free_eol(char **var)
{
    free_string(var);
}

// The flag is a plain int, and the int * parameter makes the compiler reject an onoff row whose
// field has another type.
void
free_onoff(int *var)
{
    free_int(var);
}

// Also held in an int, so it is released like one; only parsing and dumping have to know about the
// additional state.
void
free_tristate(int *var)
{
    free_int(var);
}

// The chosen whitespace policy is held as an int, so there is nothing beyond the int to release.
void
free_uri_whitespace(int *var)
{
    free_int(var);
}

// The byte and kilobyte types share one int64_t release, since the unit matters when a value is
// read or printed and not when it is given up.
void
free_b_size_t(int64_t *var)
{
    free_size_t(var);
}

// Same release as free_b_size_t. The types stay apart because ROW also derives the parser and the
// dump from the name.
void
free_kb_size_t(int64_t *var)
{
    free_size_t(var);
}

// Receives the address of the list's head pointer, which is what place yields for a wordlist *
// field, and hands that address on so that the head itself can be changed.
void
free_wordlist(wordlist **list)
{
    wordlistDestroy(list);
}

/* What a parser and a release are given: the value's address, or the table
 * itself when the value is a table (header_access, RequestMethodStr). */
template <typename T>
T *
place(T &value)
{
    // For a field that is itself a pointer this adds a level: a char * setting is given to its
    // parser as char **, so the parser can replace the string.
    return &value;
}

// Chosen over the general overload for arrays because it is the more specialised one. Without it,
// an array would arrive as a pointer to the whole array rather than to its first element. The
// length N is dropped here, so the operations on a table have to know its bounds themselves.
template <typename T, size_t N>
T *
place(T (&table)[N])
{
    return table;
}

// The parser of every staged row. A configuration that uses such a directive stops here instead of
// running with the setting silently ignored. Being noreturn, it relies on self_destruct not coming
// back.
[[noreturn]] void
parse_staged(const char *name)
{
    // Logged first, because self_destruct is given no argument and couldn't say which directive
    // was refused.
    debug(3, 0) ("parse_line: the '%s' directive is not supported yet\n", name);
    self_destruct();
}

/* ALIAS(...) after the default: the other names of a directive (two at most). */
#define ALIAS(...) __VA_ARGS__
// __VA_OPT__ adds the comma only when there are names: no alias gives { nullptr }, and one gives
// {"udp_port", nullptr}. Slots left over are zeroed, thus null too. Three names would make four
// initialisers for three slots, which doesn't compile.
#define ALIASES(...) {__VA_ARGS__ __VA_OPT__(,) nullptr}

// The icp_port row, for instance, becomes calls to parse_ushort(place(Config.icp_port)),
// dump_ushort(e, "icp_port", Config.icp_port) and free_ushort(place(Config.icp_port)). The field
// is named inside the lambda bodies, so it is looked up at each call and a dump shows the value of
// that moment, not the one at start-up.
#define ROW(name, type, field, dflt, ...) \
    {name, ALIASES(__VA_ARGS__), #type, false, \
        [] { parse_##type(place(field)); }, \
        [](StoreEntry *e) { dump_##type(e, name, field); }, \
        [] { free_##type(place(field)); }, dflt}

/* The field must exist already; the type's operations need not. */
#define STAGED_ROW(name, type, field, dflt, ...) \
    {name, ALIASES(__VA_ARGS__), #type, true, \
        [] { (void)sizeof(field); parse_staged(name); }, nullptr, nullptr, dflt}

/*
 * A directive whose lines add to the setting of another: its parser is
 * given `into` (the place of that setting, or nothing where the parser
 * finds it itself, as the peer lines do), and that setting's own row dumps
 * and releases what it parsed.
 */
#define PART_ROW(name, type, into, ...) \
    {name, ALIASES(__VA_ARGS__), #type, false, [] { parse_##type(into); }, nullptr, nullptr, nullptr}
// Unlike STAGED_ROW, this drops `into` without compiling it, so a wrong place shows up only once
// the row becomes a PART_ROW. The default is always null, so default_all skips these rows before
// it looks at the staged flag.
#define STAGED_PART_ROW(name, type, into, ...) \
    {name, ALIASES(__VA_ARGS__), #type, true, [] { parse_staged(name); }, nullptr, nullptr, nullptr}

const cf_directive directives[] = {
    ROW("http_port", http_port_list, Config.http_port, nullptr, ALIAS("ascii_port")),
    ROW("https_port", https_port_list, Config.https_port, nullptr),
    ROW("ssl_unclean_shutdown", onoff, Config.ssl_unclean_shutdown, "off"),
    ROW("ssl_engine", string, Config.ssl_engine, nullptr),
    ROW("sslproxy_client_certificate", string, Config.sslproxy_client_certificate, nullptr),
    ROW("sslproxy_client_key", string, Config.sslproxy_client_key, nullptr),
    ROW("sslproxy_version", int, Config.sslproxy_version, "1"),
    ROW("sslproxy_options", string, Config.sslproxy_options, nullptr),
    ROW("sslproxy_cipher", string, Config.sslproxy_cipher, nullptr),
    ROW("sslproxy_cafile", string, Config.sslproxy_cafile, nullptr),
    ROW("sslproxy_capath", string, Config.sslproxy_capath, nullptr),
    ROW("sslproxy_flags", string, Config.sslproxy_flags, nullptr),
    ROW("sslpassword_program", string, Config.sslpassword_program, nullptr),
    ROW("icp_port", ushort, Config.icp_port, "3130", ALIAS("udp_port")),
    ROW("htcp_port", ushort, Config.htcp_port, "4827"),
    ROW("mcast_groups", wordlist, Config.mcast_groups, nullptr),
    ROW("udp_incoming_address", address, Config.udp_incoming_address, "0.0.0.0"),
    ROW("udp_outgoing_address", address, Config.udp_outgoing_address, "255.255.255.255"),
    ROW("cache_peer", peer, Config.cache_peer, nullptr),
    PART_ROW("cache_peer_domain", hostdomain, /* the peer it names */, ALIAS("cache_host_domain")),
    PART_ROW("neighbor_type_domain", hostdomaintype, /* the peer it names */),
    ROW("icp_query_timeout", int, Config.icp_query_timeout, "0"),
    ROW("maximum_icp_query_timeout", int, Config.maximum_icp_query_timeout, "2000"),
    ROW("mcast_icp_query_timeout", int, Config.mcast_icp_query_timeout, "2000"),
    ROW("dead_peer_timeout", time_t, Config.dead_peer_timeout, "10 seconds"),
    ROW("hierarchy_stoplist", wordlist, Config.hierarchy_stoplist, nullptr),
    ROW("cache", acl_access, Config.cache, nullptr, ALIAS("no_cache")),
    ROW("cache_vary", onoff, Config.cache_vary, "on"),
    ROW("broken_vary_encoding", acl_access, Config.broken_vary_encoding, nullptr),
    ROW("cache_mem", b_size_t, Config.cache_mem, "8 MB"),
    ROW("cache_swap_low", int, Config.cache_swap_low, "90"),
    ROW("cache_swap_high", int, Config.cache_swap_high, "95"),
    ROW("maximum_object_size", b_size_t, Config.maximum_object_size, "4096 KB"),
    ROW("minimum_object_size", b_size_t, Config.minimum_object_size, "0 KB"),
    ROW("maximum_object_size_in_memory", b_size_t, Config.maximum_object_size_in_memory, "8 KB"),
    ROW("ipcache_size", int, Config.ipcache_size, "1024"),
    ROW("ipcache_low", int, Config.ipcache_low, "90"),
    ROW("ipcache_high", int, Config.ipcache_high, "95"),
    ROW("fqdncache_size", int, Config.fqdncache_size, "1024"),
    ROW("cache_replacement_policy", removalpolicy, Config.cache_replacement_policy, "lru"),
    ROW("memory_replacement_policy", removalpolicy, Config.memory_replacement_policy, "lru"),
    ROW("cache_dir", cachedir, Config.cache_dir, nullptr),
    ROW("logformat", logformat, Config.logformat, nullptr),
    ROW("access_log", access_log, Config.access_log, nullptr, ALIAS("cache_access_log")),
    ROW("cache_log", string, Config.cache_log, "/tenvo/var/logs/cache.log"),
    ROW("cache_store_log", string, Config.cache_store_log, "/tenvo/var/logs/store.log"),
    ROW("cache_swap_log", string, Config.cache_swap_log, nullptr, ALIAS("cache_swap_state")),
    ROW("emulate_httpd_log", onoff, Config.emulate_httpd_log, "off"),
    ROW("log_ip_on_direct", onoff, Config.log_ip_on_direct, "on"),
    ROW("mime_table", string, Config.mime_table, "/tenvo/etc/mime.conf"),
    ROW("log_mime_hdrs", onoff, Config.log_mime_hdrs, "off"),
    ROW("pid_filename", string, Config.pid_filename, "/tenvo/var/logs/tenvo.pid"),
    ROW("debug_options", eol, Config.debug_options, "ALL,1"),
    ROW("log_fqdn", onoff, Config.log_fqdn, "off"),
    ROW("client_netmask", address, Config.client_netmask, "255.255.255.255"),
    ROW("ftp_user", string, Config.ftp_user, "Tenvo@"),
    ROW("ftp_list_width", int, Config.ftp_list_width, "32"),
    ROW("ftp_passive", onoff, Config.ftp_passive, "on"),
    ROW("ftp_sanitycheck", onoff, Config.ftp_sanitycheck, "on"),
    ROW("ftp_telnet_protocol", onoff, Config.ftp_telnet_protocol, "on"),
    ROW("check_hostnames", onoff, Config.check_hostnames, "on"),
    ROW("allow_underscore", onoff, Config.allow_underscore, "on"),
    ROW("dns_retransmit_interval", time_t, Config.dns_retransmit_interval, "5 seconds"),
    ROW("dns_timeout", time_t, Config.dns_timeout, "2 minutes"),
    ROW("dns_defnames", onoff, Config.dns_defnames, "off"),
    ROW("dns_nameservers", wordlist, Config.dns_nameservers, nullptr),
    ROW("hosts_file", string, Config.hosts_file, "/etc/hosts"),
    ROW("diskd_program", string, Config.diskd_program, "/tenvo/libexec/diskd-daemon"),
    ROW("unlinkd_program", string, Config.unlinkd_program, "/tenvo/libexec/unlinkd"),
    ROW("pinger_program", string, Config.pinger_program, "/tenvo/libexec/pinger"),
    ROW("url_rewrite_program", programline, Config.url_rewrite_program, nullptr, ALIAS("redirect_program")),
    ROW("url_rewrite_children", int, Config.url_rewrite_children, "5", ALIAS("redirect_children")),
    ROW("url_rewrite_concurrency", int, Config.url_rewrite_concurrency, "0", ALIAS("redirect_concurrency")),
    ROW("url_rewrite_host_header", onoff, Config.url_rewrite_host_header, "on", ALIAS("redirect_rewrites_host_header")),
    ROW("url_rewrite_access", acl_access, Config.url_rewrite_access, nullptr, ALIAS("redirector_access")),
    ROW("location_rewrite_program", programline, Config.location_rewrite_program, nullptr),
    ROW("location_rewrite_children", int, Config.location_rewrite_children, "5"),
    ROW("location_rewrite_concurrency", int, Config.location_rewrite_concurrency, "0"),
    ROW("location_rewrite_access", acl_access, Config.location_rewrite_access, nullptr),
    STAGED_ROW("auth_param", authparam, Config.auth_param, nullptr),
    ROW("authenticate_cache_garbage_interval", time_t, Config.authenticate_cache_garbage_interval, "1 hour"),
    ROW("authenticate_ttl", time_t, Config.authenticate_ttl, "1 hour"),
    ROW("authenticate_ip_ttl", time_t, Config.authenticate_ip_ttl, "0 seconds"),
    ROW("external_acl_type", externalAclHelper, Config.external_acl_type, nullptr),
    ROW("wais_relay_host", string, Config.wais_relay_host, nullptr),
    ROW("wais_relay_port", ushort, Config.wais_relay_port, "0"),
    ROW("request_header_max_size", b_size_t, Config.request_header_max_size, "20 KB"),
    ROW("request_body_max_size", b_size_t, Config.request_body_max_size, "0 KB"),
    ROW("refresh_pattern", refreshpattern, Config.refresh_pattern, nullptr),
    ROW("quick_abort_min", kb_size_t, Config.quick_abort_min, "16 KB"),
    ROW("quick_abort_max", kb_size_t, Config.quick_abort_max, "16 KB"),
    ROW("quick_abort_pct", int, Config.quick_abort_pct, "95"),
    ROW("read_ahead_gap", b_size_t, Config.read_ahead_gap, "16 KB"),
    ROW("negative_ttl", time_t, Config.negative_ttl, "5 minutes"),
    ROW("positive_dns_ttl", time_t, Config.positive_dns_ttl, "6 hours"),
    ROW("negative_dns_ttl", time_t, Config.negative_dns_ttl, "1 minute"),
    ROW("range_offset_limit", b_size_t, Config.range_offset_limit, "0 KB"),
    ROW("collapsed_forwarding", onoff, Config.collapsed_forwarding, "off"),
    ROW("refresh_stale_hit", time_t, Config.refresh_stale_hit, "0 seconds"),
    ROW("forward_timeout", time_t, Config.forward_timeout, "4 minutes"),
    ROW("connect_timeout", time_t, Config.connect_timeout, "1 minute"),
    ROW("peer_connect_timeout", time_t, Config.peer_connect_timeout, "30 seconds"),
    ROW("read_timeout", time_t, Config.read_timeout, "15 minutes"),
    ROW("request_timeout", time_t, Config.request_timeout, "5 minutes"),
    ROW("persistent_request_timeout", time_t, Config.persistent_request_timeout, "1 minute"),
    ROW("client_lifetime", time_t, Config.client_lifetime, "1 day"),
    ROW("half_closed_clients", onoff, Config.half_closed_clients, "on"),
    ROW("pconn_timeout", time_t, Config.pconn_timeout, "120 seconds"),
    ROW("ident_timeout", time_t, Config.ident_timeout, "10 seconds"),
    ROW("shutdown_lifetime", time_t, Config.shutdown_lifetime, "30 seconds"),
    ROW("acl", acl, Config.acl, nullptr),
    ROW("http_access", acl_access, Config.http_access, nullptr),
    ROW("http_access2", acl_access, Config.http_access2, nullptr),
    ROW("http_reply_access", acl_access, Config.http_reply_access, nullptr),
    ROW("icp_access", acl_access, Config.icp_access, nullptr),
    ROW("htcp_access", acl_access, Config.htcp_access, nullptr),
    ROW("htcp_clr_access", acl_access, Config.htcp_clr_access, nullptr),
    ROW("miss_access", acl_access, Config.miss_access, nullptr),
    PART_ROW("cache_peer_access", peer_access, /* the peer it names */),
    ROW("ident_lookup_access", acl_access, Config.ident_lookup_access, nullptr),
    ROW("tcp_outgoing_tos", acl_tos, Config.tcp_outgoing_tos, nullptr, ALIAS("tcp_outgoing_dscp", "tcp_outgoing_ds")),
    ROW("tcp_outgoing_address", acl_address, Config.tcp_outgoing_address, nullptr),
    ROW("reply_header_max_size", b_size_t, Config.reply_header_max_size, "20 KB"),
    ROW("reply_body_max_size", body_size_t, Config.reply_body_max_size, nullptr),
    ROW("log_access", acl_access, Config.log_access, nullptr),
    ROW("cache_mgr", string, Config.cache_mgr, "webmaster"),
    ROW("mail_from", string, Config.mail_from, nullptr),
    ROW("mail_program", eol, Config.mail_program, "mail"),
    ROW("cache_effective_user", string, Config.cache_effective_user, "nobody"),
    ROW("cache_effective_group", string, Config.cache_effective_group, nullptr),
    ROW("httpd_suppress_version_string", onoff, Config.httpd_suppress_version_string, "off"),
    ROW("visible_hostname", string, Config.visible_hostname, nullptr),
    ROW("unique_hostname", string, Config.unique_hostname, nullptr),
    ROW("hostname_aliases", wordlist, Config.hostname_aliases, nullptr),
    ROW("umask", int, Config.umask, "027"),
    ROW("announce_period", time_t, Config.announce_period, "0"),
    ROW("announce_host", string, Config.announce_host, "announce.tenvo.invalid"),
    ROW("announce_file", string, Config.announce_file, nullptr),
    ROW("announce_port", ushort, Config.announce_port, "3131"),
    ROW("httpd_accel_no_pmtu_disc", onoff, Config.httpd_accel_no_pmtu_disc, "off"),
    ROW("dns_testnames", wordlist, Config.dns_testnames, nullptr),
    ROW("logfile_rotate", int, Config.logfile_rotate, "10"),
    ROW("append_domain", string, Config.append_domain, nullptr),
    ROW("tcp_recv_bufsize", b_size_t, Config.tcp_recv_bufsize, "0 bytes"),
    ROW("error_map", errormap, Config.error_map, nullptr),
    ROW("err_html_text", eol, Config.err_html_text, nullptr),
    ROW("deny_info", denyinfo, Config.deny_info, nullptr),
    ROW("memory_pools", onoff, Config.memory_pools, "on"),
    ROW("memory_pools_limit", b_size_t, Config.memory_pools_limit, "5 MB"),
    ROW("via", onoff, Config.via, "on"),
    ROW("forwarded_for", onoff, opt_forwarded_for, "on"),
    ROW("log_icp_queries", onoff, Config.log_icp_queries, "on"),
    ROW("icp_hit_stale", onoff, Config.icp_hit_stale, "off"),
    ROW("minimum_direct_hops", int, Config.minimum_direct_hops, "4"),
    ROW("minimum_direct_rtt", int, Config.minimum_direct_rtt, "400"),
    ROW("cachemgr_passwd", cachemgrpasswd, Config.cachemgr_passwd, nullptr),
    ROW("store_avg_object_size", kb_size_t, Config.store_avg_object_size, "13 KB"),
    ROW("store_objects_per_bucket", int, Config.store_objects_per_bucket, "20"),
    ROW("client_db", onoff, Config.client_db, "on"),
    ROW("netdb_low", int, Config.netdb_low, "900"),
    ROW("netdb_high", int, Config.netdb_high, "1000"),
    ROW("netdb_ping_period", time_t, Config.netdb_ping_period, "5 minutes"),
    ROW("query_icmp", onoff, Config.query_icmp, "off"),
    ROW("test_reachability", onoff, Config.test_reachability, "off"),
    ROW("buffered_logs", onoff, Config.buffered_logs, "off"),
    ROW("reload_into_ims", onoff, Config.reload_into_ims, "off"),
    ROW("always_direct", acl_access, Config.always_direct, nullptr),
    ROW("never_direct", acl_access, Config.never_direct, nullptr),
    ROW("header_access", http_header_access, Config.header_access, nullptr),
    ROW("header_replace", http_header_replace, Config.header_access, nullptr),
    ROW("icon_directory", string, Config.icon_directory, "/tenvo/share/icons"),
    ROW("global_internal_static", onoff, Config.global_internal_static, "on"),
    ROW("short_icon_urls", onoff, Config.short_icon_urls, "off"),
    ROW("error_directory", string, Config.error_directory, DEFAULT_ERROR_DIRECTORY),
    ROW("maximum_single_addr_tries", int, Config.maximum_single_addr_tries, "1"),
    ROW("retry_on_error", onoff, Config.retry_on_error, "off"),
    ROW("snmp_port", ushort, Config.snmp_port, "3401"),
    ROW("snmp_access", acl_access, Config.snmp_access, nullptr),
    ROW("snmp_incoming_address", address, Config.snmp_incoming_address, "0.0.0.0"),
    ROW("snmp_outgoing_address", address, Config.snmp_outgoing_address, "255.255.255.255"),
    ROW("as_whois_server", string, Config.as_whois_server, "whois.radb.net"),
    ROW("wccp_router", address, Config.wccp_router, "0.0.0.0"),
    ROW("wccp2_router", sockaddr_in_list, Config.wccp2_router, nullptr),
    ROW("wccp_version", int, Config.wccp_version, "4"),
    ROW("wccp2_rebuild_wait", onoff, Config.wccp2_rebuild_wait, "on"),
    ROW("wccp2_forwarding_method", int, Config.wccp2_forwarding_method, "1"),
    ROW("wccp2_return_method", int, Config.wccp2_return_method, "1"),
    ROW("wccp2_assignment_method", int, Config.wccp2_assignment_method, "1"),
    STAGED_ROW("wccp2_service", wccp2_service, Config.wccp2_service, nullptr),
    STAGED_ROW("wccp2_service_info", wccp2_service_info, Config.wccp2_service, nullptr),
    ROW("wccp2_weight", int, Config.wccp2_weight, "10000"),
    ROW("wccp_address", address, Config.wccp_address, "0.0.0.0"),
    ROW("wccp2_address", address, Config.wccp2_address, "0.0.0.0"),
    STAGED_ROW("delay_pools", delay_pool_count, Config.delay_pools, "0"),
    STAGED_PART_ROW("delay_class", delay_pool_class, &Config.delay_pools),
    STAGED_PART_ROW("delay_access", delay_pool_access, &Config.delay_pools),
    STAGED_PART_ROW("delay_parameters", delay_pool_rates, &Config.delay_pools),
    ROW("delay_initial_bucket_level", ushort, Config.delay_pools.initial, "50"),
    ROW("incoming_icp_average", int, Config.incoming_icp_average, "6"),
    ROW("incoming_http_average", int, Config.incoming_http_average, "4"),
    ROW("incoming_dns_average", int, Config.incoming_dns_average, "4"),
    ROW("min_icp_poll_cnt", int, Config.min_icp_poll_cnt, "8"),
    ROW("min_dns_poll_cnt", int, Config.min_dns_poll_cnt, "8"),
    ROW("min_http_poll_cnt", int, Config.min_http_poll_cnt, "8"),
    ROW("max_open_disk_fds", int, Config.max_open_disk_fds, "0"),
    ROW("offline_mode", onoff, Config.offline_mode, "off"),
    ROW("uri_whitespace", uri_whitespace, Config.uri_whitespace, "strip"),
    ROW("broken_posts", acl_access, Config.broken_posts, nullptr),
    ROW("nonhierarchical_direct", onoff, Config.nonhierarchical_direct, "on"),
    ROW("prefer_direct", onoff, Config.prefer_direct, "off"),
    ROW("strip_query_terms", onoff, Config.strip_query_terms, "on"),
    ROW("coredump_dir", string, Config.coredump_dir, nullptr),
    ROW("redirector_bypass", onoff, Config.redirector_bypass, "off"),
    ROW("ignore_unknown_nameservers", onoff, Config.ignore_unknown_nameservers, "on"),
    ROW("chroot", string, Config.chroot, nullptr),
    ROW("client_persistent_connections", onoff, Config.client_persistent_connections, "on"),
    ROW("server_persistent_connections", onoff, Config.server_persistent_connections, "on"),
    ROW("persistent_connection_after_error", onoff, Config.persistent_connection_after_error, "off"),
    ROW("detect_broken_pconn", onoff, Config.detect_broken_pconn, "off"),
    ROW("balance_on_multiple_ip", onoff, Config.balance_on_multiple_ip, "on"),
    ROW("pipeline_prefetch", onoff, Config.pipeline_prefetch, "off"),
    ROW("extension_methods", extension_method, RequestMethodStr, nullptr),
    ROW("request_entities", onoff, Config.request_entities, "off"),
    ROW("high_response_time_warning", int, Config.high_response_time_warning, "0"),
    ROW("high_page_fault_warning", int, Config.high_page_fault_warning, "0"),
    ROW("high_memory_warning", b_size_t, Config.high_memory_warning, "0"),
    ROW("store_dir_select_algorithm", string, Config.store_dir_select_algorithm, "least-load"),
    ROW("ie_refresh", onoff, Config.ie_refresh, "off"),
    ROW("vary_ignore_expire", onoff, Config.vary_ignore_expire, "off"),
    ROW("sleep_after_fork", int, Config.sleep_after_fork, "0"),
    ROW("minimum_expiry_time", time_t, Config.minimum_expiry_time, "60 seconds"),
    ROW("relaxed_header_parser", tristate, Config.relaxed_header_parser, "on"),
};

#undef ROW
#undef STAGED_ROW
#undef PART_ROW
#undef STAGED_PART_ROW
#undef ALIASES
#undef ALIAS

} // namespace

// Gives one configuration line to the parser of its directive. Returns 1 for a blank line or a
// known directive and 0 for an unknown name. A bad value doesn't show in the result, since the
// parsers return nothing and must report it themselves. The line is cut up in place, so it has to
// be writable.
int
parse_line(char *line)
{
    // Has to come before strtok, which ends the string after the first word; later, only the
    // directive's name would be printed. The text goes through configMaskSecrets because lines can
    // carry passwords.
    debug(3, 10) ("parse_line: %s\n", configMaskSecrets(line));
    // Also starts the scan that the directive's parser carries on. strtok has one saved position,
    // so another scan started between here and d.parse() would lose the rest of the line.
    char *token = strtok(line, w_space);
    // Nothing but separators, or an empty line: accepted as handled, so that the caller doesn't
    // take it for an unknown directive.
    if (token == nullptr)
        return 1;
    // A plain scan from the top. A word that matches no row costs a comparison with every name and
    // alias.
    for (const cf_directive &d : directives) {
        bool match = strcmp(token, d.name) == 0;
        // Skipped when the name itself matched, and left as soon as an alias does. For
        // "redirect_program", the name url_rewrite_program fails, the first alias matches, and the
        // test of !match ends the loop before the next entry is read.
        for (const char *const *alias = d.aliases; !match && *alias; ++alias)
            match = strcmp(token, *alias) == 0;
        if (match) {
            // Runs the real parser or, for a staged row, parse_staged, which doesn't return.
            d.parse();
            return 1;
        }
    }
    // No row has this name. Nothing is logged or changed here, so the caller has to act on the 0.
    return 0;
}

// Runs a built-in line through parse_line as if it had been read from a file, so defaults obey the
// same syntax as a user's lines. The callers below ignore the result, so a misspelled directive in
// a default text would go unnoticed.
int
default_line(const char *text)
{
    // A copy is needed because strtok writes into its input, while callers pass string literals.
    // strtok's saved position may still point here after the return, which static storage keeps
    // valid. The next call overwrites the buffer.
    static char line[CONFIG_LINE_LIMIT];
    // Text of CONFIG_LINE_LIMIT characters or more is cut to fit, and the copy is always
    // terminated.
    snprintf(line, sizeof(line), "%s", text);
    // The global gets its own, whole copy, because parse_line is about to cut up the other one.
    snprintf(config_input_line, sizeof(config_input_line), "%s", text);
    config_lineno++;
    return parse_line(line);
}

// Applies each row's default by composing a line from it: cache_mem with "8 MB" becomes "cache_mem
// 8 MB" and goes through parse_b_size_t. Settings whose default depends on what the file said have
// a null default here and are left to defaults_if_none.
void
default_all(void)
{
    // Stands in for a file name while the built-in lines are parsed.
    cfg_filename = "Default Configuration";
    // Starts the numbering of the built-in lines afresh, whatever was read before.
    config_lineno = 0;
    for (const cf_directive &d : directives) {
        // Rows without a default take no line number either, so the count follows the defaults and
        // not the rows.
        if (d.default_value == nullptr)
            continue;
        // Parsing the line would end in parse_staged and stop the process at every start. Of the
        // staged rows, only delay_pools has a default and gets this far.
        if (d.staged) {
            /* Keeps the positions of the later defaults in messages. */
            config_lineno++;
            continue;
        }
        // May live on the stack, because default_line copies it before parsing.
        char text[CONFIG_LINE_LIMIT];
        // The single space is what lets strtok separate the name from its value again.
        snprintf(text, sizeof(text), "%s %s", d.name, d.default_value);
        default_line(text);
    }
    cfg_filename = "";
}

/* Defaults that count only when the file left the setting empty. */
void
defaults_if_none(void)
{
    // Must run after the file has been read, or every setting would still look empty. Without any
    // cache_dir line, one ufs directory is configured, so the list doesn't stay empty.
    if (check_null_cachedir(Config.cache_dir))
        default_line("cache_dir ufs /tenvo/var/cache 100 16 256");
    // With no rule in the file, requests are refused; a proxy that was never given an access rule
    // does not serve everyone.
    if (check_null_acl_access(Config.http_access))
        default_line("http_access deny all");
    // The one access list here that falls back to allow. Denying would hold back the replies to
    // requests that http_access has already let through.
    if (check_null_acl_access(Config.http_reply_access))
        default_line("http_reply_access allow all");
    // Neighbour queries stay refused until the file names who may send them.
    if (check_null_acl_access(Config.icp_access))
        default_line("icp_access deny all");
    // Tested apart from icp_access, so opening ICP in the file doesn't open HTCP.
    if (check_null_acl_access(Config.htcp_access))
        default_line("htcp_access deny all");
    // A list of its own: a file that sets only htcp_access still gets deny for this one.
    if (check_null_acl_access(Config.htcp_clr_access))
        default_line("htcp_clr_access deny all");
    // Without a rule, no client matches for an ident lookup.
    if (check_null_acl_access(Config.ident_lookup_access))
        default_line("ident_lookup_access deny all");
    // The line carries a size followed by access rules, so its value has a type and an emptiness
    // check of its own rather than those of a plain access list.
    if (check_null_body_size_t(Config.reply_body_max_size))
        default_line("reply_body_max_size 0 allow all");
    // The whole list is replaced by the file's: a single name given there is enough to keep all
    // four of these out.
    if (check_null_wordlist(Config.dns_testnames))
        default_line("dns_testnames localhost example.com example.net example.org");
    // Closed by default like the query protocols above, although snmp_port itself has a default.
    if (check_null_acl_access(Config.snmp_access))
        default_line("snmp_access deny all");
    // This row also has a default in the table, which default_all applies, so the line matters
    // only if the string is null by the time of this check.
    if (check_null_string(Config.as_whois_server))
        default_line("as_whois_server whois.radb.net");
    /* Not applied while its type is not built yet:
     * if (check_null_wccp2_service(Config.wccp2_service)) default_line("wccp2_service standard 0"); */
    if (check_null_string(Config.coredump_dir))
        default_line("coredump_dir none");
}

// Writes the current settings in table order, not in the order of the file, and includes those
// that still have their default. Rows without a dump are skipped: a part row's lines come out with
// the setting they add to, and staged rows have no value to show.
void
dump_config(StoreEntry *entry)
{
    for (const cf_directive &d : directives)
        if (d.dump)
            d.dump(entry);
}

// Releases every setting through its own row. Part rows have no release, so what a
// cache_peer_access line added goes once, along with cache_peer, and not a second time.
void
free_all(void)
{
    // header_access and header_replace name the same table, and each row calls its own release on
    // it. The one that runs first must therefore leave the table fit for the other.
    for (const cf_directive &d : directives)
        if (d.release)
            d.release();
}

// The bound for cf_directive_at. Staged and part rows are counted, aliases are not.
int
cf_directive_count(void)
{
    // Taken from the array itself, so an added row needs no change here.
    return static_cast<int>(sizeof(directives) / sizeof(directives[0]));
}

// Lets other code walk the table without seeing cf_directive or its function pointers. The result
// is a copy, but its strings are literals and stay valid for the life of the process.
cf_directive_info
cf_directive_at(int i)
{
    // Valid indexes run from 0 to the count minus 1. Anything else, such as -1 or the count
    // itself, yields a null name, which a caller can test for.
    if (i < 0 || i >= cf_directive_count())
        return {nullptr, nullptr, false};
    const cf_directive &d = directives[i];
    // Filled by position, so the order here must follow the fields of cf_directive_info: the two
    // strings would swap without a compiler error.
    return {d.name, d.type, d.staged};
}
