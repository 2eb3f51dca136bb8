/*
 * Checks the parser and the dump against this table of directives, which gives each one its
 * aliases and the kind of value it takes. sample() turns a row's position, counted from 1, into an
 * input value and the dump text it should give; the tests join these into a configuration, parse
 * it, dump it and compare the text. Row order therefore decides both the sample values and the
 * expected dump. Further tests cover aliases, staged directives, defaults and freeing. Config,
 * opt_forwarded_for and the parser's file name and line counter are globals shared by the tests,
 * so cases that end in a fatal exit run in a child process through EXPECT_EXIT.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "cache_cf.h"
#include "cf_parser.h"
#include "cf_test.h"
#include "globals.h"
#include "list.h"
#include "store_test_util.h"

using ::testing::ExitedWithCode;

namespace {

/* How a directive's value is written; K_staged: its type is not built yet. */
enum Kind {
    K_int,
    K_onoff,
    // Besides on and off this takes a third word, warn; sample() uses on and warn.
    K_tristate,
    K_string,
    // The value is the rest of the line, blanks included.
    K_eol,
    K_time_t,
    K_b_size_t,
    // Kept and dumped in KB, unlike K_b_size_t, which is dumped in bytes.
    K_kb_size_t,
    K_ushort,
    // Several words on one input line come back in the dump as one line per word.
    K_wordlist,
    K_uri_whitespace,
    K_removalpolicy,
    K_acl,      /* takes an access line */
    K_port,     /* a listening port or address list: the row number as port */
    K_address,  /* one IPv4 address */
    K_own,      /* a value type whose own module's tests cover it */
    K_staged
};

// A row carries no number of its own: the loops count positions from 1, so inserting a row shifts
// the sample values of the rows after it.
struct Row {
    const char *name;
    // Other names the parser accepts for the directive; the dump uses the name above instead.
    std::vector<const char *> aliases;
    // Selects the case in sample() and, through takesValue(), whether the round-trip tests write a
    // line for the row at all.
    Kind kind;
};

/* Every directive in table order. */
const Row rows[] = {
    {"http_port", {"ascii_port"}, K_port},
    {"https_port", {}, K_own},
    {"ssl_unclean_shutdown", {}, K_onoff},
    {"ssl_engine", {}, K_string},
    {"sslproxy_client_certificate", {}, K_own},
    {"sslproxy_client_key", {}, K_own},
    {"sslproxy_version", {}, K_int},
    {"sslproxy_options", {}, K_string},
    {"sslproxy_cipher", {}, K_string},
    {"sslproxy_cafile", {}, K_string},
    {"sslproxy_capath", {}, K_string},
    {"sslproxy_flags", {}, K_string},
    {"sslpassword_program", {}, K_string},
    {"icp_port", {"udp_port"}, K_ushort},
    {"htcp_port", {}, K_ushort},
    {"mcast_groups", {}, K_wordlist},
    {"udp_incoming_address", {}, K_address},
    {"udp_outgoing_address", {}, K_address},
    {"cache_peer", {}, K_own},
    {"cache_peer_domain", {"cache_host_domain"}, K_own},
    {"neighbor_type_domain", {}, K_own},
    {"icp_query_timeout", {}, K_int},
    {"maximum_icp_query_timeout", {}, K_int},
    {"mcast_icp_query_timeout", {}, K_int},
    {"dead_peer_timeout", {}, K_time_t},
    {"hierarchy_stoplist", {}, K_wordlist},
    {"cache", {"no_cache"}, K_acl},
    {"cache_vary", {}, K_onoff},
    {"broken_vary_encoding", {}, K_acl},
    {"cache_mem", {}, K_b_size_t},
    {"cache_swap_low", {}, K_int},
    {"cache_swap_high", {}, K_int},
    {"maximum_object_size", {}, K_b_size_t},
    {"minimum_object_size", {}, K_b_size_t},
    {"maximum_object_size_in_memory", {}, K_b_size_t},
    {"ipcache_size", {}, K_int},
    {"ipcache_low", {}, K_int},
    {"ipcache_high", {}, K_int},
    {"fqdncache_size", {}, K_int},
    {"cache_replacement_policy", {}, K_removalpolicy},
    {"memory_replacement_policy", {}, K_removalpolicy},
    {"cache_dir", {}, K_own},
    {"logformat", {}, K_own},
    {"access_log", {"cache_access_log"}, K_own},
    {"cache_log", {}, K_string},
    {"cache_store_log", {}, K_string},
    {"cache_swap_log", {"cache_swap_state"}, K_string},
    {"emulate_httpd_log", {}, K_onoff},
    {"log_ip_on_direct", {}, K_onoff},
    {"mime_table", {}, K_string},
    {"log_mime_hdrs", {}, K_onoff},
    {"pid_filename", {}, K_string},
    {"debug_options", {}, K_eol},
    {"log_fqdn", {}, K_onoff},
    {"client_netmask", {}, K_address},
    {"ftp_user", {}, K_string},
    {"ftp_list_width", {}, K_int},
    {"ftp_passive", {}, K_onoff},
    {"ftp_sanitycheck", {}, K_onoff},
    {"ftp_telnet_protocol", {}, K_onoff},
    {"check_hostnames", {}, K_onoff},
    {"allow_underscore", {}, K_onoff},
    {"dns_retransmit_interval", {}, K_time_t},
    {"dns_timeout", {}, K_time_t},
    {"dns_defnames", {}, K_onoff},
    {"dns_nameservers", {}, K_wordlist},
    {"hosts_file", {}, K_string},
    {"diskd_program", {}, K_string},
    {"unlinkd_program", {}, K_string},
    {"pinger_program", {}, K_string},
    {"url_rewrite_program", {"redirect_program"}, K_own},
    {"url_rewrite_children", {"redirect_children"}, K_int},
    {"url_rewrite_concurrency", {"redirect_concurrency"}, K_int},
    {"url_rewrite_host_header", {"redirect_rewrites_host_header"}, K_onoff},
    {"url_rewrite_access", {"redirector_access"}, K_acl},
    {"location_rewrite_program", {}, K_own},
    {"location_rewrite_children", {}, K_int},
    {"location_rewrite_concurrency", {}, K_int},
    {"location_rewrite_access", {}, K_acl},
    {"auth_param", {}, K_staged},
    {"authenticate_cache_garbage_interval", {}, K_time_t},
    {"authenticate_ttl", {}, K_time_t},
    {"authenticate_ip_ttl", {}, K_time_t},
    {"external_acl_type", {}, K_staged},
    {"wais_relay_host", {}, K_string},
    {"wais_relay_port", {}, K_ushort},
    {"request_header_max_size", {}, K_b_size_t},
    {"request_body_max_size", {}, K_b_size_t},
    {"refresh_pattern", {}, K_own},
    {"quick_abort_min", {}, K_kb_size_t},
    {"quick_abort_max", {}, K_kb_size_t},
    {"quick_abort_pct", {}, K_int},
    {"read_ahead_gap", {}, K_b_size_t},
    {"negative_ttl", {}, K_time_t},
    {"positive_dns_ttl", {}, K_time_t},
    {"negative_dns_ttl", {}, K_time_t},
    {"range_offset_limit", {}, K_b_size_t},
    {"collapsed_forwarding", {}, K_onoff},
    {"refresh_stale_hit", {}, K_time_t},
    {"forward_timeout", {}, K_time_t},
    {"connect_timeout", {}, K_time_t},
    {"peer_connect_timeout", {}, K_time_t},
    {"read_timeout", {}, K_time_t},
    {"request_timeout", {}, K_time_t},
    {"persistent_request_timeout", {}, K_time_t},
    {"client_lifetime", {}, K_time_t},
    {"half_closed_clients", {}, K_onoff},
    {"pconn_timeout", {}, K_time_t},
    {"ident_timeout", {}, K_time_t},
    {"shutdown_lifetime", {}, K_time_t},
    {"acl", {}, K_own},
    {"http_access", {}, K_acl},
    {"http_access2", {}, K_acl},
    {"http_reply_access", {}, K_acl},
    {"icp_access", {}, K_acl},
    {"htcp_access", {}, K_acl},
    {"htcp_clr_access", {}, K_acl},
    {"miss_access", {}, K_acl},
    {"cache_peer_access", {}, K_own},
    {"ident_lookup_access", {}, K_acl},
    {"tcp_outgoing_tos", {"tcp_outgoing_dscp", "tcp_outgoing_ds"}, K_own},
    {"tcp_outgoing_address", {}, K_own},
    {"reply_header_max_size", {}, K_b_size_t},
    {"reply_body_max_size", {}, K_acl},
    {"log_access", {}, K_acl},
    {"cache_mgr", {}, K_string},
    {"mail_from", {}, K_string},
    {"mail_program", {}, K_eol},
    {"cache_effective_user", {}, K_string},
    {"cache_effective_group", {}, K_string},
    {"httpd_suppress_version_string", {}, K_onoff},
    {"visible_hostname", {}, K_string},
    {"unique_hostname", {}, K_string},
    {"hostname_aliases", {}, K_wordlist},
    {"umask", {}, K_int},
    {"announce_period", {}, K_time_t},
    {"announce_host", {}, K_string},
    {"announce_file", {}, K_string},
    {"announce_port", {}, K_ushort},
    {"httpd_accel_no_pmtu_disc", {}, K_onoff},
    {"dns_testnames", {}, K_wordlist},
    {"logfile_rotate", {}, K_int},
    {"append_domain", {}, K_string},
    {"tcp_recv_bufsize", {}, K_b_size_t},
    {"error_map", {}, K_own},
    {"err_html_text", {}, K_eol},
    {"deny_info", {}, K_own},
    {"memory_pools", {}, K_onoff},
    {"memory_pools_limit", {}, K_b_size_t},
    {"via", {}, K_onoff},
    {"forwarded_for", {}, K_onoff},
    {"log_icp_queries", {}, K_onoff},
    {"icp_hit_stale", {}, K_onoff},
    {"minimum_direct_hops", {}, K_int},
    {"minimum_direct_rtt", {}, K_int},
    {"cachemgr_passwd", {}, K_own},
    {"store_avg_object_size", {}, K_kb_size_t},
    {"store_objects_per_bucket", {}, K_int},
    {"client_db", {}, K_onoff},
    {"netdb_low", {}, K_int},
    {"netdb_high", {}, K_int},
    {"netdb_ping_period", {}, K_time_t},
    {"query_icmp", {}, K_onoff},
    {"test_reachability", {}, K_onoff},
    {"buffered_logs", {}, K_onoff},
    {"reload_into_ims", {}, K_onoff},
    {"always_direct", {}, K_acl},
    {"never_direct", {}, K_acl},
    {"header_access", {}, K_own},
    {"header_replace", {}, K_own},
    {"icon_directory", {}, K_string},
    {"global_internal_static", {}, K_onoff},
    {"short_icon_urls", {}, K_onoff},
    {"error_directory", {}, K_string},
    {"maximum_single_addr_tries", {}, K_int},
    {"retry_on_error", {}, K_onoff},
    {"snmp_port", {}, K_ushort},
    {"snmp_access", {}, K_acl},
    {"snmp_incoming_address", {}, K_address},
    {"snmp_outgoing_address", {}, K_address},
    {"as_whois_server", {}, K_string},
    {"wccp_router", {}, K_address},
    {"wccp2_router", {}, K_port},
    {"wccp_version", {}, K_int},
    {"wccp2_rebuild_wait", {}, K_onoff},
    {"wccp2_forwarding_method", {}, K_int},
    {"wccp2_return_method", {}, K_int},
    {"wccp2_assignment_method", {}, K_int},
    {"wccp2_service", {}, K_staged},
    {"wccp2_service_info", {}, K_staged},
    {"wccp2_weight", {}, K_int},
    {"wccp_address", {}, K_address},
    {"wccp2_address", {}, K_address},
    {"delay_pools", {}, K_staged},
    {"delay_class", {}, K_staged},
    {"delay_access", {}, K_staged},
    {"delay_parameters", {}, K_staged},
    {"delay_initial_bucket_level", {}, K_ushort},
    {"incoming_icp_average", {}, K_int},
    {"incoming_http_average", {}, K_int},
    {"incoming_dns_average", {}, K_int},
    {"min_icp_poll_cnt", {}, K_int},
    {"min_dns_poll_cnt", {}, K_int},
    {"min_http_poll_cnt", {}, K_int},
    {"max_open_disk_fds", {}, K_int},
    {"offline_mode", {}, K_onoff},
    {"uri_whitespace", {}, K_uri_whitespace},
    {"broken_posts", {}, K_acl},
    {"nonhierarchical_direct", {}, K_onoff},
    {"prefer_direct", {}, K_onoff},
    {"strip_query_terms", {}, K_onoff},
    {"coredump_dir", {}, K_string},
    {"redirector_bypass", {}, K_onoff},
    {"ignore_unknown_nameservers", {}, K_onoff},
    {"chroot", {}, K_string},
    {"client_persistent_connections", {}, K_onoff},
    {"server_persistent_connections", {}, K_onoff},
    {"persistent_connection_after_error", {}, K_onoff},
    {"detect_broken_pconn", {}, K_onoff},
    {"balance_on_multiple_ip", {}, K_onoff},
    {"pipeline_prefetch", {}, K_onoff},
    {"extension_methods", {}, K_own},
    {"request_entities", {}, K_onoff},
    {"high_response_time_warning", {}, K_int},
    {"high_page_fault_warning", {}, K_int},
    {"high_memory_warning", {}, K_b_size_t},
    {"store_dir_select_algorithm", {}, K_string},
    {"ie_refresh", {}, K_onoff},
    {"vary_ignore_expire", {}, K_onoff},
    {"sleep_after_fork", {}, K_int},
    {"minimum_expiry_time", {}, K_time_t},
    {"relaxed_header_parser", {}, K_tristate},
};

// Gets the dump as a string by letting dump_config write into a report entry and reading the
// entry's text back.
std::string
dumpText()
{
    // A new entry for each call, so the text holds one dump and nothing from an earlier one.
    ReportEntry e;
    dump_config(e.get());
    return e.text();
}

// The line ends are dropped, so an element can be compared with a literal that has no "\n", and a
// final line end adds no empty element.
std::vector<std::string>
splitLines(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

/*
 * A value for row n of the table and the dump line it gives.  Values differ
 * from row to row so that two rows sharing one setting would show; on/off
 * values follow bit `bit` of the row number.
 */
void
sample(const Row &r, int n, int bit, std::string &value, std::string &dumped)
{
    // Callers count from 1 and the table has 232 rows, so this is never 0 and fits a port number
    // as well as one part of an IPv4 address.
    std::string num = std::to_string(n);
    // On/off settings have too few values to be unique in one pass. Any two row numbers below 256
    // differ in at least one of bits 0 to 7, so two such rows get different values in at least one
    // of the eight passes. Row 3 (binary 11) is set in passes 0 and 1, row 28 (binary 11100) in
    // passes 2, 3 and 4.
    bool set = (n >> bit) & 1;
    std::string name = r.name;
    switch (r.kind) {
    case K_int:
    case K_ushort:
        /* the post-read step refuses more than 10 tries */
        if (name == "maximum_single_addr_tries")
            num = std::to_string(1 + n % 10);
        // icp_port is row 14, so it reads "14" and dumps "icp_port 14".
        value = num;
        dumped = name + " " + num + "\n";
        break;
    case K_onoff:
        // "enable" is accepted as another word for on, and the dump writes the plain "on", so this
        // also checks that the written form is not simply echoed.
        value = set ? "enable" : "off";
        dumped = name + (set ? " on\n" : " off\n");
        break;
    case K_tristate:
        // The capital letter checks that the word is matched whatever its case, while the dump is
        // in lower case. The last row, 232 (binary 11101000), gets "Warn" in passes 3, 5, 6 and 7.
        value = set ? "Warn" : "on";
        dumped = name + (set ? " warn\n" : " on\n");
        break;
    // The braces are required: a jump to a later case label may not pass the initialisation of
    // text.
    case K_string: {
        /* append_domain must begin with a dot */
        std::string text = (name == "append_domain" ? ".s" : "s") + num;
        /* the post-read step builds the TLS client context from these */
        if (name == "ssl_engine")
            text = "default";
        else if (name == "sslproxy_options")
            text = "0x" + num;
        else if (name == "sslproxy_cipher")
            text = "HIGH:s" + num;
        else if (name == "sslproxy_flags")
            text = "NO_DEFAULT_CA";
        // Strings come back unchanged. The fixed words for ssl_engine and sslproxy_flags carry no
        // row number, but they differ from each other and from the numbered strings, so a shared
        // field would still show.
        value = text;
        dumped = name + " " + text + "\n";
        break;
    }
    case K_eol:
        // The blank inside the value shows that the whole rest of the line is kept, not just its
        // first word.
        value = "e " + num;
        dumped = name + " e " + num + "\n";
        break;
    case K_time_t: {
        /* the post-read step raises positive_dns_ttl to negative_dns_ttl */
        int minutes = (name == "positive_dns_ttl") ? n + 1000 : n;
        // Written in minutes and dumped in seconds, so the unit conversion is tested too:
        // dead_peer_timeout, row 25, reads "25 minutes" and dumps "1500 seconds". positive_dns_ttl
        // stands one row before negative_dns_ttl, so without the added 1000 its value would be a
        // minute the smaller, be raised, and no longer match the text expected here.
        value = std::to_string(minutes) + " minutes";
        dumped = name + " " + std::to_string(minutes * 60) + " seconds\n";
        break;
    }
    case K_b_size_t:
        // cache_mem, row 30, reads "30 KB" and dumps "30720 bytes".
        value = num + " KB";
        dumped = name + " " + std::to_string(n * 1024) + " bytes\n";
        break;
    case K_kb_size_t:
        // The input unit is one step above the unit of the setting, so a missing conversion would
        // show: 5 MB must come back as 5120 KB.
        value = num + " MB";
        dumped = name + " " + std::to_string(n * 1024) + " KB\n";
        break;
    case K_wordlist:
        // mcast_groups, row 16, reads "w16 x16" and dumps two lines, "mcast_groups w16" and then
        // "mcast_groups x16", in the order given.
        value = "w" + num + " x" + num;
        dumped = name + " w" + num + "\n" + name + " x" + num + "\n";
        break;
    case K_uri_whitespace: {
        static const char *const words[] = {"strip", "allow", "encode", "chop", "deny"};
        // The remainder stays within 0 to 4, the indexes of the five words. One row has this kind,
        // so words repeating every five rows cannot hide a shared setting.
        value = words[n % 5];
        dumped = name + " " + words[n % 5] + "\n";
        break;
    }
    case K_removalpolicy:
        // A policy is a type followed by its arguments; the argument carries the row number, so
        // the two policy rows differ although both are "heap".
        value = "heap p" + num;
        dumped = name + " heap p" + num + "\n";
        break;
    case K_address:
        value = "10." + std::to_string(bit) + ".0." + num;
        dumped = name + " " + value + "\n";
        break;
    case K_port:
        value = num;
        dumped = name + " 0.0.0.0:" + num + "\n";
        break;
    case K_acl:
    case K_own:
    case K_staged:
        // Clears whatever the caller's strings held, so a row without a sample adds no text;
        // callers use takesValue() to leave these rows out of the input.
        value.clear();
        dumped.clear();
        break;
    }
}

// True for the kinds that sample() gives a value. A new kind counts as taking one unless it is
// excluded here, so it needs its own case in sample() as well.
bool
takesValue(const Row &r)
{
    return r.kind != K_staged && r.kind != K_acl && r.kind != K_own;
}

} // namespace

// Adding or removing a directive or alias means changing these totals together with the table. The
// 232 is also the count that the test of the parser's own table expects.
TEST(ConfigTable, HoldsEveryDirectiveAndAlias)
{
    size_t aliases = 0;
    for (const Row &r : rows)
        aliases += r.aliases.size();
    EXPECT_EQ(sizeof(rows) / sizeof(rows[0]), 232u);
    EXPECT_EQ(aliases, 13u);
}

// Writes one file with a line for each row that takes a value, and compares the entire dump as one
// string. A wrong value, a missing or extra line and a wrong order all fail the same comparison.
TEST_F(ConfigTest, EveryDirectiveParsesIntoItsOwnSettingAndDumpsInTableOrder)
{
    // Eight passes cover the eight bits that are enough to tell row numbers up to 255 apart; a
    // table with more than 255 rows would need another pass.
    for (int bit = 0; bit < 8; bit++) {
        SCOPED_TRACE(bit);
        std::string file;
        std::string expected;
        int n = 0;
        for (const Row &r : rows) {
            // Counted before any row is skipped, so n stays the position in the table and agrees
            // with the numbering in the alias test.
            ++n;
            std::string value, dumped;
            sample(r, n, bit, value, dumped);
            /* a file without cache_dir lines gets the default directory */
            if (strcmp(r.name, "cache_dir") == 0)
                expected += "cache_dir ufs /tenvo/var/cache 100 16 256\n";
            /* the fixture defines "all"; access lists left empty get their defaults */
            static const std::map<std::string, const char *> if_none = {
                {"acl", "all src 0.0.0.0/0.0.0.0"},
                {"http_access", "Deny all"},
                {"http_reply_access", "Allow all"},
                {"icp_access", "Deny all"},
                {"htcp_access", "Deny all"},
                {"htcp_clr_access", "Deny all"},
                {"ident_lookup_access", "Deny all"},
                {"reply_body_max_size", "0 Allow all"},
                {"snmp_access", "Deny all"},
            };
            // This has to come before the skip below: these rows take no sample value, yet their
            // default lines belong in the expected dump at their place in table order.
            if (auto d = if_none.find(r.name); d != if_none.end())
                expected += std::string(r.name) + " " + d->second + "\n";
            if (!takesValue(r))
                continue;
            file += std::string(r.name) + " " + value + "\n";
            expected += dumped;
        }
        // Zero means that no line went unrecognised. Word lists and ports would pile up over the
        // passes if settings were carried over, so the comparison below relies on each parse
        // starting from a cleared configuration.
        EXPECT_EQ(parse(file), 0);
        std::string got = dumpText();
        EXPECT_EQ(got, expected);
        if (bit == 0) {
            /* The dump reads back as the same configuration. */
            EXPECT_EQ(parse(got), 0);
            // Compared with the original expectation once more, so units such as "bytes" and
            // "seconds" must be readable as input, and the default access and cache_dir lines, now
            // written out in the file, must not be added a second time.
            EXPECT_EQ(dumpText(), expected);
        }
    }
}

// Uses each alias in place of its directive's name. Of the 13 aliases, the six whose rows take a
// sample value are tried; the others belong to access-line or K_own rows.
TEST_F(ConfigTest, AliasesActAsTheirDirectiveAndDumpUnderItsName)
{
    int n = 0;
    for (const Row &r : rows) {
        // Counted ahead of the skip, so that the sample is the one for the row's place in the
        // table.
        ++n;
        if (!takesValue(r))
            continue;
        for (const char *alias : r.aliases) {
            SCOPED_TRACE(alias);
            std::string value, dumped;
            sample(r, n, 0, value, dumped);
            EXPECT_EQ(parse(std::string(alias) + " " + value + "\n"), 0);
            /* "\n" in front: the first directive's line starts the dump */
            std::string d = "\n" + dumpText();
            // dumped ends in a line end, so with the "\n" in front the search matches a whole
            // line: "icp_port 14" is not found inside "icp_port 145" or behind a longer name.
            EXPECT_NE(d.find("\n" + dumped), std::string::npos) << d;
            // The line end before and the blank after the alias limit this to a line that starts
            // with that exact word.
            EXPECT_EQ(d.find(std::string("\n") + alias + " "), std::string::npos);
        }
    }
}

// Expects a fatal exit rather than a skipped line, so a configuration that uses one of these
// directives does not start with the setting ignored.
TEST_F(ConfigTest, StagedDirectivesAreRefusedByName)
{
    for (const Row &r : rows) {
        if (r.kind != K_staged)
            continue;
        // The name goes in front of the aliases. The staged rows have no aliases at present, so
        // each list holds just the name.
        std::vector<const char *> names = r.aliases;
        names.insert(names.begin(), r.name);
        for (const char *word : names) {
            SCOPED_TRACE(word);
            std::string line = std::string(word) + " some value\n";
            // The exit ends a child process, so the loop goes on and the flag set inside does not
            // change here. The pattern is matched against the child's stderr: the first message
            // names the directive, the fatal line gives the word as written, and the middle part
            // lets any text, further lines included, stand between them.
            EXPECT_EXIT(
                {
                    opt_debug_stderr = 0;
                    parse(line);
                },
                ExitedWithCode(1),
                std::string("the '") + r.name + "' directive is not supported yet\n(.|\n)*FATAL: Bungled tenvo.conf line 1: " + word);
        }
    }
}

TEST_F(ConfigTest, NamesMatchExactly)
{
    // Of the five lines, the two with capitals and the one with an extra letter are counted as
    // unrecognised. The tab is accepted as a separator, and the line of blanks is not counted.
    EXPECT_EQ(parse("Icp_port 1\nicp_portx 2\nicp_port\t3\n \t \nICP_PORT 4\n"), 3);
    // 3 comes from the one exact spelling; a 1, 2 or 4 would mean that another line had matched.
    EXPECT_EQ(Config.icp_port, 3);
}

// Parses an empty file, so what the dump shows comes from the defaults and the fixture alone. The
// list is a selection in table order, not the complete dump.
TEST_F(ConfigTest, BuiltInDefaults)
{
    EXPECT_EQ(parse(""), 0);
    // Sizes and times appear in the units of the dump: 8388608 bytes is 8 MB, and 21600 seconds is
    // 6 hours.
    const char *expected[] = {
        "ssl_unclean_shutdown off",
        "sslproxy_version 1",
        "icp_port 3130",
        "htcp_port 4827",
        "dead_peer_timeout 10 seconds",
        "cache_mem 8388608 bytes",
        "maximum_object_size 4194304 bytes",
        "minimum_object_size 0 bytes",
        "cache_replacement_policy lru",
        "memory_replacement_policy lru",
        "cache_log /tenvo/var/logs/cache.log",
        "cache_store_log /tenvo/var/logs/store.log",
        "mime_table /tenvo/etc/mime.conf",
        "pid_filename /tenvo/var/logs/tenvo.pid",
        "debug_options ALL,1",
        "ftp_user Tenvo@",
        "check_hostnames on",
        "dns_timeout 120 seconds",
        "hosts_file /etc/hosts",
        "diskd_program /tenvo/libexec/diskd-daemon",
        "unlinkd_program /tenvo/libexec/unlinkd",
        "pinger_program /tenvo/libexec/pinger",
        "url_rewrite_children 5",
        "request_header_max_size 20480 bytes",
        "quick_abort_min 16 KB",
        "positive_dns_ttl 21600 seconds",
        "client_lifetime 86400 seconds",
        "cache_mgr webmaster",
        "mail_program mail",
        "cache_effective_user nobody",
        "umask 23",
        "announce_period 31536000 seconds",
        "announce_port 3131",
        "logfile_rotate 10",
        "memory_pools on",
        "memory_pools_limit 5242880 bytes",
        "forwarded_for on",
        "store_avg_object_size 13 KB",
        "icon_directory /tenvo/share/icons",
        "error_directory /tenvo/share/errors/English",
        "snmp_port 3401",
        "wccp_version 4",
        "wccp2_weight 10000",
        "delay_initial_bucket_level 50",
        "uri_whitespace strip",
        "strip_query_terms on",
        "coredump_dir none",
        "high_memory_warning 0 bytes",
        "store_dir_select_algorithm least-load",
        "minimum_expiry_time 60 seconds",
        "relaxed_header_parser on",
    };
    std::vector<std::string> got = splitLines(dumpText());
    // Each search starts at the previous match, so a line that is present but stands earlier in
    // the dump counts as missing.
    size_t at = 0;
    for (const char *line : expected) {
        SCOPED_TRACE(line);
        /* present, and in table order */
        auto it = std::find(got.begin() + at, got.end(), line);
        // Stops the test here, because there would be no valid position from which to search for
        // the next line.
        ASSERT_NE(it, got.end());
        at = it - got.begin();
    }
    EXPECT_EQ(Config.delay_pools.initial, 50);
    // This setting is a global of its own and not a member of Config, so it is checked separately.
    EXPECT_EQ(opt_forwarded_for, 1);
    EXPECT_EQ(Config.uri_whitespace, URI_WHITESPACE_STRIP);
    EXPECT_EQ(Config.relaxed_header_parser, 1);
    EXPECT_NE(Config.announce_host, nullptr);
    EXPECT_NE(Config.as_whois_server, nullptr);
    int testnames = 0;
    for (const wordlist *w = Config.dns_testnames; w; w = w->next)
        testnames++;
    // The default for this list is four names; DefaultsIfNoneOnlyFillEmptySettings relies on it
    // being more than one.
    EXPECT_EQ(testnames, 4);
    /* Settings without a default stay empty (the fixture names this cache). */
    EXPECT_STREQ(Config.visible_hostname, "config.test");
    EXPECT_EQ(Config.cache_swap_log, nullptr);
    EXPECT_EQ(Config.dns_nameservers, nullptr);
}

// Covers the numbering used in messages about bad defaults, and that default_all leaves the file
// name empty when it is done.
TEST_F(ConfigTest, DefaultsAreNumberedAsDefaultConfiguration)
{
    free_all();
    default_all();
    /* One line per built-in default, those not applied yet included. */
    EXPECT_EQ(config_lineno, 160);
    EXPECT_STREQ(cfg_filename, "");
    EXPECT_EXIT(
        {
            cfg_filename = "Default Configuration";
            config_lineno = 6;
            default_line("sslproxy_version many");
        },
        ExitedWithCode(1), "FATAL: Bungled Default Configuration line 7: sslproxy_version many");
}

// Both settings have defaults, "none" and a list of four names. The defaults must stay out once
// the file gives a value, rather than replace it or be appended to it.
TEST_F(ConfigTest, DefaultsIfNoneOnlyFillEmptySettings)
{
    EXPECT_EQ(parse("coredump_dir /var/core\ndns_testnames one.example\n"), 0);
    std::string d = dumpText();
    EXPECT_NE(d.find("coredump_dir /var/core\n"), std::string::npos);
    EXPECT_EQ(d.find("coredump_dir none"), std::string::npos);
    // A null next shows that the list holds the one name from the file and none of the defaults.
    EXPECT_EQ(Config.dns_testnames->next, nullptr);
    EXPECT_STREQ(Config.dns_testnames->key, "one.example");
}

// Off is the opposite of the default, so the parser must have written the global flag and the dump
// must have read it back from there.
TEST_F(ConfigTest, ForwardedForLivesInItsFlag)
{
    EXPECT_EQ(parse("forwarded_for off\n"), 0);
    EXPECT_EQ(opt_forwarded_for, 0);
    EXPECT_NE(dumpText().find("\nforwarded_for off\n"), std::string::npos);
}

// The settings checked here hold something before the call, from the file or from a default such
// as icp_port 3130, so null or 0 afterwards shows that they were emptied and not put back to their
// defaults.
TEST_F(ConfigTest, FreeAllEmptiesEverySetting)
{
    EXPECT_EQ(parse("visible_hostname v\nhostname_aliases a b\ncache_replacement_policy heap GDSF\n"), 0);
    configFreeMemory();
    EXPECT_EQ(Config.visible_hostname, nullptr);
    EXPECT_EQ(Config.cache_log, nullptr);
    EXPECT_EQ(Config.hostname_aliases, nullptr);
    EXPECT_EQ(Config.dns_testnames, nullptr);
    EXPECT_EQ(Config.cache_replacement_policy, nullptr);
    EXPECT_EQ(Config.icp_port, 0);
    EXPECT_EQ(Config.cache_mem, 0);
    EXPECT_EQ(Config.client_lifetime, 0);
    EXPECT_EQ(Config.memory_pools, 0);
    EXPECT_EQ(Config.delay_pools.initial, 0);
    EXPECT_EQ(opt_forwarded_for, 0);
}

// Each line is a size followed by an access rule, and the lines form a list.
TEST_F(ConfigTest, BodySizeLinesTakeAnAccessLine)
{
    EXPECT_EQ(parse("acl all src all\nreply_body_max_size 100 allow all\nreply_body_max_size 5 deny !all\n"), 0);
    std::string d = dumpText();
    // Both lines are searched as one string, so they must be next to each other and in file order.
    // The dump capitalises the action and keeps the "!" of a negated ACL.
    EXPECT_NE(d.find("reply_body_max_size 100 Allow all\nreply_body_max_size 5 Deny !all\n"), std::string::npos) << d;
    // An ACL name that was not defined earlier is fatal, not skipped, so a rule cannot quietly
    // lose one of its conditions.
    EXPECT_EXIT(
        {
            opt_debug_stderr = 0;
            parse("reply_body_max_size 100 allow nosuch\n");
        },
        ExitedWithCode(1), "ACL name 'nosuch' not defined!");
}
