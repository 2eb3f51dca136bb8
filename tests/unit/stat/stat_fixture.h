/*
 * The modules the statistics tests run on, started once per process.
 */
#ifndef TENVO_TESTS_STAT_FIXTURE_H
#define TENVO_TESTS_STAT_FIXTURE_H

#include "cbdata.h"
#include "comm.h"
#include "debug.h"
#include "event.h"
#include "fd.h"
#include "mem.h"

inline void
statTestModulesInit()
{
    static bool ready = false;
    if (ready)
        return;
    _db_init(nullptr, "ALL,1");
    memInit();
    cbdataInit();
    eventInit();
    if (!fd_table)
        comm_init();
    ready = true;
}

#endif
