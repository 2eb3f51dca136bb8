/*
 * Runs pools of real python helper processes and checks how requests are handed out, queued,
 * refused and answered. A test builds its pool with pool(), hands in labelled lines with submit()
 * and turns the event loop through answered() or runUntil(). Replies come back through
 * recordAnswer(), which appends them to the shared answers list in order of arrival. A child's
 * reply needs the loop to run, so an answer found straight after a submit was given inside
 * helperSubmit() itself. The fixture repeats the tests on both event loops and empties the shared
 * list before each one.
 */
#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "helper.h"
#include "ipc.h"
#include "store.h"
#include "store_test_util.h"

namespace {

const std::string helpers = std::string(TENVO_TEST_SRCDIR) + "/../../helpers/";

/* Answers in the order they came: label and reply ("(null)" for none). */
std::vector<std::pair<std::string, std::string>> answers;

// The callback data wraps a C string label, so newData() must have been given one. A null reply is
// stored as "(null)", which lets tests compare failures and replies alike.
void
recordAnswer(void *data, char *reply)
{
    const char *label = static_cast<const char *>(static_cast<generic_cbdata *>(data)->data);
    answers.emplace_back(label, reply ? reply : "(null)");
}

// Counts loop passes, not clock time: 8000 gives at most 400 passes of comm_select(20). The
// condition is tested before each pass and once more at the end, so a change made by the last pass
// still counts.
template <typename Done>
bool
runUntil(Done done, int msec = 8000)
{
    for (int i = 0; i < msec / 20 && !done(); i++)
        comm_select(20);
    return done();
}

class HelperTest : public OnBothLoops<CoreTest>
{
  protected:
    // Owned by the fixture. A test that frees the pool itself must set this back to null, or
    // TearDown() frees it again.
    helper *hlp = nullptr;
    // Callback data freed by TearDown(). Data that a test frees itself must stay out of this list.
    std::vector<generic_cbdata *> datas;

    void SetUp() override
    {
        CoreTest::SetUp();
        // The list is a global, so answers of the previous test would otherwise be counted here.
        answers.clear();
        // Exited children are reaped by sig_child while a test runs; TearDown() puts the default
        // action back.
        tenvo_signal(SIGCHLD, sig_child, SA_NODEFER | SA_RESTART);
    }

    void TearDown() override
    {
        if (hlp) {
            wordlistDestroy(&hlp->command);
            // The loop below ends only because closing a child's read side takes that child off
            // the list, so the head moves on until it is null.
            helperShutdown(hlp);
            /* Read sides first: a child's close handler closes its write side. */
            while (hlp->children.head)
                comm_close(static_cast<helper_server *>(hlp->children.head->data)->rfd);
            helperFree(hlp);
        }
        // Requests still held by the pool point at this data, so it goes after the pool.
        for (generic_cbdata *d : datas)
            cbdataFree(d);
        CoreTest::TearDown();
        tenvo_signal(SIGCHLD, SIG_DFL, 0);
    }

    /* A pool of n children running a python helper script with its words. */
    helper *pool(const char *name, const char *script, std::vector<std::string> words, int n, int concurrency)
    {
        // The command, the number of children, the concurrency and the connection kind have to be
        // set before helperOpenServers(), which starts the children from them.
        hlp = helperCreate(name);
        wordlistAdd(&hlp->command, "/usr/bin/python3");
        wordlistAdd(&hlp->command, (helpers + script).c_str());
        for (const std::string &w : words)
            wordlistAdd(&hlp->command, w.c_str());
        hlp->n_wanted = n;
        hlp->concurrency = concurrency;
        hlp->connection_kind = IPC_STREAM;
        helperOpenServers(hlp);
        return hlp;
    }

    void submit(const char *label, const std::string &line)
    {
        // The data is kept in datas because the callback may run much later, or not before
        // TearDown().
        generic_cbdata *d = newData(label);
        datas.push_back(d);
        helperSubmit(hlp, line.c_str(), recordAnswer, d);
    }

    // Walks the list from its head, counting from 0, and gives null past the end. Log messages
    // count from 1, so child(0) is the one they call #1.
    helper_server *child(int i)
    {
        dlink_node *n = hlp->children.head;
        while (i-- > 0 && n)
            n = n->next;
        return n ? static_cast<helper_server *>(n->data) : nullptr;
    }

    // Waits for n answers or more; a test that cares about extra ones must compare the list
    // itself.
    bool answered(size_t n)
    {
        return runUntil([&] { return answers.size() >= n; });
    }

    void freeCommand()
    {
        wordlistDestroy(&hlp->command);
    }
};

using Answers = std::vector<std::pair<std::string, std::string>>;

// One child with two channels. The first request is answered after 0.3 seconds and the second at
// once, so the answers arrive in reverse and can only be matched to their callers by channel
// number.
TEST_P(HelperTest, ChannelsAnsweredOutOfOrder)
{
    pool("chan", "helper_channels.py", {}, 1, 2);
    ASSERT_EQ(hlp->n_running, 1);
    /* The child writes "1 OK\r\n" at once and "0 ERR\n" later. */
    submit("first", "0.3 ERR\n");
    submit("second", "0 OK~\n");
    ASSERT_TRUE(answered(2));
    // The second reply came with CR LF, yet the caller sees a bare "OK".
    EXPECT_EQ(answers, (Answers {{"second", "OK"}, {"first", "ERR"}}));
    EXPECT_EQ(hlp->stats.sent, 2);
    EXPECT_EQ(hlp->stats.answered, 2);
    EXPECT_EQ(child(0)->stats.pending, 0);
}

TEST_P(HelperTest, ReplyInTwoReadsIsDeliveredOnceComplete)
{
    pool("chan", "helper_channels.py", {}, 1, 2);
    submit("a", "split OK\n");
    ASSERT_TRUE(answered(1));
    // The condition is never true, so this turns the loop for 15 more passes (300 / 20). A second
    // delivery of the same reply would show up in that time.
    runUntil([] { return false; }, 300);
    EXPECT_EQ(answers, (Answers {{"a", "OK"}}));
}

// The held request takes channel 0, so "a" travels on channel 1. The child first writes a line on
// channel 7, which a pool with two channels never handed out.
TEST_P(HelperTest, ReplyOnAChannelNobodyAskedOnIsDropped)
{
    pool("chan", "helper_channels.py", {}, 1, 2);
    testing::internal::CaptureStderr();
    submit("held", "hold\n");
    submit("a", "stray fine\n");
    // The result is kept and asserted only after the capture has ended. An ASSERT that returned
    // earlier would leave stderr captured for the tests that follow.
    bool ok = answered(1);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok);
    EXPECT_EQ(answers, (Answers {{"a", "fine"}}));
    EXPECT_NE(err.find("helperHandleRead: unexpected reply on channel 7 from chan #1 'nobody asked'\n"), std::string::npos) << err;
    /* The held request still waits on its own channel. */
    EXPECT_EQ(child(0)->stats.pending, 1);
    EXPECT_NE(child(0)->slots[0], nullptr);
}

// "hold" is never answered here, so the children stay busy and their use counts show where each
// request went.
TEST_P(HelperTest, RequestGoesToTheFirstChildWithFewerRequests)
{
    /* Without concurrency: [busy, idle] sends the request to the second. */
    pool("plain", "helper_channels.py", {"--plain"}, 2, 0);
    submit("a", "hold\n");
    submit("b", "hold\n");
    EXPECT_EQ(child(0)->stats.uses, 1);
    EXPECT_EQ(child(1)->stats.uses, 1);
    /* Both busy: the next one waits. */
    submit("c", "hold\n");
    EXPECT_EQ(hlp->stats.queued, 1);
}

// After four requests the children hold 2, 1 and 1; the answer to "3" makes that 2, 1 and 0. The
// fifth goes to child 2, because 1 is already fewer than 2 and the search stops there, before it
// sees the idle child 3.
TEST_P(HelperTest, LeastBusyEarlierChildIsPreferredToAnIdleLaterOne)
{
    pool("chan", "helper_channels.py", {}, 3, 5);
    submit("1", "hold\n");     /* child 1 */
    submit("2", "hold\n");     /* child 2 */
    submit("3", "0.2 done\n"); /* child 3, answered soon */
    submit("4", "hold\n");     /* all hold one: child 1 */
    ASSERT_TRUE(answered(1));
    ASSERT_EQ(child(0)->stats.pending, 2);
    ASSERT_EQ(child(1)->stats.pending, 1);
    ASSERT_EQ(child(2)->stats.pending, 0);
    submit("5", "hold\n");
    EXPECT_EQ(child(1)->stats.pending, 2);
    EXPECT_EQ(child(2)->stats.pending, 0);
}

// Two children take r1 and r2, and r3 to r6 wait: four, which is exactly twice the children
// running.
TEST_P(HelperTest, QueueAnswersInOrderAndRefusesWhatDoesNotFit)
{
    pool("slow", "helper_slow.py", {"0.2"}, 2, 0);
    testing::internal::CaptureStderr();
    for (const char *l : {"r1", "r2", "r3", "r4", "r5", "r6"})
        submit(l, std::string(l) + "\n");
    EXPECT_EQ(hlp->stats.queued, 4);
    /* Twice the running children wait; one more does not fit, and it is
     * answered at once instead of ending the process. */
    hlp->last_busy_warning = 0;
    // This would be the fifth waiting request, hence "5 on 2" in the log, while the queue count
    // stays at 4.
    submit("r7", "r7\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(hlp->stats.queued, 4);
    // No loop pass has run yet, so the refusal came from within helperSubmit().
    ASSERT_EQ(answers, (Answers {{"r7", "(null)"}}));
    EXPECT_NE(err.find("WARNING: All slow processes are busy.\n"), std::string::npos) << err;
    EXPECT_NE(err.find("WARNING: up to 5 pending requests queued\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Too many queued slow requests (5 on 2)\n"), std::string::npos) << err;
    ASSERT_TRUE(answered(7));
    EXPECT_EQ(answers.size(), 7u);
    /* Every queued request is answered with its own reply.  Which of the
     * two children finishes first depends on the machine's load, so only
     * the first two dispatched lead the rest. */
    std::vector<std::string> order;
    // Starts at 1 because answers[0] is the refusal of r7.
    for (size_t i = 1; i < answers.size(); i++) {
        EXPECT_EQ(answers[i].second, "OK " + answers[i].first);
        order.push_back(answers[i].first);
    }
    std::vector<std::string> first_two(order.begin(), order.begin() + 2);
    std::sort(first_two.begin(), first_two.end());
    EXPECT_EQ(first_two, (std::vector<std::string> {"r1", "r2"}));
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<std::string> {"r1", "r2", "r3", "r4", "r5", "r6"}));
    EXPECT_EQ(hlp->stats.queued, 0);
}

// Four requests wait for two children, which is the limit but not beyond it, so nothing is refused
// and the log holds warnings only.
TEST_P(HelperTest, FullQueueWithinLimitOnlyWarns)
{
    pool("slow", "helper_slow.py", {"0.1"}, 2, 0);
    testing::internal::CaptureStderr();
    submit("a", "a\n");
    submit("b", "b\n");
    submit("c", "c\n");
    /* The first warning is due as the queue reaches the running children. */
    submit("d", "d\n");
    // Moves the last warning 31 seconds back so that the next one is due again, yet still close
    // enough to the first for the advice. When "e" arrives, two children run and c, d and e wait,
    // which gives the 5 in the advised number.
    hlp->last_busy_warning = tenvo_curtime - 31;
    submit("e", "e\n");
    submit("f", "f\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(hlp->stats.queued, 4);
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(err.find("Too many queued"), std::string::npos) << err;
    /* Two warnings within 300 seconds give the advice. */
    EXPECT_NE(err.find("Consider increasing the number of slow processes to at least 5 in your config file.\n"), std::string::npos) << err;
    ASSERT_TRUE(answered(6));
}

// Runs the same steps on a plain pool and on one with channels, because the channel number in
// front of a reply takes up part of the line buffer.
TEST_P(HelperTest, OverlongReplyLineFailsItsRequestAndKeepsTheChild)
{
    struct Case {
        int concurrency;
        std::vector<std::string> words;
    } cases[] = {{0, {"--plain"}}, {2, {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.concurrency);
        // The checks below use fixed indexes, so the list has to start empty for each case.
        answers.clear();
        pool("long", "helper_channels.py", c.words, 1, c.concurrency);
        pid_t pid = child(0)->pid;
        /* The longest line that fits: 8191 bytes with its line end. */
        int fits = HELPER_RBUF_SZ - 2 - (c.concurrency ? 2 : 0);
        // In plain mode 8190 characters and the line end make 8191 bytes. With channels the reply
        // starts with "0 ", so 8188 characters fill the same 8191 bytes.
        submit("fits", "long " + std::to_string(fits) + "\n");
        ASSERT_TRUE(answered(1));
        EXPECT_EQ(answers[0].second, std::string((size_t)fits, 'x'));
        testing::internal::CaptureStderr();
        submit("too long", "long " + std::to_string(fits + 1) + "\n");
        bool ok = answered(2);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok);
        EXPECT_EQ(answers[1], std::make_pair(std::string("too long"), std::string("(null)")));
        EXPECT_NE(err.find("WARNING: long #1 sent a reply line of 8192 bytes or more; dropped\n"), std::string::npos) << err;
        /* Far longer still, then an ordinary reply from the same child. */
        submit("huge", "long 30000\n");
        // Sent without waiting for the huge reply to end. Its answer is right only if the rest of
        // the overlong line is skipped up to its line end and not taken for a reply.
        submit("after", "0 fine\n");
        ASSERT_TRUE(answered(4));
        EXPECT_EQ(answers[2].second, "(null)");
        EXPECT_EQ(answers[3], std::make_pair(std::string("after"), std::string("fine")));
        EXPECT_EQ(hlp->n_running, 1);
        ASSERT_NE(child(0), nullptr);
        // The same process id shows that the child was kept, not replaced by a new one.
        EXPECT_EQ(child(0)->pid, pid);
        freeCommand();
        helperShutdown(hlp);
        // The children must be gone before helperFree(), and their exit is noticed by the loop.
        runUntil([&] { return hlp->n_running == 0; });
        helperFree(hlp);
        // Lets the next case build its pool afresh and keeps TearDown() away from the freed one.
        hlp = nullptr;
    }
}

TEST_P(HelperTest, DeadChildFailsItsRequestAndSetIsReplenishedAfterThirtySeconds)
{
    pool("crash", "helper_crash.py", {}, 5, 0);
    ASSERT_EQ(hlp->n_running, 5);
    // Makes the pool look as if it had started a minute ago. Without this the crashes would count
    // as too rapid and end the process, as in the next test.
    hlp->last_start -= 60;
    testing::internal::CaptureStderr();
    submit("a", "a\n");
    submit("b", "b\n");
    submit("c", "c\n");
    // Three of five children die, which leaves two; a full set of five is then started on top of
    // them, so seven run.
    bool ok = answered(3) && runUntil([&] { return hlp->n_running == 7; });
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << err;
    // The children die in no fixed order, so the answers are sorted before they are compared.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (Answers {{"a", "(null)"}, {"b", "(null)"}, {"c", "(null)"}}));
    EXPECT_NE(err.find("WARNING: crash #1 (FD "), std::string::npos) << err;
    EXPECT_NE(err.find("Too few crash processes are running\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Starting new helpers\n"), std::string::npos) << err;
    EXPECT_EQ(hlp->n_running, 7);
    EXPECT_EQ(hlp->n_active, 7);
}

TEST_P(HelperTest, ChildrenCrashingSoonAfterTheStartEndTheProcess)
{
    /* The death test waits for its own child: no reaper may take it. */
    tenvo_signal(SIGCHLD, SIG_DFL, 0);
    // The block runs in a forked child, so the pool is made there and hlp stays null in this
    // process. The 5000 msec leave the loop time to notice the crashes.
    EXPECT_DEATH(
        {
            pool("crash", "helper_crash.py", {}, 3, 0);
            submit("a", "a\n");
            submit("b", "b\n");
            runUntil([] { return false; }, 5000);
        },
        "The crash helpers are crashing too rapidly, need help!");
}

TEST_P(HelperTest, MissingProgramIsReportedAndRequestsFail)
{
    // Built by hand because pool() would start python, which exists, and the failure to run would
    // go unseen.
    hlp = helperCreate("missing");
    wordlistAdd(&hlp->command, "/nonexistent/dir/tenvo-helper");
    hlp->n_wanted = 2;
    hlp->connection_kind = IPC_STREAM;
    testing::internal::CaptureStderr();
    helperOpenServers(hlp);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("helperOpenServers: Starting 2 'tenvo-helper' processes\n"), std::string::npos) << err;
    size_t first = err.find("WARNING: Cannot run '/nonexistent/dir/tenvo-helper' process.\n");
    // Must stop the test: the search below starts at first + 1, which would wrap to 0 if nothing
    // had been found.
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_NE(err.find("WARNING: Cannot run '/nonexistent/dir/tenvo-helper' process.\n", first + 1), std::string::npos) << err;
    EXPECT_EQ(hlp->n_running, 0);
    // With no child running, the request is answered with null at once and does not wait in the
    // queue.
    submit("a", "a\n");
    EXPECT_EQ(answers, (Answers {{"a", "(null)"}}));
}

TEST_P(HelperTest, QueuedRequestOfAGoneCallerIsDropped)
{
    pool("slow", "helper_slow.py", {"0.1"}, 1, 0);
    submit("a", "a\n");
    // Not handed in through submit(), since this data is freed below while its request still
    // waits; datas would free it a second time.
    generic_cbdata *gone = newData("gone");
    helperSubmit(hlp, "gone\n", recordAnswer, gone);
    submit("c", "c\n");
    cbdataFree(gone);
    testing::internal::CaptureStderr();
    bool ok = answered(2);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok);
    EXPECT_EQ(answers, (Answers {{"a", "OK a"}, {"c", "OK c"}}));
    EXPECT_NE(err.find("helperDispatch: invalid callback data\n"), std::string::npos) << err;
    // Only "a" and "c" reached the child; the dropped request is not counted as sent.
    EXPECT_EQ(hlp->stats.sent, 2);
}

TEST_P(HelperTest, NullPoolAnswersAtOnce)
{
    generic_cbdata *d = newData("x");
    datas.push_back(d);
    helperSubmit(nullptr, "x\n", recordAnswer, d);
    EXPECT_EQ(answers, (Answers {{"x", "(null)"}}));
}

// The busy child is marked for shutdown but stays open until it has replied, while the idle one
// closes at once. n_active drops to 0 immediately, whereas n_running falls only as the children
// go.
TEST_P(HelperTest, ShutdownLetsBusyChildrenFinish)
{
    pool("slow", "helper_slow.py", {"0.3"}, 2, 0);
    submit("a", "a\n");
    testing::internal::CaptureStderr();
    helperShutdown(hlp);
    EXPECT_EQ(hlp->n_active, 0);
    EXPECT_TRUE(child(0)->flags.shutdown);
    EXPECT_FALSE(child(0)->flags.closing);
    EXPECT_TRUE(child(1)->flags.closing);
    bool ok = answered(1) && runUntil([&] { return hlp->n_running == 0; });
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok);
    EXPECT_EQ(answers[0].second, "OK a");
    /* Children asked to exit are not counted as dying. */
    EXPECT_EQ(err.find("exited"), std::string::npos) << err;
}

TEST_P(HelperTest, StatsReport)
{
    // The 5 second delay keeps the first child busy while the report is written.
    pool("slow", "helper_slow.py", {"5"}, 2, 0);
    submit("a", "a\tb\n");
    ReportEntry e;
    helperStats(e.get(), hlp);
    std::string r = e.text();
    std::string prefix =
        "program: /usr/bin/python3\n"
        "number running: 2 of 2\n"
        "requests sent: 1\n"
        "replies received: 0\n"
        "queue length: 0\n"
        "avg service time: 0.00 msec\n"
        "\n"
        "      #\t     FD\t    PID\t # Requests\t# Pending\tFlags\t   Time\t Offset\tRequest\n";
    ASSERT_EQ(r.substr(0, prefix.size()), prefix);
    char row[256];
    // The request "a\tb\n" is shown as a%09b\n with a backslash and an n, so that it cannot break
    // the table; %% in the format gives the single percent sign.
    snprintf(row, sizeof(row), "      1\t%7d\t%7d\t          1\t        1\tB  \t  0.000\t      0\ta%%09b\\n\n",
        child(0)->rfd, (int)child(0)->pid);
    snprintf(row + strlen(row), sizeof(row) - strlen(row), "      2\t%7d\t%7d\t          0\t        0\t   \t  0.000\t      0\t(none)\n",
        child(1)->rfd, (int)child(1)->pid);
    std::string rest = r.substr(prefix.size());
    EXPECT_EQ(rest, std::string(row) + "\nFlags key:\n\n   B = BUSY\n   C = CLOSING\n   S = SHUTDOWN\n");
}

RUN_ON_BOTH_LOOPS(HelperTest);

} // namespace
