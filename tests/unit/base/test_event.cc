/*
 * Drives the event queue with a hand-set clock and checks which callbacks run, in what order, and
 * what becomes of the locks held on their arguments. Tests queue callbacks with eventAdd, move
 * current_dtime and call eventRun; most callbacks append the label of their argument to the shared
 * calls list, which is then compared. The fixture starts each test with an empty queue and notes
 * cbdataCount, so a hold that is not given back fails the very test that leaked it.
 */
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "cache_manager.h"
#include "cbdata.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "mem.h"
#include "store.h"
#include "store_test_util.h"

namespace {

/* What the callbacks saw, in call order. */
std::vector<std::string> calls;

/* Callback data naming itself: a generic_cbdata whose data is its label. */
generic_cbdata *
newArg(const char *label)
{
    generic_cbdata *g = cbdataAlloc(generic_cbdata);
    // Stores the pointer, not a copy, so the label must outlive the block; the tests pass
    // literals. It is only read back, so dropping const is harmless.
    g->data = const_cast<char *>(label);
    return g;
}

void
record(void *arg)
{
    calls.push_back(arg ? static_cast<const char *>(static_cast<generic_cbdata *>(arg)->data) : "null");
}

// Behaves like record but has its own address, since eventFind and eventDelete tell events apart
// by function as well as argument.
void
other(void *arg)
{
    record(arg);
}

/* Re-adds itself at once: must still run only once per run. */
void
again(void *arg)
{
    record(arg);
    eventAdd("again", again, arg, 0.0, 0);
}

/* Adds an event that is already due: it must wait for the next run. */
void
addsOverdue(void *arg)
{
    record(arg);
    eventAdd("overdue", record, nullptr, -1.0, 0);
}

// A callback receives just its own argument, so the one to delete is passed through this global.
generic_cbdata *victim = nullptr;

/* Deletes a later due event: that one is never called. */
void
deletesVictim(void *arg)
{
    record(arg);
    eventDelete(record, victim);
}

// -1 means the callback has not run, which keeps that case apart from a lock count of 0.
int locks_seen = -1;

void
seesLocks(void *arg)
{
    locks_seen = cbdataLocked(arg);
}

std::string
report()
{
    ReportEntry e;
    eventDump(e.get());
    return e.text();
}

const char *const header = "Operation\tNext Execution\tWeight\tCallback Valid?\n";

class Events : public testing::Test
{
  protected:
    // Blocks owned by the test. A slot is null once ownerFrees has released it, and TearDown skips
    // it.
    std::vector<generic_cbdata *> args;
    int count = 0;

    void SetUp() override
    {
        _db_init(nullptr, "ALL,1");
        cbdataInit();
        eventInit();
        eventFreeMemory();
        current_dtime = 1000.0;
        calls.clear();
        // Taken after the queue is emptied, so that blocks held by leftover events do not distort
        // the baseline.
        count = cbdataCount;
    }
    void TearDown() override
    {
        // A block the queue still locks outlives cbdataFree and stays in cbdataCount, so the queue
        // must be emptied before the count is compared.
        eventFreeMemory();
        for (generic_cbdata *g : args)
            if (g)
                cbdataFree(g);
        /* Every hold the queue took was given back. */
        EXPECT_EQ(cbdataCount, count);
        opt_catch_signals = 1;
    }
    generic_cbdata *arg(const char *label)
    {
        args.push_back(newArg(label));
        return args.back();
    }
    /* The owner lets go of an argument while the queue may still hold it. */
    void ownerFrees(generic_cbdata *g)
    {
        // The loop variable is a reference so that cbdataFree clears the slot in args itself; with
        // a copy, TearDown would free the block again.
        for (generic_cbdata *&a : args)
            if (a == g)
                cbdataFree(a);
    }
};

TEST_F(Events, DueOrderWithEqualTimesInOrderAdded)
{
    eventAdd("b1", record, arg("b1"), 2.0, 0);
    eventAdd("a1", record, arg("a1"), 1.0, 0);
    eventAdd("b2", record, arg("b2"), 2.0, 0);
    eventAdd("a2", record, arg("a2"), 1.0, 0);
    eventAdd("c", record, arg("c"), 3.0, 0);
    eventRun();
    EXPECT_TRUE(calls.empty()); /* nothing due yet */
    // The b events fall due at exactly 1002, so a due time equal to the clock counts as due. "c"
    // at 1003 is left, 1000 ms away.
    current_dtime = 1002.0;
    eventRun();
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
    EXPECT_EQ(eventNextTime(), 1000);
}

TEST_F(Events, SelfReaddingEventRunsOncePerRun)
{
    eventAdd("again", again, arg("x"), 0.0, 0);
    for (int i = 0; i < 3; i++)
        eventRun();
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_EQ(eventFind(again, args[0]), 1);
}

TEST_F(Events, EventAddedDuringRunWaitsEvenWhenDue)
{
    eventAdd("adder", addsOverdue, arg("adder"), 0.0, 0);
    eventRun();
    EXPECT_EQ(calls, (std::vector<std::string>{"adder"}));
    // Due at 999 with the clock at 1000: the time is negative, which also shows that the event is
    // still queued.
    EXPECT_LT(eventNextTime(), 0);
    eventRun();
    EXPECT_EQ(calls, (std::vector<std::string>{"adder", "null"}));
}

// All three events are due in the same run, so eventRun must not hold on to a following event
// across a callback that may remove it.
TEST_F(Events, CallbackMayDeleteALaterEvent)
{
    victim = arg("victim");
    eventAdd("deleter", deletesVictim, arg("deleter"), 0.0, 0);
    eventAdd("victim", record, victim, 0.0, 0);
    eventAdd("after", record, arg("after"), 0.0, 0);
    eventRun();
    EXPECT_EQ(calls, (std::vector<std::string>{"deleter", "after"}));
    EXPECT_EQ(eventFind(record, victim), 0);
}

// A called event with nonzero weight stops eventRun, and due events behind it wait for the next
// run.
TEST_F(Events, WeightedEventEndsThePass)
{
    eventAdd("heavy", record, arg("heavy"), 0.0, 1);
    eventAdd("light1", record, arg("light1"), 0.0, 0);
    eventAdd("light2", record, arg("light2"), 0.0, 0);
    eventRun();
    EXPECT_EQ(calls, (std::vector<std::string>{"heavy"}));
    eventRun();
    EXPECT_EQ(calls, (std::vector<std::string>{"heavy", "light1", "light2"}));

    /* A heavy event whose argument is gone is not called and does not end the pass. */
    calls.clear();
    generic_cbdata *gone = arg("gone");
    eventAdd("gone", record, gone, 0.0, 5);
    eventAdd("light3", record, arg("light3"), 0.0, 0);
    eventAdd("heavy2", record, arg("heavy2"), 0.0, 1);
    eventAdd("light4", record, arg("light4"), 0.0, 0);
    ownerFrees(gone);
    eventRun();
    // "gone" has weight 5 but is skipped, so the pass goes on to "heavy2". "light4" stays queued
    // until TearDown.
    EXPECT_EQ(calls, (std::vector<std::string>{"light3", "heavy2"}));
}

TEST_F(Events, ArgumentIsUnlockedBeforeTheCall)
{
    generic_cbdata *a = arg("a");
    eventAdd("locks", seesLocks, a, 0.0, 0);
    // Queueing takes one lock. The run returns it before calling, so the callback sees 0; the
    // block itself still belongs to args.
    EXPECT_EQ(cbdataLocked(a), 1);
    locks_seen = -1;
    eventRun();
    EXPECT_EQ(locks_seen, 0);
}

TEST_F(Events, FreedArgumentIsNeverCalledAndShowsNo)
{
    // Run first to fix the "Last event to run" line, which would otherwise depend on earlier
    // tests.
    eventAdd("starter", record, nullptr, 0.0, 0);
    eventRun();
    generic_cbdata *kept = arg("kept");
    generic_cbdata *gone = arg("gone");
    eventAdd("alpha", record, kept, 2.5, 0);
    eventAdd("beta", record, gone, 5.0, 1);
    eventAdd("gamma", record, nullptr, 10.0, 0);
    ownerFrees(gone);
    EXPECT_EQ(cbdataCount, count + 2); /* the queue still holds "gone" */
    EXPECT_EQ(report(), std::string("Last event to run: starter\n\n") + header +
                            "alpha\t2.500000 seconds\t0\tyes\n"
                            "beta\t5.000000 seconds\t1\tno\n"
                            "gamma\t10.000000 seconds\t0\tN/A\n");
    calls.clear();
    // Past all three due times (1002.5, 1005 and 1010). "beta" has weight 1 but a freed argument,
    // so it does not end the pass and "gamma" runs too.
    current_dtime = 1020.0;
    eventRun();
    EXPECT_EQ(calls, (std::vector<std::string>{"kept", "null"}));
    EXPECT_EQ(cbdataCount, count + 1); /* "gone" was released with its event */
    EXPECT_EQ(report(), std::string("Last event to run: gamma\n\n") + header);
}

// An empty queue answers 10 ms. Otherwise the result is the due time minus the clock in
// milliseconds, negative when overdue: 0.0004 s is 0.4 ms and gives 0, -0.0019 s is -1.9 ms and
// gives -1, and 1e9 s is 1e12 ms, which is capped at INT_MAX.
TEST_F(Events, NextTime)
{
    EXPECT_EQ(eventNextTime(), 10);
    struct {
        double delay;
        int ms;
    } cases[] = {
        {2.5, 2500},
        {-0.25, -250},
        {0.0004, 0},      /* truncated toward zero */
        {-0.0019, -1},    /* toward zero, not down */
        {1e9, INT_MAX},   /* too far off for an int: the longest timeout */
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.delay);
        eventAdd("t", record, nullptr, tc.delay, 0);
        EXPECT_EQ(eventNextTime(), tc.ms);
        // Leaves one event per round; an earlier one left behind could be the next due and hide
        // the case under test.
        eventFreeMemory();
    }
    EXPECT_EQ(eventNextTime(), 10);
}

TEST_F(Events, DeleteAndFind)
{
    generic_cbdata *a = arg("a");
    generic_cbdata *b = arg("b");
    eventAdd("r-a", record, a, 1.0, 0);
    eventAdd("r-b", record, b, 2.0, 0);
    eventAdd("r-null", record, nullptr, 3.0, 0);
    eventAdd("o-a", other, a, 4.0, 0);
    // Two events share this argument, and each holds a lock of its own.
    EXPECT_EQ(cbdataLocked(a), 2);

    EXPECT_EQ(eventFind(record, nullptr), 1);
    EXPECT_EQ(eventFind(other, b), 0);
    EXPECT_EQ(eventFind(other, nullptr), 0); /* null matches only null */

    /* A null argument takes the first event of the callback, whatever its argument. */
    eventDelete(record, nullptr);
    EXPECT_EQ(eventFind(record, a), 0);
    EXPECT_EQ(eventFind(record, b), 1);
    EXPECT_EQ(eventFind(record, nullptr), 1);
    EXPECT_EQ(eventFind(other, a), 1);
    EXPECT_EQ(cbdataLocked(a), 1);

    eventDelete(other, a);
    EXPECT_EQ(eventFind(other, a), 0);
    EXPECT_EQ(cbdataLocked(a), 0);

    /* Misses: silent with a null argument, a warning with a specific one. */
    eventDelete(other, nullptr);
    testing::internal::CaptureStderr();
    // This survives because opt_catch_signals is nonzero; with 0 the same miss ends the process,
    // as the next test shows.
    eventDelete(other, b);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARNING: eventDelete: event not found"), std::string::npos) << err;
    EXPECT_EQ(eventFind(record, b), 1);

    /* Deleting the event of a freed argument releases it. */
    ownerFrees(b);
    EXPECT_EQ(cbdataCount, count + 2);
    // The address in b is still usable: ownerFrees cleared the slot in args, not this copy, and
    // the queue's lock kept the block alive.
    eventDelete(record, b);
    EXPECT_EQ(cbdataCount, count + 1);
}

TEST_F(Events, DeleteMissWithoutCaughtSignalsDumpsCore)
{
    generic_cbdata *a = arg("a");
    // The statement runs in a child process, so the cleared opt_catch_signals never reaches this
    // one.
    EXPECT_DEATH(
        {
            opt_catch_signals = 0;
            eventDelete(record, a);
        },
        "eventDelete: event not found");
}

// A delay of 2 s is kept exactly. Longer ones are spread over two thirds to four thirds of the
// request: 30 s gives 20 to 40 s, and 3 s gives 2 to 4 s.
TEST_F(Events, AddIshJitter)
{
    eventAddIsh("short", record, nullptr, 2.0, 0);
    EXPECT_EQ(eventNextTime(), 2000);
    eventFreeMemory();

    // A fixed seed repeats the same draws in each run, so the spread checks below cannot fail by
    // chance.
    srand48(1);
    double lo = 1e9, hi = -1e9;
    for (int i = 0; i < 500; i++) {
        eventAddIsh("long", record, nullptr, 30.0, 0);
        const int ms = eventNextTime();
        ASSERT_GE(ms, 20000);
        ASSERT_LT(ms, 40000);
        lo = std::min(lo, (double)ms);
        hi = std::max(hi, (double)ms);
        eventFreeMemory();
    }
    /* Spread over the range, not a fixed offset. */
    EXPECT_LT(lo, 22000);
    EXPECT_GT(hi, 38000);
    for (int i = 0; i < 100; i++) {
        eventAddIsh("three", record, nullptr, 3.0, 0);
        const int ms = eventNextTime();
        ASSERT_GE(ms, 2000);
        ASSERT_LT(ms, 4000);
        eventFreeMemory();
    }
}

TEST_F(Events, CleanupDropsOnlyEventsOfFreedArguments)
{
    generic_cbdata *kept = arg("kept");
    generic_cbdata *gone = arg("gone");
    eventAdd("kept", record, kept, 1.0, 0);
    eventAdd("gone", record, gone, 2.0, 0);
    eventAdd("none", record, nullptr, 3.0, 0);
    ownerFrees(gone);
    // Removes "gone" without waiting for its due time and releases the block's last hold. A null
    // argument does not count as freed, so "none" stays.
    eventCleanup();
    EXPECT_EQ(cbdataCount, count + 1);
    EXPECT_EQ(report().find("gone\t"), std::string::npos);
    EXPECT_EQ(eventFind(record, kept), 1);
    EXPECT_EQ(eventFind(record, nullptr), 1);
}

TEST_F(Events, FreeMemoryEmptiesTheQueueAndReleasesHolds)
{
    generic_cbdata *kept = arg("kept");
    generic_cbdata *gone = arg("gone");
    eventAdd("kept", record, kept, 1.0, 0);
    eventAdd("gone", record, gone, 2.0, 0);
    eventAdd("none", record, nullptr, 3.0, 0);
    ownerFrees(gone);
    const int inuse = memInUse(MEM_EVENT);
    eventFreeMemory();
    // All three event records go back to their pool, whatever the state of their arguments.
    EXPECT_EQ(memInUse(MEM_EVENT), inuse - 3);
    EXPECT_EQ(eventNextTime(), 10);
    EXPECT_EQ(cbdataLocked(kept), 0);
    EXPECT_EQ(cbdataCount, count + 1);
    current_dtime = 2000.0;
    eventRun();
    EXPECT_TRUE(calls.empty());
}

TEST_F(Events, ReportIsRegistered)
{
    action_table *act = cachemgrFindAction("events");
    ASSERT_NE(act, nullptr);
    EXPECT_STREQ(act->desc, "Event Queue");
    // Compared by address: the registered report must be the same function that report() calls
    // directly.
    EXPECT_EQ(act->handler, &eventDump);
    EXPECT_EQ(act->flags.pw_req, 0u);
    EXPECT_EQ(act->flags.atomic, 1u);
}

} // namespace
