/*
 * The event queue: a list of named callbacks sorted by due time.  The main
 * loop runs the due ones on every pass and sleeps in select until the head
 * is due.  A queued event holds a lock on its argument, so an argument whose
 * owner went away is noticed before the call and the call is skipped.
 */
#include "event.h"

#include <climits>
#include <cstdlib>

#include "cache_manager.h"
#include "cbdata.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "store_report.h"
#include "tools.h"

static event_entry *tasks = nullptr;
static int run_id = 0;
static const char *last_event_ran = nullptr;

void
eventInit(void)
{
    memDataInit(MEM_EVENT, "event", sizeof(event_entry), 0);
    cachemgrRegister("events", "Event Queue", eventDump, 0, 1);
}

void
eventAdd(const char *name, EVH *func, void *arg, double delay, int weight)
{
    event_entry *event = memAllocate<event_entry>(MEM_EVENT);
    event->func = func;
    event->arg = arg;
    event->name = name;
    event->when = current_dtime + delay;
    event->weight = weight;
    event->id = run_id;
    if (arg)
        cbdataLock(arg);
    debug(41, 7) ("eventAdd: Adding '%s', in %f seconds\n", name, delay);
    /* In front of the first later event: equal times keep the order added. */
    event_entry **E = &tasks;
    while (*E && (*E)->when <= event->when)
        E = &(*E)->next;
    event->next = *E;
    *E = event;
}

void
eventAddIsh(const char *name, EVH *func, void *arg, double delay, int weight)
{
    /* Spread longer periodic jobs so that they do not all fall due together. */
    if (delay >= 3.0) {
        const double two_third = (2.0 * delay) / 3.0;
        delay = two_third + (drand48() * two_third);
    }
    eventAdd(name, func, arg, delay, weight);
}

/* Unlinks the event that *E points at, releases its hold and frees it. */
static void
eventDrop(event_entry **E)
{
    event_entry *event = *E;
    *E = event->next;
    if (event->arg)
        cbdataUnlock(event->arg);
    memFree(event, MEM_EVENT);
}

void
eventDelete(EVH *func, void *arg)
{
    for (event_entry **E = &tasks; *E; E = &(*E)->next) {
        if ((*E)->func != func)
            continue;
        if (arg && (*E)->arg != arg)
            continue;
        eventDrop(E);
        return;
    }
    if (arg)
        debug_trap("eventDelete: event not found");
}

int
eventFind(EVH *func, void *arg)
{
    for (event_entry *event = tasks; event; event = event->next)
        if (event->func == func && event->arg == arg)
            return 1;
    return 0;
}

void
eventRun(void)
{
    if (tasks == nullptr || tasks->when > current_dtime)
        return;
    /* Wraps instead of overflowing on a server that runs for a very long time. */
    run_id = (int)((unsigned int)run_id + 1U);
    debug(41, 5) ("eventRun: RUN ID %d\n", run_id);
    int weight = 0;
    /* The head is read afresh after every call: callbacks add and delete events. */
    while (event_entry *event = tasks) {
        if (event->when > current_dtime)
            break;
        /* Added by a callback of this run: it waits for the next one. */
        if (event->id == run_id)
            break;
        /* A heavy job ran: the rest waits for the next pass. */
        if (weight)
            break;
        tasks = event->next;
        EVH *func = event->func;
        void *arg = event->arg;
        event->func = nullptr;
        event->arg = nullptr;
        int valid = 1;
        if (arg) {
            valid = cbdataValid(arg);
            cbdataUnlock(arg);
        }
        if (valid) {
            weight = event->weight;
            last_event_ran = event->name;
            debug(41, 5) ("eventRun: Running '%s', id %d\n", event->name, event->id);
            func(arg);
        }
        memFree(event, MEM_EVENT);
    }
}

int
eventNextTime(void)
{
    if (tasks == nullptr)
        return 10;
    const double ms = (tasks->when - current_dtime) * 1000.0;
    /* An event due in some weeks still gives a representable timeout. */
    if (ms >= (double)INT_MAX)
        return INT_MAX;
    if (ms <= (double)INT_MIN)
        return INT_MIN;
    return (int)ms;
}

void
eventCleanup(void)
{
    debug(41, 2) ("eventCleanup\n");
    event_entry **E = &tasks;
    while (*E) {
        event_entry *event = *E;
        if (event->arg == nullptr || cbdataValid(event->arg)) {
            E = &event->next;
            continue;
        }
        debug(41, 2) ("eventCleanup: cleaning '%s'\n", event->name);
        eventDrop(E);
    }
}

void
eventFreeMemory(void)
{
    while (tasks)
        eventDrop(&tasks);
}

void
eventDump(StoreEntry *sentry)
{
    if (last_event_ran)
        storeAppendPrintf(sentry, "Last event to run: %s\n\n", last_event_ran);
    storeAppendPrintf(sentry, "%s\t%s\t%s\t%s\n", "Operation", "Next Execution", "Weight", "Callback Valid?");
    for (event_entry *e = tasks; e; e = e->next) {
        storeAppendPrintf(sentry, "%s\t%f seconds\t%d\t%s\n", e->name, e->when - current_dtime, e->weight,
                          e->arg ? (cbdataValid(e->arg) ? "yes" : "no") : "N/A");
    }
}
