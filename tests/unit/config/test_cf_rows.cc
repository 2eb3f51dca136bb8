/*
 * Every row of the directive table, walked from the table itself rather
 * than from a transcription: a value read for a directive is what its dump
 * writes back under its name, and no other directive's dump moves.  A row
 * that parsed into one field and dumped another, or two rows sharing one
 * field by mistake, fails here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cache_cf.h"
#include "cf_parser.h"
#include "cf_test.h"

namespace {

struct Sample {
    const char *value;
    std::vector<const char *> dumped;   /* each one line: the directive name, a blank, this */
};

/*
 * Two values per type, unlike each other, so that at least one differs
 * from any default.  A type without samples says why no line of it can be
 * read here.
 */
struct TypeSamples {
    const char *type;
    std::vector<Sample> samples;
    const char *why_none;
};

const TypeSamples types[] = {
    {"int", {{"3", {"3"}}, {"7", {"7"}}}, nullptr},
    {"onoff", {{"on", {"on"}}, {"off", {"off"}}}, nullptr},
    {"tristate", {{"warn", {"warn"}}, {"off", {"off"}}}, nullptr},
    {"string", {{"s1", {"s1"}}, {".s2", {".s2"}}}, nullptr},
    {"eol", {{"one", {"one"}}, {"two  words", {"two  words"}}}, nullptr},
    {"time_t", {{"3 minutes", {"180 seconds"}}, {"2 hours", {"7200 seconds"}}}, nullptr},
    {"b_size_t", {{"3 KB", {"3072 bytes"}}, {"2 MB", {"2097152 bytes"}}}, nullptr},
    {"kb_size_t", {{"3 MB", {"3072 KB"}}, {"5 KB", {"5 KB"}}}, nullptr},
    {"ushort", {{"3", {"3"}}, {"65535", {"65535"}}}, nullptr},
    {"wordlist", {{"w1 w2", {"w1", "w2"}}, {"x", {"x"}}}, nullptr},
    {"uri_whitespace", {{"encode", {"encode"}}, {"deny", {"deny"}}}, nullptr},
    {"removalpolicy", {{"heap GDSF", {"heap GDSF"}}, {"lru", {"lru"}}}, nullptr},
    {"http_port_list",
     {{"3128", {"0.0.0.0:3128"}}, {"127.0.0.1:8080 transparent", {"127.0.0.1:8080 transparent"}}},
     nullptr},
    {"https_port_list",
     {{"3129", {"0.0.0.0:3129"}}, {"127.0.0.1:4433 cipher=HIGH", {"127.0.0.1:4433 cipher=HIGH"}}},
     nullptr},
    {"sockaddr_in_list",
     {{"127.0.0.2:2048", {"127.0.0.2:2048"}}, {"127.0.0.3:2049", {"127.0.0.3:2049"}}},
     nullptr},
    {"extension_method", {{"FOO", {"FOO"}}, {"BAR BAZ", {"BAR", "BAZ"}}}, nullptr},
    {"http_header_replace",
     {{"User-Agent Tenvo", {"User-Agent Tenvo"}}, {"X-Own two words", {"X-Own two words"}}},
     nullptr},
    {"errormap",
     {{"http://errors.example/ 404 ERR_ACCESS_DENIED", {"http://errors.example/ 404 ERR_ACCESS_DENIED"}},
      {"http://other.example/", {"http://other.example/"}}},
     nullptr},
    /* The bracket and quote contexts are written back as each code's own mode. */
    {"logformat",
     {{"f1 %>a %ru", {"f1 %>a %ru"}},
      {"f2 [%tl] \"%{User-Agent}>h\" %-8.3tu %{Accept:;q}>h", {"f2 [%[tl] \"%\"{User-Agent}>h\" %-8.3tu %{Accept:;q}>h"}}},
     nullptr},
    {"access_log", {{"/tmp/a.log common", {"/tmp/a.log common"}}, {"/tmp/b.log", {"/tmp/b.log"}}}, nullptr},
    {"programline", {{"/usr/lib/helper -x", {"/usr/lib/helper", "-x"}}, {"\"/opt/my helper\"", {"/opt/my helper"}}}, nullptr},
    {"refreshpattern",
     {{"-i \\.gif$ 1440 20 10080 ignore-reload", {"-i \\.gif$ 1440 20% 10080 ignore-reload"}},
      {"+i ^ftp: 0 33 -5", {"^ftp: 0 33% 0"}}},
     nullptr},
    {"address", {{"127.0.0.5", {"127.0.0.5"}}, {"10.1.2.3", {"10.1.2.3"}}}, nullptr},
    {"cachemgrpasswd",
     {{"secret info menu", {"XXXXXXXXXX info menu"}}, {"disable all", {"disable all"}}},
     nullptr},
    {"peer",
     {{"p1.example parent 3128 3130", {"p1.example Parent 3128 3130"}},
      {"p2.example sibling 8080 0 proxy-only weight=3", {"p2.example Sibling 8080 0 proxy-only weight=3"}}},
     nullptr},
    /* Alone, a line that names a peer names none: logged, nothing stored. */
    {"hostdomain", {{"nopeer .example.com", {}}, {"nopeer !.net,.org", {}}}, nullptr},
    {"hostdomaintype", {{"nopeer parent .example.com", {}}, {"nopeer sibling .net", {}}}, nullptr},
    {"peer_access", {{"nopeer allow all", {}}, {"nopeer deny !all", {}}}, nullptr},
    /* ACL names are not looked up, and names beyond 31 characters are cut. */
    {"denyinfo",
     {{"ERR_ACCESS_DENIED lan web", {"ERR_ACCESS_DENIED lan web"}},
      {"http://deny.example/?u=%s a123456789012345678901234567890123", {"http://deny.example/?u=%s a123456789012345678901234567890"}}},
     nullptr},
    {"acl_tos", {}, "its line names ACLs that only an earlier acl line defines"},
    {"acl_address", {}, "its line names ACLs that only an earlier acl line defines"},
    {"acl",
     {{"lan src 10.0.0.0/8 192.168.1.7", {"lan src 10.0.0.0/255.0.0.0", "lan src 192.168.1.7"}},
      {"Web dstdomain .dom.test", {"Web dstdomain .dom.test"}}},
     nullptr},
    {"acl_access", {}, "an access line names ACLs that only an earlier acl line defines (test_acl_parse reads these rows)"},
    {"http_header_access", {}, "an access line names ACLs that only an earlier acl line defines"},
    {"body_size_t", {}, "an access line names ACLs that only an earlier acl line defines"},
    {"externalAclHelper", {}, "its module refuses every line until external ACL helpers are built"},
    {"cachedir", {}, "no directory type is built in yet (the store tests register their own)"},
};

const TypeSamples *
samplesOf(const char *type)
{
    for (const TypeSamples &t : types)
        if (strcmp(t.type, type) == 0)
            return &t;
    return nullptr;
}

/* The dump split into the lines of one directive and all the others. */
void
splitDump(const std::string &dump, const std::string &name, std::string &own, std::string &others)
{
    std::istringstream in(dump);
    std::string key = name + " ";
    for (std::string line; std::getline(in, line);)
        (line.compare(0, key.size(), key) == 0 ? own : others) += line + "\n";
}

} // namespace

TEST_F(ConfigTest, EveryRowDumpsTheValueItParsed)
{
    ASSERT_EQ(cf_directive_count(), 232);
    for (int i = 0; i < cf_directive_count(); i++) {
        cf_directive_info row = cf_directive_at(i);
        SCOPED_TRACE(row.name);
        /* Its type is not built: its parser refuses the line by name
         * (StagedDirectivesAreRefusedByName), and it has no dump yet. */
        if (row.staged)
            continue;
        const TypeSamples *t = samplesOf(row.type);
        if (t == nullptr) {
            ADD_FAILURE() << "no sample value for the type " << row.type;
            continue;
        }
        for (const Sample &s : t->samples) {
            SCOPED_TRACE(s.value);
            free_all();
            default_all();
            std::string own_before, others_before;
            splitDump(dump(), row.name, own_before, others_before);

            free_all();
            default_all();
            EXPECT_EQ(default_line((std::string(row.name) + " " + s.value).c_str()), 1);
            std::string own, others;
            splitDump(dump(), row.name, own, others);

            std::string expected;
            for (const char *line : s.dumped)
                expected += std::string(row.name) + " " + line + "\n";
            EXPECT_EQ(own, expected);
            EXPECT_EQ(others, others_before);
        }
    }
}
