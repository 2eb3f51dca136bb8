/*
 * tenvo: the process entry point.  The process core (command line, the
 * configuration, the main loop) grows here; for now start-up brings up the
 * base library and prints its management reports.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "cache_manager.h"
#include "cbdata.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "mem.h"
#include "store.h"
#include "tools.h"
#include "util.h"

static void
usage(void)
{
    fprintf(stderr,
            "Usage: %s [-hvX] [-d level]\n"
            "       -d level  Write debugging to stderr also.\n"
            "       -h        Print help message.\n"
            "       -v        Print version.\n"
            "       -X        Force full debugging.\n",
            appname);
    exit(1);
}

int
main(int argc, char **argv)
{
    int opt_all_debug = 0;
    int c;
    while ((c = getopt(argc, argv, "d:hvX")) != -1) {
        switch (c) {
        case 'd':
            opt_debug_stderr = atoi(optarg);
            break;
        case 'v':
            printf("%s Version %s\n", appname, version_string);
            return 0;
        case 'X':
            opt_all_debug = 1;
            break;
        case 'h':
        default:
            usage();
        }
    }
    getCurrentTime();
    failure_notify = fatal_dump;
    _db_init(nullptr, opt_all_debug ? "ALL,10" : "ALL,1");
    debug(1, 0) ("Starting %s...\n", full_appname_string);
    memInit();
    cbdataInit();
    eventInit();

    /* Until the process core exists, show what the base library holds. */
    for (const char *name : {"mem", "cbdata", "events"}) {
        action_table *a = cachemgrFindAction(name);
        if (a == nullptr)
            continue;
        StoreEntry e{};
        a->handler(&e);
        printf("== %s: %s\n%s\n", a->action, a->desc, e.report.c_str());
    }
    eventFreeMemory();
    memClean();
    return 0;
}
