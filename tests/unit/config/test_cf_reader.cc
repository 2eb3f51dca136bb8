/*
 * Checks how configuration text is cut into logical lines and turned into values, and what is
 * reported when that fails. Some tests give a whole text to the fixture's parse, which answers
 * with the number of unrecognised lines; others use onLine to run one reader, such as GetInteger
 * or strtokFile, on a single line whose first word stands for the directive. A refused value ends
 * the process with status 1 and a message quoting the line, so those cases run in a child process.
 * Log messages are read through a LogCapture, which also shows that passwords are masked. The
 * later tests cover path checks and the intlist functions.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "cache_cf.h"
#include "cache_manager.h"
#include "cf_test.h"
#include "globals.h"
#include "list.h"
#include "mem.h"
#include "util.h"

using ::testing::ExitedWithCode;

/* Logical lines */

TEST_F(ConfigTest, ContinuationJoinsPiecesWithoutSeparator)
{
    // The pieces are joined with nothing between them: "ab" and "cd" give "abcd", and "mail -s"
    // has its blank because one stands before the backslash. A comment or an empty line between
    // the pieces does not end the continuation.
    EXPECT_EQ(parse("visible_hostname ab\\\n"
                    "cd\n"
                    "mail_program mail \\\n"
                    "# a comment between the pieces\n"
                    "\n"
                    "-s\n"),
              0);
    EXPECT_STREQ(Config.visible_hostname, "abcd");
    EXPECT_STREQ(Config.mail_program, "mail -s");
}

TEST_F(ConfigTest, CommentOnlyInColumnOne)
{
    LogCapture log(0);
    /* A blank before "#" makes it an ordinary line, which no directive knows. */
    EXPECT_EQ(parse("# comment\n"
                    "  # not a comment\n"
                    "visible_hostname a#b\n"),
              1);
    // A "#" inside a value is part of it; no comment starts there.
    EXPECT_STREQ(Config.visible_hostname, "a#b");
    EXPECT_NE(log.text().find("parseConfigFile: line 2 unrecognized: '  # not a comment'\n"), std::string::npos);
}

TEST_F(ConfigTest, LastLineWaitingForContinuationIsDropped)
{
    LogCapture log(0);
    // The file ends while the second line still waits for its next piece. That line is neither
    // applied nor counted nor logged, and the lines before it keep their effect.
    EXPECT_EQ(parse("cache_mgr root\n"
                    "visible_hostname x\\\n"),
              0);
    EXPECT_STREQ(Config.cache_mgr, "root");
    EXPECT_EQ(Config.visible_hostname, nullptr);
    EXPECT_EQ(log.text(), "");
}

TEST_F(ConfigTest, CarriageReturnsEndTheLine)
{
    // Text after a carriage return is thrown away up to the newline: "def ghi" neither becomes
    // part of cache_mgr nor counts as an unknown line. The last line shows that a carriage return
    // will do where the final newline is missing.
    EXPECT_EQ(parse("visible_hostname crlf\r\n"
                    "cache_mgr abc\rdef ghi\n"
                    "mail_from last\r"),
              0);
    EXPECT_STREQ(Config.visible_hostname, "crlf");
    EXPECT_STREQ(Config.cache_mgr, "abc");
    EXPECT_STREQ(Config.mail_from, "last");
}

TEST_F(ConfigTest, LineOfBufferSizeIsRead)
{
    // Fills the line to CONFIG_LINE_LIMIT - 1 characters, the directive and its blank included,
    // which leaves one place for the terminating null.
    std::string name(CONFIG_LINE_LIMIT - 1 - strlen("visible_hostname "), 'h');
    EXPECT_EQ(parse("visible_hostname " + name + "\n"), 0);
    EXPECT_EQ(std::string(Config.visible_hostname), name);
}

TEST_F(ConfigTest, OverlongLineIsRefusedWithItsNumber)
{
    /* Split, its tail would be read as a directive of its own. */
    std::string text = "cache_mgr x\nacl big dstdomain " + std::string(CONFIG_LINE_LIMIT, 'a') + " visible_hostname evil\n";
    // The pattern takes just the first letters of the long word; what matters is the line number
    // and that the whole line is refused.
    EXPECT_EXIT(parse(text), ExitedWithCode(1), "FATAL: Bungled tenvo.conf line 2: acl big dstdomain aaa");
    /* The limit counts the text before a carriage return, not what follows it. */
    std::string cut = "cache_mgr y\r" + std::string(2 * CONFIG_LINE_LIMIT, 'b') + "\n";
    // The text after the carriage return is twice the limit, yet the line before it is short and
    // is accepted.
    EXPECT_EQ(parse(cut), 0);
    EXPECT_STREQ(Config.cache_mgr, "y");
}

TEST_F(ConfigTest, UnrecognisedLinesAreCountedAndReadingGoesOn)
{
    LogCapture log(0);
    // Directive names are matched with their case and as whole words, so the first two lines are
    // unknown. The lone backslash and "nonsense" form one logical line, which makes three errors
    // from four lines; the good line after them is still applied.
    EXPECT_EQ(parse("Visible_hostname a\n"
                    "visible_hostnamex b\n"
                    "\\\n"
                    "nonsense\n"
                    "cache_mgr c\n"),
              3);
    EXPECT_STREQ(Config.cache_mgr, "c");
    std::string t = log.text();
    EXPECT_NE(t.find("parseConfigFile: line 1 unrecognized: 'Visible_hostname a'\n"), std::string::npos);
    EXPECT_NE(t.find("parseConfigFile: line 2 unrecognized: 'visible_hostnamex b'\n"), std::string::npos);
    /* A continued line is reported with the number and text of its last piece. */
    EXPECT_NE(t.find("parseConfigFile: line 4 unrecognized: 'nonsense'\n"), std::string::npos);
}

// A process can hand only eight bits of its exit status to its parent. Passed on as it is, 256
// errors would arrive as 0 and look like success, so larger counts stay at 255.
TEST(ConfigExitStatus, ErrorCountIsCappedAtStatusWidth)
{
    EXPECT_EQ(configParseExitStatus(0), 0);
    EXPECT_EQ(configParseExitStatus(3), 3);
    EXPECT_EQ(configParseExitStatus(255), 255);
    EXPECT_EQ(configParseExitStatus(256), 255);
    EXPECT_EQ(configParseExitStatus(100000), 255);
}

TEST_F(ConfigTest, RefusalNamesFileAndLastPieceOfTheLine)
{
    // Comments and pieces all count as lines: the comment is 1, the directive 2 and its value 3.
    // The message quotes that last piece alone, without the directive it belongs to.
    EXPECT_EXIT(parse("# first\n"
                      "icp_port \\\n"
                      "notanumber\n"),
                ExitedWithCode(1), "FATAL: Bungled tenvo.conf line 3: notanumber");
}

TEST_F(ConfigTest, UnopenableFileIsFatal)
{
    // Nothing is written at this path, and parseConfigFile is called directly with it. The ".*" in
    // the pattern leaves room for what stands before the system's error text.
    std::string missing = dir + "/none.conf";
    EXPECT_DEATH(parseConfigFile(missing.c_str()),
                 "FATAL: Unable to open configuration file: " + missing + ": .*No such file or directory");
}

TEST_F(ConfigTest, RereadStartsFromDefaults)
{
    EXPECT_EQ(parse("icp_port 1\nvisible_hostname a\n"), 0);
    EXPECT_EQ(Config.icp_port, 1);
    EXPECT_EQ(parse("\n"), 0);
    EXPECT_EQ(Config.icp_port, 3130);
    EXPECT_STREQ(Config.visible_hostname, "config.test") << "only what the fixture adds";
}

TEST_F(ConfigTest, ConfigReportIsRegistered)
{
    // An empty text is enough: the report is looked up after a read that set nothing.
    EXPECT_EQ(parse(""), 0);
    action_table *a = cachemgrFindAction("config");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->desc, "Current Tenvo Configuration");
    EXPECT_EQ(a->handler, dump_config);
    EXPECT_EQ(a->flags.pw_req, 1u);
    EXPECT_EQ(a->flags.atomic, 1u);
}

TEST_F(ConfigTest, AppendDomainLengthIsDerived)
{
    EXPECT_EQ(parse("append_domain .example\n"), 0);
    EXPECT_EQ(Config.append_domain_len, 8u);
    // Without the directive the length must be worked out anew, or it would still be the 8 of the
    // read before with no domain behind it.
    EXPECT_EQ(parse(""), 0);
    EXPECT_EQ(Config.append_domain_len, 0u);
}

/* Passwords never reach the cache log in clear */

TEST_F(ConfigTest, RefusedLinesHideTheirPasswords)
{
    // The mask has ten letters whatever the length of the password: "hunter2" has seven. The user
    // name before the colon stays readable. In the second case the quoted piece begins in the
    // middle of a password, so masking has to remember how the piece before it ended.
    struct Case {
        const char *text;
        const char *shown;
    } cases[] = {
        {"cache_peer p.example parent 3128 3130 login=user:hunter2 proxy-only bogus\n",
         "Bungled tenvo.conf line 1: cache_peer p.example parent 3128 3130 login=user:XXXXXXXXXX proxy-only bogus"},
        /* the piece that holds the rest of a password split by a continuation */
        {"cache_peer p parent 1 2 login=user:hun\\\nter2 bogus\n", "Bungled tenvo.conf line 2: XXXXXXXXXX bogus"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EXIT(parse(c.text), ExitedWithCode(1), std::string("FATAL: ") + c.shown + "\n");
    }
    /* A cachemgr_passwd line is never refused once it has its password; the
     * text a refusal would quote is masked all the same. */
    snprintf(config_input_line, sizeof(config_input_line), "%s", "cachemgr_passwd hunter2 info menu");
    EXPECT_STREQ(configMaskSecrets(config_input_line), "cachemgr_passwd XXXXXXXXXX info menu");
}

TEST_F(ConfigTest, ParseLogsHidePasswords)
{
    // Level 10 lets the detailed messages of the reader through, which quote lines far more often
    // than the refusals do.
    LogCapture log(10);
    EXPECT_EQ(parse("visible_hostname h login=user:hunter2\n"
                    "cache_mgr login=a:hun\\\n"
                    "ter2\n"),
              0);
    std::string t = log.text();
    // Looks for the two halves separately, since the password of cache_mgr is split over two
    // pieces and either half alone would give part of it away.
    EXPECT_EQ(t.find("hun"), std::string::npos) << t;
    EXPECT_EQ(t.find("ter2"), std::string::npos) << t;
    EXPECT_NE(t.find("Processing: 'visible_hostname h login=user:XXXXXXXXXX'\n"), std::string::npos) << t;
    EXPECT_NE(t.find("parse_line: visible_hostname h login=user:XXXXXXXXXX\n"), std::string::npos) << t;
    EXPECT_NE(t.find("parseConfigFile: tmp_line='cache_mgr login=a:XXXXXXXXXX'\n"), std::string::npos) << t;
    /* Words that merely look alike are left alone. */
    EXPECT_STREQ(configMaskSecrets("acl a login= login=nocolon x:y"), "acl a login= login=nocolon x:y");
}

/* Numbers */

TEST(ConfigNumbers, GetIntegerDetectsBaseAndRange)
{
    // The base follows the prefix: "010" is octal 8 and "0x10" is 16. Reading stops at the first
    // character that does not fit, so "10abc" gives 10. The lowest value is written as -2147483647
    // - 1 because 2147483648 on its own is no int.
    struct Case {
        const char *word;
        int value;
    } good[] = {
        {"010", 8},
        {"0x10", 16},
        {"10abc", 10},
        {"-5", -5},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
    };
    for (const Case &c : good) {
        SCOPED_TRACE(c.word);
        std::string line = std::string("x ") + c.word;
        int v = 0;
        onLine(line.c_str(), [&] { v = GetInteger(); });
        EXPECT_EQ(v, c.value);
        // GetOffT returns a wider type, but the same words must give the same values, and in the
        // loop below it refuses the same ones.
        int64_t o = 0;
        onLine(line.c_str(), [&] { o = GetOffT(); });
        EXPECT_EQ(o, c.value);
    }
    // The null pointer stands for a line with no word after the directive. "0x100000000" is 2^32,
    // which would be 0 if cut to 32 bits. "1e10" is refused, although "10abc" above is read as 10.
    const char *bad[] = {"abc", "2147483648", "-2147483649", "-3000000000", "0x100000000", "1e10", nullptr};
    for (const char *w : bad) {
        std::string line = w ? std::string("x ") + w : std::string("x");
        SCOPED_TRACE(line);
        EXPECT_EXIT(onLine(line.c_str(), [] { GetInteger(); }), ExitedWithCode(1), "Bungled");
        EXPECT_EXIT(onLine(line.c_str(), [] { GetOffT(); }), ExitedWithCode(1), "Bungled");
    }
}

TEST(ConfigNumbers, WholeWordConversions)
{
    // The four differ in how strict they are. xatoi and xatos want the whole word to be a number,
    // and xatos also keeps to 0..65535. xatol does not refuse a number that is too large but
    // brings it to the nearer 32-bit limit. xatof reads "2.5x" as 2.5 and refuses a word with no
    // number at its start.
    EXPECT_EQ(xatoi("42"), 42);
    EXPECT_EQ(xatoi("-7"), -7);
    EXPECT_EQ(xatol("99999999999"), 2147483647L);
    EXPECT_EQ(xatol("-99999999999"), -2147483648L);
    EXPECT_EQ(xatos("65535"), 65535);
    EXPECT_EQ(xatos("0"), 0);
    EXPECT_DOUBLE_EQ(xatof("2.5x"), 2.5);
    EXPECT_DOUBLE_EQ(xatof("0"), 0.0);
    for (const char *w : {"10abc", "", "abc"})
        EXPECT_EXIT(xatoi(w), ExitedWithCode(1), "Bungled") << w;
    for (const char *w : {"65536", "-1", "1x"})
        EXPECT_EXIT(xatos(w), ExitedWithCode(1), "Bungled") << w;
    EXPECT_EXIT(xatof("abc"), ExitedWithCode(1), "Bungled");
}

TEST(ConfigNumbers, GetShort)
{
    unsigned short v = 0;
    onLine("x 8080", [&] { v = GetShort(); });
    EXPECT_EQ(v, 8080);
    // A missing word is refused in the same way as one out of range.
    EXPECT_EXIT(onLine("x", [] { GetShort(); }), ExitedWithCode(1), "Bungled");
    EXPECT_EXIT(onLine("x 70000", [] { GetShort(); }), ExitedWithCode(1), "Bungled");
}

/* Words from files */

TEST_F(ConfigTest, StrtokFileReadsQuotedFilesInPlace)
{
    // A file gives one word per line, not per blank: "a b" stays together, while the blanks around
    // it and the comment are removed. Lines that are empty, blank or just a comment give nothing.
    writeFile(dir + "/names", "  a b  #comment\n#skipped\n\n   \nsecond entry\n");
    // Either kind of quote names a file, and its words take the place of the quoted name before
    // the line goes on. "#tail" ends the list, so "more" is not returned.
    std::string line = "x first \"" + dir + "/names\" last '" + dir + "/names' #tail more";
    std::vector<std::string> words;
    // strtokFile keeps its place in the line and in the open file between calls, so it is called
    // until it gives null. Each word is copied into a string before the next call.
    onLine(line.c_str(), [&] {
        for (char *w; (w = strtokFile()) != nullptr;)
            words.push_back(w);
    });
    EXPECT_EQ(words, (std::vector<std::string>{"first", "a b", "second entry", "last", "a b", "second entry"}));
}

TEST_F(ConfigTest, StrtokFileMissingFileEndsTheList)
{
    LogCapture log(0);
    // A file that cannot be opened is logged, not refused. The list ends there, so "two" is lost
    // though it stands outside the quotes.
    std::string line = "x one \"" + dir + "/missing\" two";
    std::vector<std::string> words;
    onLine(line.c_str(), [&] {
        for (char *w; (w = strtokFile()) != nullptr;)
            words.push_back(w);
    });
    EXPECT_EQ(words, (std::vector<std::string>{"one"}));
    EXPECT_NE(log.text().find("strtokFile: " + dir + "/missing not found\n"), std::string::npos);
}

TEST_F(ConfigTest, StrtokFileSplitsLongFileLines)
{
    // A line of a file is taken in pieces of at most 255 characters, and each piece counts as a
    // word: 300 letters come out as 255 and 45.
    writeFile(dir + "/long", std::string(300, 'z') + "\n");
    std::string line = "x \"" + dir + "/long\"";
    std::vector<std::string> words;
    onLine(line.c_str(), [&] {
        for (char *w; (w = strtokFile()) != nullptr;)
            words.push_back(w);
    });
    EXPECT_EQ(words, (std::vector<std::string>{std::string(255, 'z'), std::string(45, 'z')}));
}

/* Paths */

TEST_F(ConfigTest, RequirePathnameExists)
{
    // A path that exists passes without a word; a directory will do.
    requirePathnameExists("Error Directory", dir.c_str());
    std::string missing = dir + "/unlinkd";
    EXPECT_DEATH(requirePathnameExists("unlinkd_program", missing.c_str()),
                 "FATAL: unlinkd_program " + missing + ": .*No such file or directory");
    // Sets the error by hand so that xstrerror gives the text the warning below is expected to
    // carry, whatever its exact form.
    errno = ENOENT;
    std::string enoent = xstrerror();
    // When the file is just being checked, a missing path gives a warning and the call returns.
    opt_parse_cfg_only = 1;
    testing::internal::CaptureStderr();
    requirePathnameExists("unlinkd_program", missing.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: unlinkd_program " + missing + ": " + enoent + "\n");
    opt_parse_cfg_only = 0;
    // With SIGTERM to be sent, a missing path is no reason to stop, so it only warns; SIGHUP below
    // stays fatal.
    opt_send_signal = SIGTERM;
    testing::internal::CaptureStderr();
    requirePathnameExists("unlinkd_program", missing.c_str());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("WARNING: unlinkd_program"), std::string::npos);
    opt_send_signal = SIGHUP;
    EXPECT_DEATH(requirePathnameExists("unlinkd_program", missing.c_str()), "FATAL: unlinkd_program");
    // These options are globals and outlive the test, so they are put back for the tests that
    // follow in the same process.
    opt_send_signal = -1;
}

/* intlist */

TEST_F(ConfigTest, IntlistFindAndDestroy)
{
    intlist *list = nullptr;
    for (int v : {3, -1, 7}) {
        // Taken from the MEM_INTLIST pool so that the count at the end can show their return. New
        // items go in at the head, which makes the list 7, -1, 3; the searches thus cover its
        // first and its middle item.
        intlist *n = static_cast<intlist *>(memAllocate(MEM_INTLIST));
        n->i = v;
        n->next = list;
        list = n;
    }
    // The count already includes the three items, hence before - 3 at the end. Comparing with it
    // leaves room for items held elsewhere.
    int before = memInUse(MEM_INTLIST);
    EXPECT_EQ(intlistFind(list, 7), 1);
    EXPECT_EQ(intlistFind(list, -1), 1);
    EXPECT_EQ(intlistFind(list, 4), 0);
    EXPECT_EQ(intlistFind(nullptr, 3), 0);
    // Takes the address of the pointer so that it can also clear the caller's copy.
    intlistDestroy(&list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(memInUse(MEM_INTLIST), before - 3);
}
