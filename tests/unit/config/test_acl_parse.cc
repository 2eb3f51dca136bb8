/*
 * "acl" lines of every type, the access lines that name them and the
 * deny_info entries: what a line is refused with, what it warns about and
 * keeps, and the dump that must read back to the same ACLs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "acl.h"
#include "cf_test.h"
#include "errorpage.h"

namespace {

/* The "acl" lines of a dump. */
std::string
aclLines(const std::string &dump)
{
    // Keeps the order of the dump and ends each line with a newline again. An ACL that a test
    // itself names "all" and gives the value all is dumped with the same text and is left out too,
    // so rows that want to see their ACL must use another name.
    std::istringstream in(dump);
    std::string out;
    /* leaves out the "all" that the fixture defines for the default access lists */
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 4, "acl ") == 0 && line != "acl all src 0.0.0.0/0.0.0.0")
            out += line + "\n";
    return out;
}

// A configuration that must end the program, and what it must say before it does.
struct FatalCase {
    const char *config;
    // The pattern may match anywhere in the output. Dots and carets meant literally need a double
    // backslash here; ".*" bridges the random directory in front of tenvo.conf, and "(.|\n)*" lets
    // a match run across lines.
    const char *message;    /* a regular expression over the log */
};

const FatalCase fatal_cases[] = {
    {"acl\n", "aclParseAclLine: missing ACL name\\."},
    {"acl abcdefghijabcdefghijabcdefghij12 src all\n",
     "aclParseAclLine: ACL name 'abcdefghijabcdefghijabcdefghij12' too long\\. Max 31 characters allowed"},
    {"acl a\n", "aclParseAclLine: missing ACL type\\."},
    {"acl a nosuch 1\n", "aclParseAclLine: Invalid ACL type 'nosuch'"},
    {"acl a Src all\n", "aclParseAclLine: Invalid ACL type 'Src'"},
    {"acl A src all\nacl a dst all\n", "aclParseAclLine: ACL 'A' already exists with different type\\."},
    {"acl t time 23:00-01:00\n", "aclParseTimeSpec: ERROR: Reversed time range in.*tenvo.conf line 1: acl t time 23:00-01:00"},
    {"acl t time 08:00-24:30\n", "aclParseTimeSpec: ERROR: Bad time range '08:00-24:30'"},
    {"acl t time 8:00\n", "aclParseTimeSpec: ERROR: Bad time range '8:00'"},
    {"acl t time mtw\n", "aclParseTimeSpec: Bad Day 'm'"},
    {"acl p port 90-80\n", "aclParsePortRange: Invalid port value"},
    {"acl p port 65536\n", "Bungled .*tenvo.conf line 1: acl p port 65536"},
    {"acl p port http\n", "Bungled .*tenvo.conf line 1: acl p port http"},
    {"acl m method GET NOPE\n", "Bungled .*tenvo.conf line 1: acl m method GET NOPE"},
    {"acl k type fast\n", "unknown acl type argument 'fast'"},
    {"acl n maxconn 1x\n", "Bungled .*tenvo.conf line 1: acl n maxconn 1x"},
    {"acl x src 1.2.3.999\n", "decode_addr: unsafe IP address: '1.2.3.999'"},
    {"acl u max_user_ip -s\n", "Bungled .*tenvo.conf line 1: acl u max_user_ip -s"},
    {"acl c user_cert\n", "Bungled .*tenvo.conf line 1: acl c user_cert"},
    {"acl c user_cert CN a\nacl c user_cert O b\n", "Bungled .*tenvo.conf line 2: acl c user_cert O b"},
    {"acl p proxy_auth REQUIRED\n",
     "Invalid Proxy Auth ACL 'acl p proxy_auth REQUIRED' because no authentication schemes were compiled\\."},
    {"acl p proxy_auth_regex ^a\n",
     "Invalid Proxy Auth ACL 'acl p proxy_auth_regex \\^a' because no authentication schemes were compiled\\."},
    /* A misspelt or empty access line would leave the list open: refused. */
    {"acl all src all\nhttp_access dney all\n",
     "line 2: http_access dney all\n(.|\n)*aclParseAccessLine: expecting 'allow' or 'deny', got 'dney'\\."},
    {"http_access deny\n", "aclParseAccessLine: Access line contains no ACL's, skipping\n(.|\n)*Bungled"},
    {"http_access\n", "aclParseAccessLine: missing 'allow' or 'deny'\\.\n(.|\n)*Bungled"},
    {"icp_access allow nosuch\n", "ACL name 'nosuch' not defined!"},
    {"acl lan src all\nhttp_access deny ! lan\n", "ACL name '' not defined!"},
    /* ACLs must come before the lines that use them. */
    {"http_access allow lan\nacl lan src all\n", "ACL name 'lan' not defined!"},
};

// Each text is read in a process of its own, because a refused line exits instead of returning an
// error.
TEST_F(ConfigTest, AclLinesRefusedWithTheirMessage)
{
    for (const FatalCase &c : fatal_cases) {
        SCOPED_TRACE(c.config);
        // The child must exit with code 1 and write the message to stderr. Changes it makes, such
        // as the one to opt_debug_stderr and the half-read configuration, never reach the parent,
        // so nothing has to be freed between rows.
        EXPECT_EXIT(
            {
                opt_debug_stderr = 0;
                parse(c.config);
            },
            testing::ExitedWithCode(1), c.message);
    }
}

// A configuration that is accepted with complaints: what is logged, and what is left of the ACL.
struct WarnCase {
    const char *config;
    // Each text is looked for on its own; their order is not checked, and other messages do not
    // fail the row.
    std::vector<const char *> logged;
    // Compared in full, so an entry that should have been dropped fails the row. An empty text
    // means that no ACL was kept at all.
    const char *kept;       /* the "acl" lines of the dump */
};

const WarnCase warn_cases[] = {
    /* an entry inside one already there is dropped, in both orders */
    {"acl a src 10.0.0.0/8\nacl a src 10.1.0.0/16\n",
     {"WARNING: '10.1.0.0/255.255.0.0' is a subnetwork of '10.0.0.0/255.0.0.0'\n",
      "WARNING: because of this '10.1.0.0/255.255.0.0' is ignored to keep splay tree searching predictable\n",
      "WARNING: You should probably remove '10.1.0.0/255.255.0.0' from the ACL named 'a'\n"},
     "acl a src 10.0.0.0/255.0.0.0\n"},
    {"acl a src 10.1.0.0/16 10.0.0.0/8\n",
     {"WARNING: '10.1.0.0/255.255.0.0' is a subnetwork of '10.0.0.0/255.0.0.0'\n",
      "WARNING: because of this '10.0.0.0/255.0.0.0' is ignored to keep splay tree searching predictable\n",
      "WARNING: You should probably remove '10.1.0.0/255.255.0.0' from the ACL named 'a'\n"},
     "acl a src 10.1.0.0/255.255.0.0\n"},
    {"acl r dst 10.0.0.1-10.0.0.9 10.0.0.5\n",
     {"WARNING: '10.0.0.5' is a subnetwork of '10.0.0.1-10.0.0.9'\n"},
     "acl r dst 10.0.0.1-10.0.0.9\n"},
    {"acl a src 192.168.1.7/24\n",
     {"aclParseIpData: WARNING: Netmask masks away part of the specified IP in '192.168.1.7/24'\n"},
     "acl a src 192.168.1.0/255.255.255.0\n"},
    {"acl a src 10/8\n",
     {"aclParseIpData: WARNING: Netmask masks away part of the specified IP in '10/8'\n"},
     "acl a src 255.0.0.0/255.0.0.0\n"},
    {"acl a myip 10.0.0.0/33 1.2.3 name.test/24 127.0.0.1\n",
     {"decode_addr: Invalid IP address '33'\n",
      "aclParseIpData: Ignoring invalid IP acl entry: unknown netmask '33'\n",
      "decode_addr: Invalid IP address '1.2.3'\n",
      "aclParseIpData: Ignoring invalid IP acl entry: unknown first address '1.2.3'\n",
      "aclParseIpData: Ignoring invalid IP acl entry: unknown first address 'name.test'\n"},
     "acl a myip 127.0.0.1\n"},
    {"acl a src 1.2.3.4-5.6.7\n",
     {"aclParseIpData: Ignoring invalid IP acl entry: unknown second address '5.6.7'\n",
      "aclParseAclLine: WARNING: empty ACL: acl a src 1.2.3.4-5.6.7"},
     ""},
    {"acl d dstdomain .dom.test web.dom.test\n",
     {"WARNING: 'web.dom.test' is a subdomain of '.dom.test'\n",
      "WARNING: because of this 'web.dom.test' is ignored to keep splay tree searching predictable\n",
      "WARNING: You should probably remove 'web.dom.test' from the ACL named 'd'\n"},
     "acl d dstdomain .dom.test\n"},
    {"acl d dstdomain WEB.dom.test .Dom.test\n",
     {"WARNING: 'web.dom.test' is a subdomain of '.dom.test'\n",
      "WARNING: because of this '.dom.test' is ignored to keep splay tree searching predictable\n",
      "WARNING: You should probably remove 'web.dom.test' from the ACL named 'd'\n"},
     "acl d dstdomain web.dom.test\n"},
    {"acl r url_regex -i ^http:// +i [ x\n",
     {"aclParseRegexList: Invalid regular expression '['"},
     "acl r url_regex -i ^http://\nacl r url_regex x\n"},
    {"acl h req_header\nacl h req_header User-Agent\nacl h req_header Accept -i x\n",
     {"aclParseHeader: No data defined ''\n", "aclParseHeader: No pattern defined 'User-Agent'\n"},
     "acl h req_header Accept -i x\n"},
    {"acl m max_user_ip 3\nacl m max_user_ip 5\n",
     {"Attempting to alter already set User max IP acl\n"},
     "acl m max_user_ip 3\n"},
    {"acl e dstdomain\n", {"aclParseAclLine: WARNING: empty ACL: acl e dstdomain"}, ""},
    {"acl u ident\n", {"aclParseUserList: No data defined\n"}, ""},
};

TEST_F(ConfigTest, AclValuesWarnAndKeepTheRest)
{
    for (const WarnCase &c : warn_cases) {
        SCOPED_TRACE(c.config);
        std::string log;
        {
            // The capture lives in this inner block only, so it is gone before the dump and the
            // next row. Its text is copied to log first for that reason.
            LogCapture capture(2);
            // A bad value inside a known directive does not count as an unrecognised line, so the
            // result is still 0.
            EXPECT_EQ(parse(c.config), 0);
            log = capture.text();
        }
        for (const char *m : c.logged)
            EXPECT_NE(log.find(m), std::string::npos) << m << "\n" << log;
        EXPECT_EQ(aclLines(dump()), c.kept);
        // Many rows reuse the name a or r, with different types in between; the old ACLs must be
        // gone before the next reading.
        configFreeMemory();
    }
}

// What a configuration looks like when it is dumped. The dump is a normal form and may differ from
// the text that was read.
struct DumpCase {
    const char *config;
    const char *dumped;
    // True unless a row says otherwise, so a row needs only its two texts. With false the row
    // stops after the first dump.
    bool reads_back = true;
};

const DumpCase dump_cases[] = {
    {"acl a src all\n", "acl a src 0.0.0.0/0.0.0.0\n"},
    {"acl a dst 10.0.0.1-10.0.0.9/255.255.255.0 10.0.1.0/24\n",
     "acl a dst 10.0.0.0-10.0.0.0/255.255.255.0\nacl a dst 10.0.1.0/255.255.255.0\n"},
    {"acl t time MTWHF 08:00-17:30\n", "acl t time -MTWHF- 08:00-17:30\n"},
    {"acl t time 09:00-10:00\n", "acl t time SMTWHFA 09:00-10:00\n"},
    {"acl t time A\n", "acl t time ------A 00:00-24:00\n"},
    {"acl t time D 08:00-09:00 S\nacl t time -M 23:00-24:00\n",
     "acl t time -MTWHF- 08:00-09:00\nacl t time S------ 00:00-24:00\nacl t time -M----- 23:00-24:00\n"},
    {"acl p port 80 1025-65535\nacl q myport 3128\n", "acl p port 80\nacl p port 1025-65535\nacl q myport 3128\n"},
    {"acl u ident -i Alice Bob\n", "acl u ident -i\nacl u ident alice\nacl u ident bob\n"},
    {"acl u ext_user REQUIRED\n", "acl u ext_user REQUIRED\n"},
    /* "-i" on a later line folds the names kept so far as well */
    {"acl u ident Carol\nacl u ident -i Alice\nacl u ident Dave Carol\n",
     "acl u ident -i\nacl u ident alice\nacl u ident carol\nacl u ident dave\n"},
    {"acl k type auth accel\nacl k type transparent\n",
     "acl k type accelerated\nacl k type internal\nacl k type transparent\n"},
    {"acl p proto HTTP ftp nosuch\n", "acl p proto http\nacl p proto ftp\nacl p proto NONE\n"},
    {"acl m method get PURGE\n", "acl m method GET\nacl m method PURGE\n"},
    {"acl c maxconn 5\n", "acl c maxconn 5\n"},
    {"acl s src_as 64512 64513\n", "acl s src_as 64512\nacl s src_as 64513\n"},
    {"acl s snmp_community public Private\n", "acl s snmp_community public\nacl s snmp_community Private\n"},
    {"acl g urlgroup one\n", "acl g urlgroup one\n"},
    {"acl h rep_header Content-Type -i ^text/ +i html\nacl h rep_header X-Own y\n",
     "acl h rep_header Content-Type -i ^text/ +i html\nacl h rep_header X-Own y\n"},
    {"acl h req_header Accept +i a -i b c\n", "acl h req_header Accept a -i b c\n"},
    {"acl m max_user_ip -s 2 extra\n", "acl m max_user_ip -s 2\n"},
    {"acl c user_cert CN b a a\nacl c user_cert cn c\n",
     "acl c user_cert CN a\nacl c user_cert CN b\nacl c user_cert CN c\n"},
    {"acl b browser -i Mozilla\nacl b browser ^curl\n", "acl b browser -i Mozilla\nacl b browser ^curl\n"},
    {"acl r url_regex -i Foo bar +i Baz\n", "acl r url_regex -i Foo\nacl r url_regex -i bar\nacl r url_regex Baz\n"},
    {"acl r referrer_regex x\nacl d domain Web.Test\nacl q pattern \\.gif$\n",
     "acl r referer_regex x\nacl d dstdomain web.test\nacl q urlpath_regex \\.gif$\n"},
};

// Goes round twice: text to dump, then that dump to a second dump, which must be identical. A dump
// that loses or bends a value would change on the second pass.
TEST_F(ConfigTest, AclDumpReadsBackToTheSameAcls)
{
    for (const DumpCase &c : dump_cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(parse(c.config), 0);
        std::string first = aclLines(dump());
        EXPECT_EQ(first, c.dumped);
        // Without this the second reading would add to the ACLs of the first, and the comparison
        // below would prove nothing.
        configFreeMemory();
        if (!c.reads_back)
            continue;
        // The input is now the dump and not the row's own text. aclLines has taken out the
        // fixture's "all", and parse() adds it again.
        EXPECT_EQ(parse(first), 0);
        EXPECT_EQ(aclLines(dump()), first);
        configFreeMemory();
    }
}

// Directives that take allow and deny lines. Two of them, no_cache and redirector_access, are
// other spellings that are dumped under a different name.
const char *const access_rows[] = {
    "cache", "no_cache", "broken_vary_encoding", "url_rewrite_access", "redirector_access",
    "location_rewrite_access", "http_access", "http_access2", "http_reply_access", "icp_access",
    "htcp_access", "htcp_clr_access", "miss_access", "ident_lookup_access", "log_access",
    "always_direct", "never_direct", "snmp_access", "broken_posts",
};

TEST_F(ConfigTest, AccessListsKeepTheirLinesInOrder)
{
    for (const char *row : access_rows) {
        SCOPED_TRACE(row);
        // The name to expect in the dump: no_cache is printed as cache, and redirector_access as
        // url_rewrite_access. The other rows print as they were written.
        std::string name = strcmp(row, "no_cache") == 0 ? "cache" :
            strcmp(row, "redirector_access") == 0 ? "url_rewrite_access" : row;
        /* ACL names are case-insensitive in references too */
        EXPECT_EQ(parse(std::string("acl all src all\nacl Lan src 10.0.0.0/8\n") + row + " allow LAN\n" + row +
                      " deny !lan all\n"),
                  0);
        // The newline put in front lets the search demand a line start even for the first line of
        // the dump. Otherwise a short name could be found at the end of a longer one.
        std::string d = "\n" + dump();
        // The words come back as Allow and Deny, and the ACL as Lan, the way it was defined,
        // although the lines referred to LAN and lan. The "!" stays with its name.
        const std::string lines = name + " Allow Lan\n" + name + " Deny !Lan all\n";
        EXPECT_NE(d.find("\n" + lines), std::string::npos) << d;
        configFreeMemory();
        /* the dumped lines read back to the same list */
        EXPECT_EQ(parse("acl all src all\nacl Lan src 10.0.0.0/8\n" + lines), 0);
        // The text read this time has the capitals of the dump, so the reader must accept "Allow"
        // and "Deny" as well as the lower-case words.
        EXPECT_NE(("\n" + dump()).find("\n" + lines), std::string::npos);
        configFreeMemory();
    }
}

TEST_F(ConfigTest, PurgeMethodInHttpAccessIsFound)
{
    // Both ACLs test methods, but only p names PURGE, and only icp_access refers to p. The first
    // list must therefore give 0 and the second 1, even though its line is a deny.
    EXPECT_EQ(parse("acl p method PURGE\nacl g method GET\nhttp_access allow g\nicp_access deny p\n"), 0);
    EXPECT_EQ(aclPurgeMethodInUse(Config.http_access), 0);
    EXPECT_EQ(aclPurgeMethodInUse(Config.icp_access), 1);
    // An ACL of another type, an unknown name and a null name all give 0; the caller need not
    // check the name beforehand.
    EXPECT_EQ(aclIsProxyAuth("G"), 0);
    EXPECT_EQ(aclIsProxyAuth("nosuch"), 0);
    EXPECT_EQ(aclIsProxyAuth(nullptr), 0);
    // The name is found whatever its case. p is the first ACL in the file and so the head of the
    // list; the "all" of the fixture comes after it.
    EXPECT_EQ(aclFindByName("P"), Config.acl);
}

/* Feeds one line to a parser that reads the words after the directive. */
template <typename T>
void
parseWords(void (*parser)(T **), T **head, const char *words)
{
    // The directive word is there only to be stepped over. The parser fetches its words by
    // continuing the same strtok run, so nothing may call strtok on another text in between.
    snprintf(config_input_line, sizeof(config_input_line), "deny_info %s", words);
    // This cuts the line after its first word in place, so from here on config_input_line reads as
    // "deny_info" alone.
    strtok(config_input_line, w_space);
    // The parser gets the address of the head, which lets it start an empty list as well as add to
    // one.
    parser(head);
}

TEST_F(ConfigTest, DenyInfoSkipsRedirectsUnlessAllowed)
{
    // A list owned by the test and not the one in Config, so the fixture does not free it and the
    // test has to.
    acl_deny_info_list *list = nullptr;
    LogCapture capture(1);
    // The first two lines both name lan, one with a URL and one with a page name. The third has a
    // page but no ACL, and the fourth has nothing.
    parseWords(aclParseDenyInfoLine, &list, "http://errors.test/denied lan");
    parseWords(aclParseDenyInfoLine, &list, "ERR_CUSTOM_PAGE other lan");
    parseWords(aclParseDenyInfoLine, &list, "ERR_LONELY");
    parseWords(aclParseDenyInfoLine, &list, "");
    std::string log = capture.text();
    EXPECT_NE(log.find("aclParseDenyInfoLine: deny_info line contains no ACL's, skipping\n"), std::string::npos);
    EXPECT_NE(log.find("aclParseDenyInfoLine: missing 'error page' parameter.\n"), std::string::npos);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    // Only two entries may exist: the incomplete lines were logged and left no trace in the list.
    EXPECT_EQ(list->next->next, nullptr);
    int url_page = list->err_page_id;
    int plain_page = list->next->err_page_id;
    EXPECT_NE(url_page, plain_page);
    // The last argument says whether a redirect may be answered. With 1 the first entry for lan
    // wins, which is the URL; with 0 that entry is passed over and the search goes on to the page
    // in the second.
    EXPECT_EQ(aclGetDenyInfoPage(&list, "lan", 1), url_page);
    EXPECT_EQ(aclGetDenyInfoPage(&list, "lan", 0), plain_page);
    EXPECT_EQ(aclGetDenyInfoPage(&list, "other", 1), plain_page);
    // The case of the name counts here, unlike in access lines, where LAN would find lan. An
    // unknown or null name gives ERR_NONE.
    EXPECT_EQ(aclGetDenyInfoPage(&list, "LAN", 1), ERR_NONE);
    EXPECT_EQ(aclGetDenyInfoPage(&list, nullptr, 1), ERR_NONE);
    // Takes the address of the head so that it can set it to null after freeing the entries.
    aclDestroyDenyInfoList(&list);
    EXPECT_EQ(list, nullptr);
    /* the pages were registered as a reading would: released as after one */
    errorClean();
}

// A plain TEST without the fixture: turning words into codes and back needs no configuration.
TEST(AclTypes, WordsAndCodes)
{
    // Two words may share one code. "domain" is read as ACL_DSTDOMAIN, yet the code is always
    // written back as "dstdomain", the spelling seen in dumps.
    EXPECT_EQ(aclStrToType("domain"), ACL_DSTDOMAIN);
    EXPECT_EQ(aclStrToType("referrer_regex"), ACL_REFERER_REGEX);
    // Type words are matched with their case, so "DST" is unknown although "dst" is valid.
    EXPECT_EQ(aclStrToType("DST"), ACL_UNKNOWN);
    EXPECT_STREQ(aclTypeToStr(ACL_DSTDOMAIN), "dstdomain");
    EXPECT_STREQ(aclTypeToStr(ACL_EXT_USER_REGEX), "ext_user_regex");
    // Zero and the count itself lie just outside the codes that have words; both give "ERROR" and
    // not a null pointer or a read past the table.
    EXPECT_STREQ(aclTypeToStr(0), "ERROR");
    EXPECT_STREQ(aclTypeToStr(ACL_TYPE_COUNT), "ERROR");
    // Adding or removing a type changes this number, so the line has to be changed along with it.
    EXPECT_EQ(ACL_TYPE_COUNT, 38);
}

} // namespace
