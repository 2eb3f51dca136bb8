/* The cache manager's URL parsing, password checks and menu. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache_manager.h"
#include "globals.h"
#include "list.h"
#include "settings.h"
#include "store.h"
#include "store_test_util.h"
#include "util.h"

// Both actions registered by the fixture share this handler, so they differ only in name,
// description and password flag.
static void
plainReport(StoreEntry *e)
{
    storeAppendPrintf(e, "plain\n");
}

/* Installs "cachemgr_passwd" lines for one test and removes them after. */
class PasswdLines {
public:
    PasswdLines() { Config.cachemgr_passwd = nullptr; }
    ~PasswdLines()
    {
        // Each line and word is unlinked before it is freed, and the loop ends with a null list
        // head, so no line leaks into the next test. Everything released here was allocated in
        // add() with xcalloc or xstrdup.
        while (cachemgr_passwd_t *p = Config.cachemgr_passwd) {
            Config.cachemgr_passwd = p->next;
            xfree(p->passwd);
            while (wordlist *w = p->actions) {
                p->actions = w->next;
                xfree(w->key);
                xfree(w);
            }
            xfree(p);
        }
    }
    PasswdLines(const PasswdLines &) = delete;
    PasswdLines &operator=(const PasswdLines &) = delete;
    /* appends one line: a password, then its action words */
    void add(const char *passwd, const std::vector<const char *> &actions)
    {
        // The zeroed memory supplies the null next and actions pointers that end both lists.
        cachemgr_passwd_t *p = static_cast<cachemgr_passwd_t *>(xcalloc(1, sizeof(*p)));
        p->passwd = xstrdup(passwd);
        // wtail points at the link to fill next, first the list head and then the last word's
        // next, so words keep their order without a special case for the first.
        wordlist **wtail = &p->actions;
        for (const char *a : actions) {
            wordlist *w = static_cast<wordlist *>(xcalloc(1, sizeof(*w)));
            w->key = xstrdup(a);
            *wtail = w;
            wtail = &w->next;
        }
        // Walking to the end keeps lines in the order of the add() calls, which the first-match
        // cases below depend on.
        cachemgr_passwd_t **tail = &Config.cachemgr_passwd;
        while (*tail)
            tail = &(*tail)->next;
        *tail = p;
    }
};

class CacheManagerAccess : public ::testing::Test {
protected:
    // This runs before each test, so within one process the same names are registered repeatedly.
    // Duplicates are refused and the first entry stands, which leaves the table unchanged.
    void SetUp() override
    {
        cachemgrInit();
        cachemgrRegister("plain", "A Public Report", plainReport, 0, 1);
        // The fourth argument is the pw_req flag. With no password line naming it, such an action
        // is reported as hidden and its URL is refused.
        cachemgrRegister("guarded", "A Report Needing a Password", plainReport, 1, 1);
    }
};

TEST_F(CacheManagerAccess, ParsesActionAndPasswordFromUrl)
{
    // Declared for its constructor alone, which empties the password list so that "guarded" and
    // "shutdown" count as hidden here.
    PasswdLines lines;
    struct {
        const char *url;
        const char *action;   /* null: refused */
        const char *passwd;   /* null: none */
    } cases[] = {
        {"cache_object://localhost/plain", "plain", nullptr},
        {"cache_object://localhost/", "menu", nullptr},
        {"cache_object://localhost", "menu", nullptr},
        {"cache_object://localhost/plain/more/text", "plain", nullptr},
        {"cache_object://localhost/plain@secret", "plain", "secret"},
        {"cache_object://localhost/plain/x@secret", "plain", "secret"},
        /* an empty action is no second field: the menu, without the password */
        {"cache_object://localhost/@secret", "menu", nullptr},
        {"cache_object://localhost/nosuch", nullptr, nullptr},
        {"cache_object://localhost/PLAIN", nullptr, nullptr},
        {"cache_object://localhost/guarded", nullptr, nullptr},   /* hidden */
        {"cache_object://localhost/shutdown", nullptr, nullptr},  /* hidden */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        cachemgrStateData *mgr = cachemgrParseUrl(c.url);
        if (c.action == nullptr) {
            EXPECT_EQ(mgr, nullptr);
            continue;
        }
        // An ASSERT rather than an EXPECT, because the following lines dereference mgr.
        ASSERT_NE(mgr, nullptr);
        EXPECT_STREQ(mgr->action, c.action);
        EXPECT_EQ(mgr->user_name, nullptr);
        if (c.passwd)
            EXPECT_STREQ(mgr->passwd, c.passwd);
        else
            EXPECT_EQ(mgr->passwd, nullptr);
        // The state returned by the parser belongs to the caller and must be freed for each
        // accepted URL.
        cachemgrStateFree(mgr);
    }
}

TEST_F(CacheManagerAccess, OverlongUrlFieldsStayInBounds)
{
    PasswdLines lines;
    // The 5000-letter action matches no registered name, so the result is a refusal and not a
    // fallback to the menu.
    std::string longaction = "cache_object://localhost/" + std::string(5000, 'a') + "@pw";
    EXPECT_EQ(cachemgrParseUrl(longaction.c_str()), nullptr);
    /* a host too long for its field ends the scan: the menu answers */
    std::string longhost = "cache_object://" + std::string(5000, 'h') + "/plain@pw";
    cachemgrStateData *menu = cachemgrParseUrl(longhost.c_str());
    ASSERT_NE(menu, nullptr);
    EXPECT_STREQ(menu->action, "menu");
    EXPECT_EQ(menu->passwd, nullptr);
    cachemgrStateFree(menu);
    // An overlong password is cut rather than refused: of the 6000 letters given, 4096 remain.
    std::string longpw = "cache_object://localhost/plain@" + std::string(6000, 'p');
    cachemgrStateData *mgr = cachemgrParseUrl(longpw.c_str());
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(strlen(mgr->passwd), 4096u);
    cachemgrStateFree(mgr);
}

// An action's protection is settled before any password is looked at. Hidden and disabled actions
// already fail in cachemgrParseUrl, so cachemgrCheckPassword is reached only for public and
// protected ones. The words "none" and "disable" in the password place make an action public or
// disabled, and "all" in the action place matches every action.
TEST_F(CacheManagerAccess, ProtectionAndPasswordFollowTheFirstMatchingLine)
{
    struct Line {
        const char *passwd;
        std::vector<const char *> actions;
    };
    struct {
        const char *name;
        std::vector<Line> lines;
        const char *action;
        const char *given;        /* password brought, or null */
        const char *protection;
        // 1 means that the URL parses and the password check passes, 0 that it parses but the
        // check fails.
        int accepted;             /* -1: the URL itself is refused */
    } cases[] = {
        {"no lines, public", {}, "plain", nullptr, "public", 1},
        {"no lines, hidden", {}, "guarded", "x", "hidden", -1},
        {"no lines, shutdown hidden", {}, "shutdown", nullptr, "hidden", -1},
        {"no lines, offline_toggle hidden", {}, "offline_toggle", nullptr, "hidden", -1},
        {"right password", {{"s3cret", {"plain"}}}, "plain", "s3cret", "protected", 1},
        {"wrong password", {{"s3cret", {"plain"}}}, "plain", "wrong", "protected", 0},
        {"case differs", {{"s3cret", {"plain"}}}, "plain", "S3CRET", "protected", 0},
        {"prefix only", {{"s3cret", {"plain"}}}, "plain", "s3cre", "protected", 0},
        {"no password brought", {{"s3cret", {"plain"}}}, "plain", nullptr, "protected", 0},
        {"other action's line", {{"s3cret", {"menu"}}}, "plain", nullptr, "public", 1},
        {"all covers hidden", {{"s3cret", {"all"}}}, "guarded", "s3cret", "protected", 1},
        {"none for all", {{"none", {"all"}}}, "shutdown", nullptr, "public", 1},
        {"none, password ignored", {{"none", {"all"}}}, "guarded", "junk", "public", 1},
        {"disable for all", {{"disable", {"all"}}}, "menu", nullptr, "disabled", -1},
        {"first line wins", {{"one", {"plain"}}, {"two", {"plain"}}}, "plain", "one", "protected", 1},
        {"second line loses", {{"one", {"plain"}}, {"two", {"plain"}}}, "plain", "two", "protected", 0},
        {"first line disables", {{"disable", {"x", "plain"}}, {"none", {"all"}}}, "plain", nullptr,
         "disabled", -1},
        {"later word of a line", {{"pw", {"menu", "guarded"}}}, "guarded", "pw", "protected", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Living inside the loop body, the list is torn down after each case, also when the
        // continue below or a failed ASSERT leaves early.
        PasswdLines lines;
        for (const Line &l : c.lines)
            lines.add(l.passwd, l.actions);
        action_table *a = cachemgrFindAction(c.action);
        ASSERT_NE(a, nullptr);
        // The lines must be in place by now, since the protection follows from the current
        // configuration and not from the registration alone.
        EXPECT_STREQ(cachemgrActionProtection(a), c.protection);
        std::string url = std::string("cache_object://localhost/") + c.action;
        if (c.given)
            url += std::string("@") + c.given;
        cachemgrStateData *mgr = cachemgrParseUrl(url.c_str());
        if (c.accepted < 0) {
            EXPECT_EQ(mgr, nullptr);
            continue;
        }
        ASSERT_NE(mgr, nullptr);
        // The check returns 0 for success, so both sides are reduced to a truth value and no
        // particular failure code is required.
        EXPECT_EQ(cachemgrCheckPassword(mgr) == 0, c.accepted == 1);
        cachemgrStateFree(mgr);
    }
}

TEST_F(CacheManagerAccess, MenuListsEveryActionWithItsProtection)
{
    PasswdLines lines;
    // Together with the two fixture actions, these lines make all four protections appear in one
    // menu: shutdown is protected, offline_toggle disabled, guarded hidden and plain public.
    lines.add("pw", {"shutdown"});
    lines.add("disable", {"offline_toggle"});
    action_table *menu = cachemgrFindAction("menu");
    ASSERT_NE(menu, nullptr);
    ReportEntry e;
    menu->handler(e.get());
    const std::string text = e.text();
    // Names are padded to 22 columns after a leading space, and tabs separate the remaining
    // fields. The entries stand in registration order, built-in actions before those of the
    // fixture.
    const char *want[] = {
        " menu                  \tThis Cachemanager Menu\tpublic\n",
        " shutdown              \tShut Down the Tenvo Process\tprotected\n",
        " offline_toggle        \tToggle offline_mode setting\tdisabled\n",
        " plain                 \tA Public Report\tpublic\n",
        " guarded               \tA Report Needing a Password\thidden\n",
    };
    size_t last = 0;
    for (const char *w : want) {
        SCOPED_TRACE(w);
        // Each search starts at the beginning of the text, so an entry printed too early is found
        // at a smaller offset and fails the order check instead of seeming to be absent.
        size_t at = text.find(w);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_GE(at, last) << "registration order";
        last = at;
    }
    /* one line per registered action */
    size_t n = 0, lines_seen = 0;
    for (action_table *a = cachemgrActions(); a; a = a->next)
        n++;
    // The comparison adds 1 for each newline and 0 otherwise. Equality with n also means that the
    // menu prints no heading or blank line.
    for (char ch : text)
        lines_seen += ch == '\n';
    EXPECT_EQ(lines_seen, n);
}

TEST_F(CacheManagerAccess, OfflineToggleFlipsTheRunningSetting)
{
    action_table *t = cachemgrFindAction("offline_toggle");
    ASSERT_NE(t, nullptr);
    // Saved only after the ASSERT has passed. The EXPECTs below do not leave the test when they
    // fail, so the restoring line at the end is still reached.
    const int saved = Config.offline_mode;
    Config.offline_mode = 0;
    ReportEntry e;
    t->handler(e.get());
    EXPECT_EQ(Config.offline_mode, 1);
    t->handler(e.get());
    EXPECT_EQ(Config.offline_mode, 0);
    // Both calls wrote to the same entry, so their messages accumulate in order.
    EXPECT_EQ(e.text(), "offline_mode is now ON\noffline_mode is now OFF\n");
    Config.offline_mode = saved;
}

// The cut falls at the first '@' after the slash that follows the host, so "info/x@secret@more"
// loses both trailing parts. An '@' within the host stays, as in user@localhost, and text that is
// not such a URL comes back unchanged. No fixture is needed, as the action names are not looked
// up.
TEST(CacheManagerUrl, StripsThePasswordForLogs)
{
    struct {
        const char *url;
        const char *shown;
    } cases[] = {
        {"cache_object://localhost/info@secret", "cache_object://localhost/info"},
        {"cache_object://localhost/info/x@secret@more", "cache_object://localhost/info/x"},
        {"cache_object://localhost/info", "cache_object://localhost/info"},
        {"cache_object://localhost", "cache_object://localhost"},
        {"cache_object://user@localhost/info", "cache_object://user@localhost/info"},
        {"cache_object://localhost/@pw", "cache_object://localhost/"},
        {"garbage@x", "garbage@x"},
    };
    for (const auto &c : cases) {
        // The result is a separate string that the caller releases with xfree, even when nothing
        // was stripped.
        char *s = cachemgrStripPassword(c.url);
        EXPECT_STREQ(s, c.shown) << c.url;
        xfree(s);
    }
}
