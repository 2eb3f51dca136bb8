/*
 * "error_map" lines (a page URL and the codes it replaces) and helper
 * program lines (a path with its arguments, given once per directive).
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cache_cf.h"
#include "cf_test.h"
#include "errorpage.h"
#include "globals.h"
#include "list.h"
#include "settings.h"

using ::testing::ExitedWithCode;

namespace {

// Copies the list into a vector so that a test can compare all words and their order at once. A
// null list gives an empty vector.
std::vector<std::string>
words(const wordlist *w)
{
    std::vector<std::string> v;
    for (; w; w = w->next)
        v.push_back(w->key);
    return v;
}

/* The dump lines that begin with name and a blank. */
std::string
dumpOf(const std::string &text, const std::string &name)
{
    std::string out;
    // The blank is part of the key, so a directive whose name merely starts with the wanted one
    // does not match.
    const std::string key = name + " ";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a newline still counts, and is given one in the result.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        // compare() stops at the end of a line shorter than the key and reports a difference, so
        // short and empty lines need no check of their own.
        if (line.compare(0, key.size(), key) == 0)
            out += line + "\n";
        pos = end + 1;
    }
    return out;
}

} // namespace

TEST_F(ConfigTest, ErrorMapCodesAreStatusesOrNegatedPageIds)
{
    // The capture has to exist before the parse, because the warnings are logged while the lines
    // are read.
    LogCapture log(0);
    EXPECT_EQ(parse("error_map http://errors.example/a 404 ERR_ACCESS_DENIED FOO 0 -5 99999999999\n"
                    "error_map http://errors.example/b\n"
                    "error_map http://errors.example/c 503\n"),
              0);
    // The sign tells the two kinds of code apart: 404 stays positive, a page name becomes its
    // negated id, and 0 marks a code that is neither. The text "-5" therefore gives 0 and is not
    // taken for page 5.
    const std::vector<std::pair<std::string, int>> expected = {
        {"404", 404},
        {"ERR_ACCESS_DENIED", -(int)ERR_ACCESS_DENIED},
        {"FOO", 0},
        {"0", 0},
        {"-5", 0},
        {"99999999999", 0},     /* no int holds it: neither a status nor a page */
    };
    const errormap_t *m = Config.error_map;
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->url, "http://errors.example/a");
    // The entries are gathered in list order, so the comparison also fails on a missing, extra or
    // misplaced code.
    std::vector<std::pair<std::string, int>> got;
    for (const errormap_entry_t *e = m->list; e; e = e->next)
        got.emplace_back(e->value, e->status);
    EXPECT_EQ(got, expected);
    /* a URL alone gives a map without codes; maps stay in file order */
    ASSERT_NE(m->next, nullptr);
    EXPECT_STREQ(m->next->url, "http://errors.example/b");
    EXPECT_EQ(m->next->list, nullptr);
    ASSERT_NE(m->next->next, nullptr);
    EXPECT_EQ(m->next->next->list->status, 503);
    EXPECT_EQ(m->next->next->next, nullptr);

    const std::string text = log.text();
    // The newline ends the searched text, so the warning for "0" has to name exactly that code and
    // not a longer one starting with 0.
    for (const char *word : {"FOO", "0", "-5", "99999999999"})
        EXPECT_NE(text.find(std::string("WARNING: Unknown errormap code: ") + word + "\n"), std::string::npos) << word;
    // The two codes that were recognised must not be warned about.
    EXPECT_EQ(text.find("Unknown errormap code: 404"), std::string::npos);
    EXPECT_EQ(text.find("Unknown errormap code: ERR_"), std::string::npos);

    /* the codes dump as written, and the dump reads back the same */
    const std::string dumped = dumpOf(dump(), "error_map");
    EXPECT_EQ(dumped, "error_map http://errors.example/a 404 ERR_ACCESS_DENIED FOO 0 -5 99999999999\n"
                      "error_map http://errors.example/b\n"
                      "error_map http://errors.example/c 503\n");
    // Nothing is freed before this read, so it must replace the maps itself. If it added to them,
    // the dump would hold six lines, not three.
    EXPECT_EQ(parse(dumped), 0);
    EXPECT_EQ(dumpOf(dump(), "error_map"), dumped);

    configFreeMemory();
    EXPECT_EQ(Config.error_map, nullptr);
    EXPECT_EQ(dumpOf(dump(), "error_map"), "");
}

TEST_F(ConfigTest, ErrorMapWithoutUrlIsRefused)
{
    // The URL is the one required argument; the codes after it may be left out, as the second line
    // of the test above does.
    EXPECT_EXIT(parse("error_map\n"), ExitedWithCode(1), "Bungled tenvo.conf line 1: error_map");
}

TEST_F(ConfigTest, ProgramLinesHoldPathAndArgumentsOnce)
{
    // The quotes make "exec cat" a single argument, giving three words in all.
    EXPECT_EQ(parse("url_rewrite_program /bin/sh -c \"exec cat\"\n"
                    "location_rewrite_program /bin/cat\n"),
              0);
    EXPECT_EQ(words(Config.url_rewrite_program), (std::vector<std::string>{"/bin/sh", "-c", "exec cat"}));
    EXPECT_EQ(words(Config.location_rewrite_program), (std::vector<std::string>{"/bin/cat"}));
    const std::string d = dump();
    // Each word is dumped on a line of its own, and without its quotes. Unlike the error_map dump,
    // this text does not read back, since a second line for the same directive is refused.
    EXPECT_EQ(dumpOf(d, "url_rewrite_program"),
              "url_rewrite_program /bin/sh\nurl_rewrite_program -c\nurl_rewrite_program exec cat\n");
    EXPECT_EQ(dumpOf(d, "location_rewrite_program"), "location_rewrite_program /bin/cat\n");

    /* a new read starts without the old program */
    EXPECT_EQ(parse("url_rewrite_program /bin/cat\n"), 0);
    EXPECT_EQ(words(Config.url_rewrite_program), (std::vector<std::string>{"/bin/cat"}));
    // A directive absent from the new text ends up null; it does not keep /bin/cat from the read
    // before.
    EXPECT_EQ(Config.location_rewrite_program, nullptr);
}

TEST_F(ConfigTest, ProgramLineGivenTwiceIsRefused)
{
    /* the alias names the same setting */
    EXPECT_EXIT(parse("url_rewrite_program /bin/sh\nredirect_program /bin/cat\n"), ExitedWithCode(1),
                "Bungled tenvo.conf line 2: redirect_program /bin/cat");
    // Repeating the very same path is refused as well, so the check is on the directive being set
    // and not on the values differing.
    EXPECT_EXIT(parse("location_rewrite_program /bin/sh\nlocation_rewrite_program /bin/sh\n"), ExitedWithCode(1),
                "Bungled tenvo.conf line 2: location_rewrite_program");
}
