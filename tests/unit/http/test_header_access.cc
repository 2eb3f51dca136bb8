/* The "header_access" / "header_replace" table: parse, dump and release. */
#include "hdr_test_util.h"

#include <cstring>

#include "acl.h"
#include "cache_cf.h"
#include "store.h"
#include "store_test_util.h"

namespace {

// Runs header rule lines through the parsers and checks what lands in a table of slots indexed by
// header id. Names without an id of their own go to a list that starts at table[HDR_OTHER].next,
// so the tests look in both places, or compare a dump, which writes the slots first and the list
// after them. Each test starts from a zeroed table, and TearDown releases what the table still
// holds; a test that links in records of its own must unlink them before it ends.
class HeaderAccess : public HdrTest
{
  protected:
    http_header_access_t table[HTTP_HEADER_ACCESS_TABLE_SIZE];
    char line[CONFIG_LINE_LIMIT];

    void SetUp() override
    {
        HdrTest::SetUp();
        memset(table, 0, sizeof(table));
        cfg_filename = "tenvo.conf";
        config_lineno = 7;
    }
    void TearDown() override
    {
        free_http_header_access(table);
        free_http_header_replace(table);
        HdrTest::TearDown();
    }
    /* Hands a configuration line to the parser the way the directive table
     * does: the word splitter has already taken the directive name. */
    void parseLine(const char *text, void (*parser)(http_header_access_t *))
    {
        // strtok writes a NUL into the text it splits, so it works on line, while
        // config_input_line stays whole for the log message that quotes it.
        xstrncpy(config_input_line, text, sizeof(config_input_line));
        xstrncpy(line, text, sizeof(line));
        strtok(line, w_space);
        parser(table);
    }
    void replace(const char *text) { parseLine(text, parse_http_header_replace); }
    int byNameCount()
    {
        int n = 0;
        for (http_header_access_t *m = table[HDR_OTHER].next; m; m = m->next)
            ++n;
        return n;
    }
    std::string dumpReplace()
    {
        ReportEntry e;
        dump_http_header_replace(e.get(), "header_replace", table);
        return e.text();
    }
};

} // namespace

TEST_F(HeaderAccess, ReplaceTakesTheRestOfTheLineUnchanged)
{
    // One blank after the name is the separator and the rest is text: "User-Agent  two blanks"
    // keeps its second blank in front, and "Tenvo  1.0 " its last one. A line that ends after the
    // name gives an empty text, not null.
    struct Case {
        const char *line;
        int id;
        const char *text;
    } cases[] = {
        {"header_replace User-Agent Tenvo  1.0 ", HDR_USER_AGENT, "Tenvo  1.0 "},
        {"header_replace User-Agent  two blanks", HDR_USER_AGENT, " two blanks"},
        {"header_replace Host", HDR_HOST, ""},
        {"header_replace accept-language en", HDR_ACCEPT_LANGUAGE, "en"},
        {"header_replace Other x", HDR_OTHER, "x"},
    };
    for (const auto &c : cases) {
        replace(c.line);
        ASSERT_NE(table[c.id].replacement, nullptr) << c.line;
        EXPECT_STREQ(table[c.id].replacement, c.text) << c.line;
    }
    // "accept-language" matched its id in spite of the case, and "Other" has a slot of its own, so
    // no line made a list element.
    EXPECT_EQ(byNameCount(), 0);
}

TEST_F(HeaderAccess, AllGivesEveryElementItsOwnCopy)
{
    replace("header_replace X-Foo keep");
    replace("header_replace All none");
    for (int id = 0; id < HDR_ENUM_END; ++id) {
        ASSERT_NE(table[id].replacement, nullptr) << id;
        EXPECT_STREQ(table[id].replacement, "none") << id;
        // Slots are replaced one at a time, as Age is below, so no two may share a text.
        if (id) {
            EXPECT_NE(table[id].replacement, table[id - 1].replacement) << "own copy";
        }
    }
    EXPECT_STREQ(httpHeaderAccessByName(table, "X-Foo")->replacement, "keep") << "by-name elements are not affected";
    replace("header_replace Age later");
    EXPECT_STREQ(table[HDR_AGE].replacement, "later");
}

TEST_F(HeaderAccess, ExtensionNamesShareOneElementWhateverTheCase)
{
    replace("header_replace X-Foo one");
    replace("header_replace x-foo two");
    replace("header_replace X-Bar three");
    replace("header_replace all lower-case all is a name");
    // The three are X-Foo, X-Bar and "all": in lower case that is an ordinary name, not the
    // keyword that fills the slots.
    EXPECT_EQ(byNameCount(), 3);
    EXPECT_STREQ(httpHeaderAccessByName(table, "X-FOO")->replacement, "two");
    EXPECT_STREQ(httpHeaderAccessByName(table, "x-foo")->header, "X-Foo") << "the first spelling is kept";
    EXPECT_STREQ(table[HDR_OTHER].next->header, "all") << "newest first";
    EXPECT_EQ(httpHeaderAccessByName(table, "X-Baz"), nullptr);
    EXPECT_EQ(table[HDR_OTHER].replacement, nullptr);
}

TEST_F(HeaderAccess, MissingHeaderNameIsLoggedAndIgnored)
{
    for (auto parser : {parse_http_header_access, parse_http_header_replace}) {
        LogCapture log("ALL,1");
        // The second line ends in blanks, which must not pass for a name.
        parseLine(parser == parse_http_header_access ? "header_access" : "header_replace  ", parser);
        const std::string text = log.text();
        const std::string who = parser == parse_http_header_access ? "parse_http_header_access" : "parse_http_header_replace";
        EXPECT_NE(text.find(std::string("| tenvo.conf line 7: ") + config_input_line + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("| " + who + ": missing header name.\n"), std::string::npos) << text;
    }
    for (int id = 0; id < HDR_ENUM_END; ++id)
        EXPECT_EQ(table[id].replacement, nullptr);
}

TEST_F(HeaderAccess, DumpReplaceWritesTableThenNames)
{
    replace("header_replace X-Foo f");
    replace("header_replace Via v 1");
    replace("header_replace Accept a");
    replace("header_replace Other o");
    replace("header_replace X-Bar");
    // Accept comes before Via although it was set later, since slots go out in id order. The list
    // runs from the newest name back, and an empty text still leaves the blank after the name.
    EXPECT_EQ(dumpReplace(), "header_replace Accept a\n"
                             "header_replace Via v 1\n"
                             "header_replace Other: o\n"
                             "header_replace X-Bar \n"
                             "header_replace X-Foo f\n");
}

TEST_F(HeaderAccess, DumpAccessWritesEveryAccessLine)
{
    acl all = {}, local = {};
    strcpy(all.name, "all");
    strcpy(local.name, "localnet");
    // A leading 0 negates an ACL in the list, printed as "!", and makes an access record a Deny; 1
    // gives the plain name and Allow.
    acl_list negated = {0, &local, nullptr};
    acl_list plain = {1, &all, &negated};
    acl_list just_all = {1, &all, nullptr};
    acl_access second = {1, &just_all, nullptr, nullptr};
    acl_access first = {0, &plain, nullptr, &second};
    table[HDR_USER_AGENT].access_list = &first;
    table[HDR_OTHER].access_list = &second;
    http_header_access_t foo = {};
    foo.header = const_cast<char *>("X-Foo");
    foo.access_list = &second;
    table[HDR_OTHER].next = &foo;
    ReportEntry e;
    dump_http_header_access(e.get(), "header_access", table);
    EXPECT_EQ(e.text(), "header_access User-Agent Deny all !localnet\n"
                        "header_access User-Agent Allow all\n"
                        "header_access Other: Allow all\n"
                        "header_access X-Foo Allow all\n");
    /* these records belong to the test */
    table[HDR_USER_AGENT].access_list = nullptr;
    // second hangs from three places and lives on the stack, so the release in TearDown must find
    // no way to it.
    table[HDR_OTHER].access_list = nullptr;
    table[HDR_OTHER].next = nullptr;
}

TEST_F(HeaderAccess, ReleasesDropByNameElementsLeftEmpty)
{
    replace("header_replace X-Foo f");
    replace("header_replace Host h");
    // Releasing one half of an element drops it from the list only if the other half is empty too.
    free_http_header_access(table);
    EXPECT_EQ(byNameCount(), 1) << "an element that still has a text stays";
    EXPECT_STREQ(table[HDR_HOST].replacement, "h");
    free_http_header_replace(table);
    EXPECT_EQ(byNameCount(), 0);
    EXPECT_EQ(table[HDR_HOST].replacement, nullptr);
    EXPECT_EQ(dumpReplace(), "");
}
