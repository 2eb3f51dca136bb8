/* Fixture and helpers shared by the configuration tests. */
#ifndef TENVO_TEST_CF_TEST_H
#define TENVO_TEST_CF_TEST_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "authenticate.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "cf_parser.h"
#include "debug.h"
#include "log_capture.h"
#include "errorpage.h"
#include "globals.h"
#include "mem.h"
#include "store.h"
#include "store_dir.h"
#include "fs/null/store_null.h"
#include "fs/ufs/store_dir_ufs.h"
#include "repl/heap/store_repl_heap.h"
#include "repl/lru/store_repl_lru.h"
#include "test_files.h"
#include "store_test_util.h"

/* Reads a configuration from a file in a fresh directory. */
class ConfigTest : public ::testing::Test {
protected:
    std::string dir;
    std::string path;
    bool registered_types = false;
    bool registered_policies = false;
    bool registered_schemes = false;
    /*
     * The compiled-in MIME table, icon directory and unlink helper live
     * under /tenvo, which no test machine has: reading checks them only
     * as "-k parse" does (a warning) unless a test asks for the real check.
     */
    bool check_paths = false;
    /* Whether parse() defines the ACL "all" for a file that does not. */
    bool define_all = true;

    void SetUp() override
    {
        static bool initialised = false;
        if (!initialised) {
            memInit();
            cbdataInit();
            initialised = true;
        }
        char tmpl[] = "/tmp/tenvo-config-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/tenvo.conf";
        opt_send_signal = -1;
        opt_parse_cfg_only = 0;
        shutting_down = 0;
    }

    void TearDown() override
    {
        configFreeMemory();
        /* deny_info lines reserved their pages; a reconfigure drops them here */
        errorClean();
        if (registered_types) {
            storeFsDone();
            xfree(storefs_list);
            storefs_list = nullptr;
            registered_types = false;
        }
        if (registered_schemes) {
            /* Stopped while shutting down, the rows lose their names: the
             * table counts no scheme again. */
            const int was = shutting_down;
            shutting_down = 1;
            authenticateShutdown();
            shutting_down = was;
            registered_schemes = false;
        }
        if (registered_policies) {
            xfree(storerepl_list);
            storerepl_list = nullptr;
            registered_policies = false;
        }
        std::string cmd = "rm -rf " + dir;
        (void)system(cmd.c_str());
    }

    /* Reads text as the configuration file; the count of unrecognised lines. */
    int parse(const std::string &text)
    {
        /* The banner texts need this cache's name: without visible_hostname
         * the reader would ask the system resolver, which no test may do. */
        std::string file = text;
        if (file.find("visible_hostname") == std::string::npos)
            file += "visible_hostname config.test\n";
        /* The access lists a file leaves empty default to rules over "all";
         * after the test's lines, so that their numbers stay put. */
        if (define_all && file.find("acl all ") == std::string::npos) {
            const std::string all = "acl all src 0.0.0.0/0.0.0.0\n";
            /* a last line without its end, or waiting for its continuation,
             * would swallow it */
            const bool open_end = file.empty() || file.back() != '\n' ||
                                  (file.size() >= 2 && file.compare(file.size() - 2, 2, "\\\n") == 0);
            file = open_end ? all + file : file + all;
        }
        writeFile(path, file);
        /*
         * The default cache_dir line needs its type and policy; where no test
         * registered them they are registered for this test alone.  Its
         * directory under /tenvo exists on no test machine: "-z" spares it
         * the check.
         */
        if (storefs_list == nullptr) {
            storeFsAdd("ufs", storeFsSetup_ufs);
            storeFsAdd("null", storeFsSetup_null);
            registered_types = true;
        }
        if (storerepl_list == nullptr) {
            storeReplAdd("lru", createRemovalPolicy_lru);
            storeReplAdd("heap", createRemovalPolicy_heap);
            registered_policies = true;
        }
        /* The authentication schemes, for files that configure one; other
         * tests see a program without schemes. */
        if (file.find("auth_param") != std::string::npos && authenticateSchemeCount() == 0) {
            authenticateSchemeInit();
            registered_schemes = true;
        }
        const int saved_z = opt_create_swap_dirs;
        const int saved_parse_only = opt_parse_cfg_only;
        opt_create_swap_dirs = 1;
        if (!check_paths)
            opt_parse_cfg_only = 1;
        int n = parseConfigFile(path.c_str());
        opt_create_swap_dirs = saved_z;
        opt_parse_cfg_only = saved_parse_only;
        return n;
    }

    static std::string dump()
    {
        ReportEntry e;
        dump_config(e.get());
        return e.text();
    }
};


/*
 * Runs fn with the line tokenizer placed after the first word of text, as
 * the directive table leaves it for a value parser.
 */
template <typename F>
void
onLine(const char *text, F fn)
{
    static char buf[CONFIG_LINE_LIMIT];
    snprintf(buf, sizeof(buf), "%s", text);
    snprintf(config_input_line, sizeof(config_input_line), "%s", text);
    strtok(buf, w_space);
    fn();
}

/* The lines of a dump that belong to these directives, in dump order. */
inline std::string
linesOf(const std::string &dump, std::initializer_list<std::string> names)
{
    std::string out;
    size_t at = 0;
    while (at < dump.size()) {
        size_t end = dump.find('\n', at);
        if (end == std::string::npos)
            end = dump.size();
        std::string line = dump.substr(at, end - at);
        for (const std::string &name : names)
            if (line.compare(0, name.size() + 1, name + " ") == 0) {
                out += line + "\n";
                break;
            }
        at = end + 1;
    }
    return out;
}

inline std::string
linesOf(const std::string &dump, const std::string &name)
{
    return linesOf(dump, {name});
}

/* A text as a death-test pattern that matches it literally. */
inline std::string
literally(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c))
            out += '\\';
        out += c;
    }
    return out;
}

#endif
