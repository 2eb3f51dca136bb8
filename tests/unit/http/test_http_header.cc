/* Header sets: entries, mask, byte count, parsing, typed access, packing. */
#include "hdr_test_util.h"

#include <cstring>
#include <vector>

#include "HttpHdrCc.h"
#include "HttpHdrContRange.h"
#include "HttpHdrRange.h"
#include "rfc1123.h"

namespace {

// Checks header sets from parsing and putting through lookup, deletion and typed reading to
// packing. A test fills a set by parsing a block or with putters, then compares its live entries,
// from fields(), or its packed text with what it expects; expectConsistent() ties the stored byte
// count and mask to the entries. Parser rules are tables of ParseCase that runParseCases() works
// through, switching the global Config.relaxed_header_parser for each case. The counters in
// Headers[] are global as well and outlive a set, so tests read them first and check the
// difference.
class HttpHeaderTest : public HdrTest
{
};

/* Name and value of each live entry. */
std::vector<std::pair<std::string, std::string>>
fields(const HttpHeader *hdr)
{
    // Slots emptied by a deletion are stepped over by the iterator, so they don't show up here. A
    // null text is turned into "", so a test that must tell no value from an empty one has to look
    // at the entry itself.
    std::vector<std::pair<std::string, std::string>> out;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(hdr, &pos)))
        out.emplace_back(strBuf(e->name) ? strBuf(e->name) : "", strBuf(e->value) ? strBuf(e->value) : "");
    return out;
}

/* The byte count agrees with what packing writes, and the mask with the entries. */
void
expectConsistent(const HttpHeader *hdr)
{
    // Each live entry counts its name, a colon and blank, its value and CR LF.
    EXPECT_EQ((size_t)hdr->len, packed(hdr).size());
    HttpHeaderMask m;
    httpHeaderMaskInit(&m, 0);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(hdr, &pos)))
        CBIT_SET(m, e->id);
    // The whole mask is compared, so a bit left behind by a deleted entry fails as surely as a
    // missing one. Extension fields count under HDR_OTHER. After httpHeaderDelAt() the mask must
    // be refreshed before this check.
    EXPECT_EQ(memcmp(m, hdr->mask, sizeof(m)), 0);
}

typedef std::vector<std::pair<std::string, std::string>> Fields;

} // namespace

/* Sets and entries */

TEST_F(HttpHeaderTest, RepeatedFieldsFindFirstAndLastAndCountRepeats)
{
    Hdr h(hoReply);
    // repCount rises when an id is added that the set already has, so two Warning fields add one,
    // not two.
    const int reps = Headers[HDR_WARNING].stat.repCount;
    httpHeaderPutStr(h.p(), HDR_WARNING, "110 first");
    httpHeaderPutStr(h.p(), HDR_WARNING, "111 second");
    EXPECT_STREQ(strBuf(httpHeaderFindEntry(h.p(), HDR_WARNING)->value), "110 first");
    EXPECT_STREQ(strBuf(httpHeaderFindLastEntry(h.p(), HDR_WARNING)->value), "111 second");
    EXPECT_EQ(Headers[HDR_WARNING].stat.repCount, reps + 1);
    EXPECT_EQ(httpHeaderFindEntry(h.p(), HDR_DATE), nullptr);
}

/* The first entry of an id, found by walking the set as the iterator does. */
static const HttpHeaderEntry *
walkFirst(const HttpHeader *hdr, HttpHeaderId id)
{
    // This walk consults neither the mask nor a remembered position, which lets it serve as the
    // reference for the quicker lookups.
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(hdr, &pos)))
        if (e->id == id)
            return e;
    return nullptr;
}

/* A set knows where the first entry of each id went; whatever happens to the
 * set since (parses, appends, insertions, deletions by position, id or name,
 * a set handed over whole), the entry it finds is the walk's. */
TEST_F(HttpHeaderTest, FirstEntriesFoundAfterEveryKindOfChange)
{
    // The ids in single are looked up with httpHeaderFindEntry(), which gives the first of
    // several. Those in sole go to httpHeaderSoleEntry(), which gives null as soon as there are
    // two.
    const HttpHeaderId single[] = {HDR_DATE, HDR_AGE, HDR_ETAG, HDR_SERVER, HDR_HOST};
    const HttpHeaderId sole[] = {HDR_CONNECTION, HDR_CACHE_CONTROL};
    uint32_t seed = 7;
    // A fixed seed makes a failing round repeatable. The product wraps at 32 bits and the upper
    // half is used: from 7 the first call makes 3429651764, whose upper half is 52332, so next(2)
    // is 0. The result lies in 0 to n - 1, and n must not be 0.
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        HttpHeader h;
        /* what the memory held before: a hint never written since the set
         * was made would point at the third slot */
        memset(&h, 3, sizeof(h));
        httpHeaderInit(&h, hoReply);
        // Date, Connection, Age and Server start out present and the other ids absent, so the
        // first steps meet both hits and misses. X-Y sits in between, to give the known fields
        // uneven positions.
        const std::string block = "Date: a\r\nConnection: c\r\nAge: 1\r\nX-Y: z\r\nServer: s\r\n";
        ASSERT_TRUE(httpHeaderParse(&h, block.data(), block.data() + block.size()));
        for (int step = 0; step < 12; ++step) {
            const HttpHeaderId id = next(2) ? single[next(5)] : sole[next(2)];
            const std::string value = "v" + std::to_string(step);
            // next(7) gives 0 to 6: six numbered changes, and 6 for the putters under default.
            switch (next(7)) {
            case 0:
                httpHeaderAddEntry(&h, httpHeaderEntryCreate(id, nullptr, value.c_str()));
                break;
            // The position may be anything from 0 to count, and count puts the entry at the end.
            // An insertion further forward shifts the entries behind it, so a remembered first
            // position has to move along or give way to the new entry.
            case 1:
                httpHeaderInsertEntry(&h, httpHeaderEntryCreate(id, nullptr, value.c_str()),
                                      (int)next((uint32_t)h.entries.count + 1));
                break;
            case 2: {
                // pos can equal count or hit a slot that is already null. Such a step changes
                // nothing, but the lookups are checked all the same.
                const int pos = (int)next((uint32_t)h.entries.count + 1);
                /* as its callers do, the mask is refreshed after */
                if (pos < h.entries.count && h.entries.items[pos]) {
                    httpHeaderDelAt(&h, pos);
                    httpHeaderRefreshMask(&h);
                }
                break;
            }
            case 3:
                httpHeaderDelById(&h, id);
                break;
            case 4:
                httpHeaderDelByName(&h, httpHeaderNameById(id));
                break;
            case 5: {
                /* handed over whole, as a reply taken from another is */
                HttpHeader moved = h;
                // moved now holds the pointers that h held. Setting h up afresh before the clean
                // keeps the clean from releasing storage that moved still uses; the last
                // assignment gives it back to h.
                httpHeaderInit(&h, hoReply);
                httpHeaderClean(&h);
                h = moved;
                break;
            }
            // Date, Age and Cache-Control end up as an Age entry here, with the step number as its
            // value, which is not negative as the putter demands.
            default:
                /* a putter's entry, where the id takes a plain text */
                if (id == HDR_ETAG || id == HDR_SERVER || id == HDR_HOST || id == HDR_CONNECTION)
                    httpHeaderPutStr(&h, id, value.c_str());
                else
                    httpHeaderPutInt(&h, HDR_AGE, step);
                break;
            }
            for (HttpHeaderId s : single) {
                // With the mask bit clear the lookup must answer null, so the walk is asked only
                // when the bit is set.
                const HttpHeaderEntry *want = CBIT_TEST(h.mask, s) ? walkFirst(&h, s) : nullptr;
                ASSERT_EQ(httpHeaderFindEntry(&h, s), want) << httpHeaderNameById(s);
            }
            for (HttpHeaderId s : sole) {
                // The count decides between three outcomes: no entry gives null, exactly one gives
                // that entry, and two or more give null again, although a first one exists.
                const HttpHeaderEntry *first = walkFirst(&h, s);
                const HttpHeaderEntry *want = first;
                HttpHeaderPos pos = HttpHeaderInitPos;
                const HttpHeaderEntry *e;
                int n = 0;
                while ((e = httpHeaderGetEntry(&h, &pos)))
                    n += e->id == s;
                if (n != 1 || !CBIT_TEST(h.mask, s))
                    want = nullptr;
                ASSERT_EQ(httpHeaderSoleEntry(&h, s), want) << httpHeaderNameById(s);
            }
        }
        httpHeaderClean(&h);
    }
}

TEST_F(HttpHeaderTest, DeleteAtLeavesTheMaskUntilRefreshed)
{
    Hdr h;
    httpHeaderPutStr(h.p(), HDR_HOST, "a");
    httpHeaderPutTime(h.p(), HDR_DATE, 0);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(h.p(), &pos))) {
        // pos still names the entry just returned. The deletion nulls that slot and moves no
        // other, so the loop can go on from the same pos.
        if (e->id == HDR_DATE)
            httpHeaderDelAt(h.p(), pos);
    }
    // httpHeaderHas() answers from the mask, which a deletion by position leaves alone. A caller
    // can delete several entries this way and refresh once, but must do so before it asks for an
    // id again.
    EXPECT_TRUE(httpHeaderHas(h.p(), HDR_DATE));
    httpHeaderRefreshMask(h.p());
    EXPECT_FALSE(httpHeaderHas(h.p(), HDR_DATE));
    EXPECT_TRUE(httpHeaderHas(h.p(), HDR_HOST));
    EXPECT_EQ(h.h.entries.count, 2) << "the slot stays, null";
    expectConsistent(h.p());
}

TEST_F(HttpHeaderTest, DeleteByNameIgnoresCaseForKnownAndExtensionNames)
{
    Hdr h;
    httpHeaderPutTime(h.p(), HDR_DATE, 0);
    httpHeaderPutExt(h.p(), "X-Foo", "1");
    httpHeaderPutStr(h.p(), HDR_HOST, "h");
    httpHeaderPutExt(h.p(), "x-foo", "2");
    // The result is the number of entries removed. Known names are found through their id;
    // extension names share HDR_OTHER, so they are told apart by the text of the name, and "X-FOO"
    // takes both spellings. An unknown name removes nothing and is no error.
    EXPECT_EQ(httpHeaderDelByName(h.p(), "DATE"), 1);
    EXPECT_EQ(httpHeaderDelByName(h.p(), "X-FOO"), 2);
    EXPECT_EQ(httpHeaderDelByName(h.p(), "nothing"), 0);
    EXPECT_EQ(fields(h.p()), (Fields{{"Host", "h"}}));
    EXPECT_FALSE(httpHeaderHas(h.p(), HDR_DATE));
    expectConsistent(h.p());
}

TEST_F(HttpHeaderTest, DeleteByIdRemovesEveryEntryOfTheId)
{
    Hdr h;
    httpHeaderPutStr(h.p(), HDR_VIA, "1.0 a");
    httpHeaderPutStr(h.p(), HDR_HOST, "h");
    httpHeaderPutStr(h.p(), HDR_VIA, "1.0 b");
    // Both Via entries go in one call, though Host lies between them, and a second call finds none
    // left. Unlike a deletion by position, this one clears the mask bit itself.
    EXPECT_EQ(httpHeaderDelById(h.p(), HDR_VIA), 2);
    EXPECT_EQ(httpHeaderDelById(h.p(), HDR_VIA), 0);
    EXPECT_FALSE(httpHeaderHas(h.p(), HDR_VIA));
    expectConsistent(h.p());
}

TEST_F(HttpHeaderTest, PackingWritesSurvivorsInTheirOrder)
{
    Hdr h;
    httpHeaderPutStr(h.p(), HDR_HOST, "h");
    httpHeaderPutExt(h.p(), "X-A", "1");
    httpHeaderPutInt(h.p(), HDR_MAX_FORWARDS, 5);
    httpHeaderPutStr(h.p(), HDR_USER_AGENT, "ua");
    httpHeaderDelByName(h.p(), "x-a");
    // The deletion left a null slot between Host and Max-Forwards, which packing has to step over
    // without writing an empty line.
    EXPECT_EQ(packed(h.p()), "Host: h\r\nMax-Forwards: 5\r\nUser-Agent: ua\r\n");
}

TEST_F(HttpHeaderTest, ByteCountFollowsEveryChange)
{
    Hdr h(hoReply);
    httpHeaderPutInt(h.p(), HDR_AGE, 10);
    // "Age: 10" with its CR LF is 3 + 2 + 2 + 2 = 9 bytes.
    EXPECT_EQ(h.h.len, 9);
    httpHeaderDelById(h.p(), HDR_AGE);
    EXPECT_EQ(h.h.len, 0);
    httpHeaderPutExt(h.p(), "X-Ext", "value");
    httpHeaderInsertTime(h.p(), 0, HDR_DATE, 784111777);
    EXPECT_EQ(h.h.len, (int)packed(h.p()).size());
    EXPECT_EQ(fields(h.p()).front().first, "Date") << "inserted in front";
    expectConsistent(h.p());
}

TEST_F(HttpHeaderTest, AppendClonesEveryLiveEntry)
{
    Hdr a, b;
    httpHeaderPutStr(b.p(), HDR_HOST, "h");
    httpHeaderPutExt(b.p(), "X-Y", "z");
    httpHeaderPutExt(b.p(), "x-Empty", "");
    httpHeaderPutStr(a.p(), HDR_FROM, "f");
    // X-Y and x-Empty both count under HDR_OTHER, while Host has a counter of its own; that is why
    // the copies raise this one by two and not three.
    const int alive = Headers[HDR_OTHER].stat.aliveCount;
    httpHeaderAppend(a.p(), b.p());
    EXPECT_EQ(packed(a.p()), "From: f\r\nHost: h\r\nX-Y: z\r\nx-Empty: \r\n");
    expectConsistent(a.p());
    EXPECT_EQ(liveEntries(b.p()), 3);
    EXPECT_EQ(Headers[HDR_OTHER].stat.aliveCount, alive + 2) << "the copies are counted alive";
    /* the copies own their texts */
    httpHeaderClean(b.p());
    httpHeaderInit(b.p(), hoRequest);
    EXPECT_EQ(packed(a.p()), "From: f\r\nHost: h\r\nX-Y: z\r\nx-Empty: \r\n");
}

/* A parse reads from its own copy of the block: the caller's text is left
 * as it was, and may go away while the set lives on. */
TEST_F(HttpHeaderTest, ParsedSetsOwnACopyOfTheirText)
{
    std::string many, want;
    Fields many_fields;
    for (int i = 0; i < 60; ++i) { /* more fields than the block's first slots */
        many += "X" + std::to_string(i) + ":" + std::to_string(i) + "\n";
        many_fields.emplace_back("X" + std::to_string(i), std::to_string(i));
    }
    // In the expected fields a stray CR has become one blank, while the CR LF inside a folded
    // value stays as received. Blanks around a value are gone.
    const struct {
        const char *what;
        std::string block;
        Fields fields;
    } cases[] = {
        {"many short fields", many, many_fields},
        {"stray CR made a blank", "X-A: a\rb\r\nHost: h\r\n", {{"X-A", "a b"}, {"Host", "h"}}},
        {"stray CRs of every line of a folded field made blanks", "X-F: a\rb\r\n c\r\rd\r\nAge: 1\r\n",
         {{"X-F", "a b\r\n c  d"}, {"Age", "1"}}},
        {"folded value and blanks around", "x-f:  one\r\n two  \r\nAge:1\r\n", {{"x-f", "one\r\n two"}, {"Age", "1"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = c.block;
        Hdr h;
        ASSERT_TRUE(h.parse(text));
        EXPECT_EQ(text, c.block) << "the caller's text is unchanged";
        // The same number of bytes is written over the caller's text, so an entry still pointing
        // into it would now read as a run of Z.
        text.assign(text.size(), 'Z');
        EXPECT_EQ(fields(h.p()), c.fields);
        expectConsistent(h.p());
        /* parsed entries are deleted and added to like any other */
        httpHeaderDelAt(h.p(), 1);
        httpHeaderRefreshMask(h.p());
        httpHeaderPutExt(h.p(), "X-Added", "v");
        // Right after a parse there are no null slots, so slot 1 is the second field of the block.
        // Each case needs at least two fields for this.
        Fields after = c.fields;
        after.erase(after.begin() + 1);
        after.emplace_back("X-Added", "v");
        EXPECT_EQ(fields(h.p()), after);
        expectConsistent(h.p());
    }
}

/* A copy of many fields keeps their order past the ones gathered into its
 * block, and owns its texts. */
TEST_F(HttpHeaderTest, AppendKeptCopiesEveryKeptFieldInOrder)
{
    Hdr from(hoReply), to(hoReply);
    std::string block;
    Fields want;
    for (int i = 0; i < 100; ++i) {
        block += "X-" + std::to_string(i) + ": " + std::string((size_t)i, 'v') + "\r\n";
        // Multiples of 3 from 0 to 99 are left out, 34 of the 100, and 66 are kept. The value of
        // field i is i bytes long, so a text cut short or shifted shows up.
        if (i % 3)
            want.emplace_back("X-" + std::to_string(i), std::string((size_t)i, 'v'));
    }
    block += "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    want.emplace_back("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
    ASSERT_TRUE(from.parse(block));
    // The null value looks like "" in fields(), so the line further down checks the copied entry's
    // own value.
    httpHeaderAddEntry(from.p(), httpHeaderEntryCreate(HDR_WARNING, nullptr, nullptr)); /* a field without a value */
    want.emplace_back("Warning", "");
    int seen = 0;
    httpHeaderAppendKept(
        to.p(), from.p(),
        [](const HttpHeaderEntry *e, void *data) {
            // The fields are asked in order, so n equals the number in the name for the first
            // hundred. Date and Warning come as 100 and 101 and are kept by their id whatever n
            // is; together that makes the 102 calls. A nonzero result keeps the field.
            const int n = (*static_cast<int *>(data))++;
            return e->id != HDR_OTHER || n % 3 != 0 ? 1 : 0;
        },
        &seen);
    EXPECT_EQ(seen, 102) << "each field is asked once";
    // The source is released before the comparison, so copied entries that borrowed its texts
    // would not survive it.
    httpHeaderClean(from.p());
    httpHeaderInit(from.p(), hoReply);
    EXPECT_EQ(fields(to.p()), want);
    EXPECT_EQ(strBuf(httpHeaderFindEntry(to.p(), HDR_WARNING)->value), nullptr) << "no value stays no value";
    expectConsistent(to.p());
}

TEST_F(HttpHeaderTest, UpdateKeepsEveryRepeatedFreshField)
{
    Hdr old(hoReply), fresh(hoReply);
    ASSERT_TRUE(old.parse("Set-Cookie: old=1\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                          "Last-Modified: Sat, 05 Nov 1994 08:49:37 GMT\r\nX-Thing: old\r\n"
                          "Warning: 110 old\r\n"));
    ASSERT_TRUE(fresh.parse("Set-Cookie: a=1\r\nWarning: 199 x\r\nSet-Cookie: b=2\r\n"
                            "Last-Modified: Mon, 07 Nov 1994 08:49:37 GMT\r\nx-thing: new1\r\nX-THING: new2\r\n"
                            "Cache-Control: max-age=1\r\nCache-Control: public\r\n"));
    HttpHeaderMask denied;
    httpHeaderMaskInit(&denied, 0);
    CBIT_SET(denied, HDR_LAST_MODIFIED);
    // What the fresh set replaces has to be gone before its fields are added: deleting field by
    // field while adding would let Set-Cookie b=2 remove a=1. Extension fields are matched by name
    // whatever the case, so X-Thing makes way for both new spellings. A denied id keeps its old
    // field, and Date stays because the fresh set has none.
    httpHeaderUpdate(old.p(), fresh.p(), &denied);
    EXPECT_EQ(fields(old.p()), (Fields{
                                   {"Date", "Sun, 06 Nov 1994 08:49:37 GMT"},
                                   {"Last-Modified", "Sat, 05 Nov 1994 08:49:37 GMT"},
                                   {"Set-Cookie", "a=1"},
                                   {"Warning", "199 x"},
                                   {"Set-Cookie", "b=2"},
                                   {"x-thing", "new1"},
                                   {"X-THING", "new2"},
                                   {"Cache-Control", "max-age=1"},
                                   {"Cache-Control", "public"},
                               }));
    expectConsistent(old.p());
    /* without a mask every id is taken */
    httpHeaderUpdate(old.p(), fresh.p(), nullptr);
    EXPECT_STREQ(strBuf(httpHeaderFindEntry(old.p(), HDR_LAST_MODIFIED)->value), "Mon, 07 Nov 1994 08:49:37 GMT");
    // Eight fresh fields plus the old Date. The second update replaced what the first had added
    // instead of piling up on it.
    EXPECT_EQ(liveEntries(old.p()), 9);
}

TEST_F(HttpHeaderTest, ContractViolationsAreAsserted)
{
    // The calls break one precondition each: a first-entry lookup of Via, which is read as a list;
    // HDR_OTHER, which many names share, where an id must name one field; a number asked of a text
    // field; a set without an owner; and a position outside the empty set. Each runs in a child
    // process, so h is untouched by the failures.
    Hdr h;
    EXPECT_DEATH(httpHeaderFindEntry(h.p(), HDR_VIA), "assertion failed");
    EXPECT_DEATH(httpHeaderHas(h.p(), HDR_OTHER), "assertion failed");
    EXPECT_DEATH(httpHeaderDelById(h.p(), HDR_OTHER), "assertion failed");
    EXPECT_DEATH(httpHeaderGetInt(h.p(), HDR_HOST), "assertion failed");
    EXPECT_DEATH(httpHeaderInit(h.p(), hoNone), "assertion failed");
    HttpHeaderPos pos = 5;
    EXPECT_DEATH(httpHeaderGetEntry(h.p(), &pos), "assertion failed");
}

/* Parsing */

namespace {

// want is compared only if ok is 1. A case whose outcome depends on the mode can therefore carry
// the tolerant result in every mode, and the strict run ignores it.
struct ParseCase {
    const char *what;
    std::string block;
    int mode;
    int ok;
    Fields want; /* entries when ok */
};

// The mode is global, so it is set for each case and put back to RelaxedOn at the end. The checks
// use EXPECT and not ASSERT: a failing case must neither hide the ones behind it nor skip that
// last line.
void
runParseCases(const std::vector<ParseCase> &cases)
{
    for (const auto &c : cases) {
        Config.relaxed_header_parser = c.mode;
        Hdr h;
        const int ok = h.parse(c.block);
        EXPECT_EQ(ok, c.ok) << c.what << " mode " << c.mode;
        if (ok)
            EXPECT_EQ(fields(h.p()), c.want) << c.what << " mode " << c.mode;
        else
            EXPECT_EQ(liveEntries(h.p()), 0) << c.what << ": a failed parse leaves the set empty";
        // A refused block may have had good fields in front of the bad one; their bytes have to
        // leave the count along with the entries.
        EXPECT_EQ(h.h.len, ok ? (int)packed(h.p()).size() : 0) << c.what;
    }
    Config.relaxed_header_parser = RelaxedOn;
}

const std::string CRLF = "\r\n";

} // namespace

namespace {

/* The rules of lines and fields, in each mode of the parser. */
std::vector<ParseCase>
lineRuleCases()
{
    std::vector<ParseCase> cases;
    // These rules expect RelaxedWarn to accept the same blocks with the same fields as RelaxedOn.
    // Where tolerant stands as the expected result, strict mode refuses the whole block, while the
    // other two repair or drop the one field and go on.
    for (int mode : {RelaxedOff, RelaxedOn, RelaxedWarn}) {
        const int tolerant = mode != RelaxedOff;
        cases.push_back({"plain", "Host: a\r\nX-B:  b  \r\n", mode, 1, {{"Host", "a"}, {"X-B", "b"}}});
        cases.push_back({"bare LF lines and final blank line", "Host: a\nAge: 1\n\n", mode, 1, {{"Host", "a"}, {"Age", "1"}}});
        cases.push_back({"folded field", "X-Fold: one\r\n two\r\nHost: h\r\n", mode, 1, {{"X-Fold", "one\r\n two"}, {"Host", "h"}}});
        cases.push_back({"tab continuation", "X-Fold: one\n\ttwo\n", mode, 1, {{"X-Fold", "one\n\ttwo"}}});
        cases.push_back({"lone CR in a value", "X-A: a\rb\r\n", mode, tolerant, {{"X-A", "a b"}}});
        cases.push_back({"lone CR in a folded line", "X-A: a\r\n b\rc\r\n", mode, tolerant, {{"X-A", "a\r\n b c"}}});
        // The extra CR becomes a blank like any other stray one, and then falls to the trimming at
        // the end of the value, so "a" is left.
        cases.push_back({"CR CR LF", "X-A: a\r\r\nHost: h\r\n", mode, tolerant, {{"X-A", "a"}, {"Host", "h"}}});
        // A line of blanks alone could be taken by another reader for the end of the headers, so
        // tolerance does not extend to it.
        cases.push_back({"blank continuation line", "Host: a\r\n \r\nAge: 1\r\n", mode, 0, {}});
        cases.push_back({"tab-only continuation line", "Host: a\n\t\n", mode, 0, {}});
        // The explicit length is needed to get past the NUL; built from the literal alone, the
        // string would end at it.
        cases.push_back({"NUL in the block", std::string("Host: a\r\nX-N: b\0c\r\n", 20), mode, 0, {}});
        cases.push_back({"no LF at the end", "Host: a\r\nAge: 1", mode, 0, {}});
        cases.push_back({"lone CR at the end", "Host: a\r\n\r", mode, 0, {}});
        cases.push_back({"blank line inside", "Host: a\r\n\r\nAge: 1\r\n", mode, 0, {}});
        // No fields at all is a success with an empty set, not a failure. The same holds for a
        // block that is just the closing blank line.
        cases.push_back({"empty block", "", mode, 1, {}});
        cases.push_back({"only the blank line", "\r\n", mode, 1, {}});
        cases.push_back({"no colon", "Host: a\r\nJunk\r\nAge: 1\r\n", mode, tolerant, {{"Host", "a"}, {"Age", "1"}}});
        cases.push_back({"empty name", ": v\r\nAge: 1\r\n", mode, tolerant, {{"Age", "1"}}});
        /* a name with white space is never passed on: the next hop would read it differently */
        cases.push_back({"inner blank in an extension name", "X Y: 1\r\nAge: 1\r\n", mode, tolerant, {{"Age", "1"}}});
        // The blanks are cut off before the name is looked up, so the field still counts as Host.
        // Blanks inside a name are not repaired: that field is dropped.
        cases.push_back({"blanks before the colon", "Host \t: a\r\n", mode, tolerant, {{"Host", "a"}}});
        // The CR does not turn the line into a continuation of A, which keeps the plain value 1.
        // The line with the CR is dropped by itself.
        cases.push_back({"stray CR at a line start", "A: 1\r\n\rB: 2\r\n", mode, tolerant, {{"A", "1"}}});
        cases.push_back({"empty value", "X-E:\r\nX-F:   \r\n", mode, 1, {{"X-E", ""}, {"X-F", ""}}});
        cases.push_back({"name case kept for extensions, table name for known", "host: a\r\nx-low: b\r\n", mode, 1,
                         {{"Host", "a"}, {"x-low", "b"}}});
        const std::string long_value(70, 'v');
        // The first colon lies 22 + 70 = 92 bytes into its line and the stray CR 6 + 70 = 76 bytes
        // into the next, well past what one read of the scan covers.
        cases.push_back({"long lines, colon and CR far in", "X-Long-Extension-Name-" + long_value + ": " + long_value +
                                                               "\r\nHost: " + long_value + "\rw\r\n",
                         mode, tolerant,
                         {{"X-Long-Extension-Name-" + long_value, long_value}, {"Host", long_value + " w"}}});
        /* the name then runs over the line end, and holds white space */
        cases.push_back({"colon only on a continuation line", "Junk\r\n a: b\r\nAge: 1\r\n", mode, tolerant,
                         {{"Age", "1"}}});
    }
    return cases;
}

} // namespace

TEST_F(HttpHeaderTest, ParseLineRules)
{
    runParseCases(lineRuleCases());
}

/* The line rules hold wherever a line falls in the block: a field of
 * every length before the cases moves each of their bytes across the
 * words the line scan reads at once. */
TEST_F(HttpHeaderTest, ParseLineRulesHoldWhereverALineFalls)
{
    std::vector<ParseCase> shifted;
    // The line in front is 9 + pad bytes long, so a case starts at each offset from 9 to 49. These
    // 41 neighbouring offsets cover every alignment of words up to 32 bytes.
    for (size_t pad = 0; pad <= 40; ++pad) {
        for (const ParseCase &c : lineRuleCases()) {
            ParseCase moved = c;
            const std::string lead = "X-Pad: " + std::string(pad, 'p');
            moved.block = lead + "\r\n" + c.block;
            // The padding field is expected first. For a refused block the list is not looked at,
            // since the padding field must vanish with the rest.
            moved.want.insert(moved.want.begin(), {"X-Pad", std::string(pad, 'p')});
            shifted.push_back(moved);
        }
    }
    runParseCases(shifted);
}

/* A line's colon, stray CR and end are found wherever they fall in the
 * pieces the scan reads from the line's start: each on either side of
 * the first piece's end, the others before or after it. */
TEST_F(HttpHeaderTest, ParseFindsEachMarkOnEitherSideOfThePieces)
{
    std::vector<ParseCase> cases;
    for (int mode : {RelaxedOff, RelaxedOn}) {
        // The colon's offset equals the length of the name, and end_at is the offset of the CR LF.
        // Both gather around 32, and the line ends around 64 as well.
        for (size_t colon_at : {1u, 14u, 30u, 31u, 32u, 33u, 40u}) {
            for (size_t end_at : {colon_at + 3, (size_t)30, (size_t)31, (size_t)32, (size_t)33, (size_t)34,
                                  (size_t)63, (size_t)64, (size_t)65, (size_t)70}) {
                // A value needs at least one byte after the colon and the blank. With the colon at
                // 30 the nearest end is 33, which leaves 33 - 30 - 2 = 1 byte; the listed ends 30
                // to 32 are passed over.
                if (end_at < colon_at + 3)
                    continue;
                /* "name: value" then CR LF at end_at; a stray CR, if any,
                 * at each place of the value but its first */
                const std::string name = "X" + std::string(colon_at - 1, 'n');
                const size_t value_len = end_at - colon_at - 2;
                // Places 0, 1 and 2 are tried, then every seventh: 9, 16 and so on, which keeps
                // the table small and still spreads the CR over long values.
                for (size_t cr_at = 0; cr_at < value_len; cr_at += (cr_at < 2 ? 1 : 7)) {
                    std::string value(value_len, 'v');
                    // A CR in the first or last place would become a blank at the edge of the
                    // value and be trimmed, so it would not appear in want_value. Those rounds run
                    // without one.
                    const bool stray = cr_at > 0 && cr_at + 1 < value_len;
                    if (stray)
                        value[cr_at] = '\r';
                    std::string want_value = value;
                    if (stray)
                        want_value[cr_at] = ' ';
                    const std::string block = name + ": " + value + "\r\nAge: 1\r\n";
                    // Guards the arithmetic above: the name, two bytes and the value must add up
                    // to end_at, and no stray CR may happen to stand before an LF.
                    ASSERT_EQ(block.find("\r\n"), end_at);
                    const int ok = !stray || mode != RelaxedOff;
                    cases.push_back({"marks around the pieces", block, mode, ok, {{name, want_value}, {"Age", "1"}}});
                }
            }
        }
    }
    runParseCases(cases);
}

TEST_F(HttpHeaderTest, ParseSizeLimitsOfNamesAndValues)
{
    // The longest name or value taken is 65534 bytes. One byte more costs tolerant modes that
    // field alone, which the Age line behind it proves, and makes strict mode refuse the block.
    const std::string v65534(65534, 'v');
    const std::string v65535(65535, 'v');
    const std::string n65534(65534, 'N');
    const std::string n65535(65535, 'N');
    std::vector<ParseCase> cases;
    for (int mode : {RelaxedOff, RelaxedOn}) {
        const int tolerant = mode != RelaxedOff;
        cases.push_back({"value of 65534 bytes", "X-V: " + v65534 + CRLF, mode, 1, {{"X-V", v65534}}});
        cases.push_back({"value of 65535 bytes", "X-V: " + v65535 + CRLF + "Age: 1\r\n", mode, tolerant, {{"Age", "1"}}});
        cases.push_back({"name of 65534 bytes", n65534 + ": x\r\n", mode, 1, {{n65534, "x"}}});
        cases.push_back({"name of 65535 bytes", n65535 + ": x\r\nAge: 1\r\n", mode, tolerant, {{"Age", "1"}}});
    }
    runParseCases(cases);
}

TEST_F(HttpHeaderTest, ParseContentLengthRules)
{
    std::vector<ParseCase> cases;
    for (int mode : {RelaxedOff, RelaxedOn, RelaxedWarn}) {
        const int tolerant = mode != RelaxedOff;
        cases.push_back({"one length", "Content-Length: 10\r\n", mode, 1, {{"Content-Length", "10"}}});
        // A repeated equal length is reduced to one entry, so later readers see a single field.
        // Strict mode refuses even this.
        cases.push_back({"same length twice", "Content-Length: 10\r\nContent-Length: 10\r\n", mode, tolerant,
                         {{"Content-Length", "10"}}});
        /* differing lengths are refused in every mode, in either order */
        cases.push_back({"10 then 20", "Content-Length: 10\r\nContent-Length: 20\r\n", mode, 0, {}});
        cases.push_back({"20 then 10", "Content-Length: 20\r\nContent-Length: 10\r\n", mode, 0, {}});
        cases.push_back({"number then text", "Content-Length: 10\r\nContent-Length: x\r\n", mode, 0, {}});
        // The texts are compared, not the numbers: 010 also reads as 10, and still counts as a
        // conflict.
        cases.push_back({"same number written differently", "Content-Length: 10\r\nContent-Length: 010\r\n", mode, 0, {}});
        /* a length that is not a non-negative 64-bit number is invalid */
        cases.push_back({"negative", "Content-Length: -1\r\n", mode, 0, {}});
        cases.push_back({"overflowing", "Content-Length: 99999999999999999999\r\n", mode, 0, {}});
        cases.push_back({"not a number", "Content-Length: abc\r\n", mode, 0, {}});
        // 4294967396 is 2^32 + 100, so a length squeezed into 32 bits would come out as 100. The
        // getter at the end of the test checks the same value.
        cases.push_back({"beyond 32 bits", "Content-Length: 4294967396\r\n", mode, 1, {{"Content-Length", "4294967396"}}});
        // This is 2^63 - 1. The case after next adds one, which no longer fits a signed 64-bit
        // number and must be refused, not wrapped to a negative.
        cases.push_back({"largest 64-bit", "Content-Length: 9223372036854775807\r\n", mode, 1,
                         {{"Content-Length", "9223372036854775807"}}});
        cases.push_back({"just past 64 bits", "Content-Length: 9223372036854775808\r\n", mode, 0, {}});
        cases.push_back({"zero", "Content-Length: 0\r\n", mode, 1, {{"Content-Length", "0"}}});
        cases.push_back({"blanks around the digits", "Content-Length: \t 10 \r\n", mode, 1, {{"Content-Length", "10"}}});
        /* digits and nothing else: a number read from a prefix is no length */
        for (const char *bad : {"10abc", "+10", "1 0", "0x10", "10,10", "10;", "-0", "", "1\t0"})
            cases.push_back({bad, std::string("Content-Length: ") + bad + "\r\n", mode, 0, {}});
        cases.push_back({"valid then prefixed", "Content-Length: 10\r\nContent-Length: 10abc\r\n", mode, 0, {}});
    }
    runParseCases(cases);

    Hdr h;
    ASSERT_TRUE(h.parse("Content-Length: 4294967396\r\n"));
    EXPECT_EQ(httpHeaderGetSize(h.p(), HDR_CONTENT_LENGTH), 4294967396LL);
}

TEST_F(HttpHeaderTest, ParseMessagesNameTheProblem)
{
    // The messages quote the field at fault between braces as it was received. For a blank line
    // inside the block they quote what is left from that line on, so fields in front of it are not
    // repeated.
    struct Case {
        const char *block;
        int mode;
        const char *message;
    } cases[] = {
        {"Content-Length: 1\r\nContent-Length: 2\r\n", RelaxedOn, "WARNING: found two conflicting content-length headers in {Content-Length: 1"},
        {"Content-Length: 1\r\nContent-Length: 1\r\n", RelaxedOn, "NOTICE: found double content-length header\n"},
        {"Content-Length: -5\r\n", RelaxedOn, "WARNING: Unparseable content-length '-5'\n"},
        {"X-A: a\rb\r\n", RelaxedOff, "WARNING: suspicious CR characters in HTTP header {X-A: a\rb}\n"},
        {"Host: a\r\n \r\n", RelaxedOn, "WARNING: Blank continuation line in HTTP header {Host: a\r\n \r\n}\n"},
        {"X Y: 1\r\n", RelaxedOff, "WARNING: found whitespace in HTTP header name {X Y: 1}\n"},
        {"Junk\r\n", RelaxedOff, "WARNING: unparseable HTTP header field {Junk}\n"},
        {"A: 1\r\n\r\nB: 2\r\n", RelaxedOn, "WARNING: unparseable HTTP header field near {\r\nB: 2\r\n}\n"},
        {"X-A: a\r\r\n", RelaxedOn, "WARNING: Double CR characters in HTTP header {X-A: a\r}\n"},
        {"Host : a\r\n", RelaxedOn, "NOTICE: Whitespace after header name in 'Host : a'\n"},
        /* credential values stay out of the cache log, folded lines and all */
        {"Authorization: Basic c2VjcmV0\r\nA: 1\r\n\r\nB: 2\r\n", RelaxedOn,
         "WARNING: unparseable HTTP header field near {\r\nB: 2\r\n}\n"},
        {"Cookie: id=s3cret\r\n  more\r\nX-A: a\rb\r\n", RelaxedOff,
         "WARNING: suspicious CR characters in HTTP header {X-A: a\rb}\n"},
        {"Proxy-Authorization : Basic c2VjcmV0\r\n", RelaxedOn,
         "NOTICE: Whitespace after header name in 'Proxy-Authorization : ***'\n"},
    };
    for (const auto &c : cases) {
        LogCapture log("ALL,1 55,2");
        Config.relaxed_header_parser = c.mode;
        Hdr h;
        // Some of these blocks are accepted and others refused; only the log matters here, so the
        // result is not looked at.
        h.parse(c.block);
        EXPECT_TRUE(log.has(c.message)) << c.message << "\nlog:\n" << log.text();
        // Holds for each case, with or without credentials in its block. Masking puts *** in place
        // of the value and leaves the name, so a message still tells which field it is about.
        EXPECT_FALSE(log.has("c2VjcmV0") || log.has("s3cret")) << log.text();
    }
    {
        /* the most verbose traces of every field mask them too */
        LogCapture log("ALL,1 55,9");
        Hdr h;
        h.parse("Authorization: Basic c2VjcmV0\r\nCookie: s3cret\r\nX-A: shown\r\n");
        EXPECT_TRUE(log.has("'Authorization: ***'")) << log.text();
        EXPECT_TRUE(log.has("'X-A: shown'")) << log.text();
        EXPECT_FALSE(log.has("c2VjcmV0") || log.has("s3cret")) << log.text();
    }
    {
        LogCapture log("ALL,1 55,2");
        Hdr h;
        // The 6 bytes are A, the colon, a blank, the NUL, CR and LF. The message shows "{A: }"
        // because the quoted text ends at the NUL.
        h.parse(std::string("A: \0\r\n", 6));
        EXPECT_TRUE(log.has("WARNING: HTTP header contains NULL characters {A: }\n")) << log.text();
    }
    {
        LogCapture log("ALL,1 55,2");
        Hdr h;
        // The first line has 31 bytes and the second 6, which gives 37. The field in front of the
        // NUL is part of the quoted text here, so it has to be masked as well.
        h.parse(std::string("Authorization: Basic c2VjcmV0\r\nA: \0\r\n", 37));
        EXPECT_TRUE(log.has("WARNING: HTTP header contains NULL characters {Authorization: ***\r\nA: }\n"))
            << log.text();
    }
}

TEST_F(HttpHeaderTest, PackAndParseRoundTrip)
{
    Hdr a(hoReply);
    httpHeaderPutStr(a.p(), HDR_SERVER, "tenvo");
    httpHeaderPutTime(a.p(), HDR_DATE, 784111777);
    httpHeaderPutSize(a.p(), HDR_CONTENT_LENGTH, 4294967396LL);
    httpHeaderPutExt(a.p(), "X-Custom", "a \"quoted, text\"");
    httpHeaderPutStr(a.p(), HDR_VIA, "1.0 one");
    httpHeaderPutStr(a.p(), HDR_VIA, "1.1 two");
    httpHeaderPutInt(a.p(), HDR_AGE, 0);
    const std::string text = packed(a.p());
    for (int mode : {RelaxedOff, RelaxedOn}) {
        Config.relaxed_header_parser = mode;
        Hdr b(hoReply);
        // Packing writes the fields without the blank line that closes a header block, so the test
        // adds it.
        ASSERT_TRUE(b.parse(text + "\r\n"));
        EXPECT_EQ(packed(b.p()), text);
        EXPECT_EQ(b.h.len, a.h.len);
        // One set was filled by putters and the other by the parser; both ways must lead to the
        // same count and mask. The two Via fields stay two entries and are not joined on the way.
        EXPECT_EQ(memcmp(a.h.mask, b.h.mask, sizeof(a.h.mask)), 0);
    }
}

/* hdr packed straight into a memory buffer that already holds lead: what
 * the packer writes, behind lead, whether the fields fit the room or not */
static std::string
packedIntoMemBuf(const HttpHeader *hdr, const std::string &lead)
{
    MemBuf mb;
    memBufDefInit(&mb);
    memBufAppend(&mb, lead.data(), (mb_size_t)lead.size());
    httpHeaderPackIntoMemBuf(hdr, &mb);
    // The terminator stands behind the counted bytes: size does not include it, yet the buffer
    // must have room for it.
    EXPECT_EQ(mb.buf[mb.size], '\0');
    std::string s(mb.buf, (size_t)mb.size);
    memBufClean(&mb);
    return s;
}

/* Each way of packing gives the same bytes: the packer, and the memory
 * buffer with its fields written in place or, past its room, appended. */
static void
expectPackedAlike(const HttpHeader *hdr, const std::string &want)
{
    EXPECT_EQ(packed(hdr), want);
    // A longer lead leaves the fields less of the buffer's first room, so the same set can fit
    // behind one lead and have to grow the buffer behind another. The lead must come through
    // unchanged.
    for (size_t lead : {0u, 2000u, 2030u, 2047u}) {
        SCOPED_TRACE(lead);
        const std::string l(lead, 'l');
        EXPECT_EQ(packedIntoMemBuf(hdr, l), l + want);
    }
}

TEST_F(HttpHeaderTest, FoldedValuesArePackedOnOneLine)
{
    /* a continuation passed on as received would be a field of its own to
     * a reader that knows no folding */
    const struct {
        const char *what;
        const char *block;
        // Every CR and LF turns into one blank and no byte is removed. "one", CR, LF, blank, "two"
        // becomes "one" and "two" with three blanks between them; a bare LF with a tab gives one
        // blank and the tab. The length stays the same, so the set's byte count still holds.
        const char *packed;
    } cases[] = {
        {"a fold with a blank", "X-Fold: one\r\n two\r\n", "X-Fold: one   two\r\n"},
        {"a fold with a tab and bare LF", "X-Fold: one\n\tContent-Length: 50\n", "X-Fold: one \tContent-Length: 50\r\n"},
        {"two folds", "Via: a\r\n b\r\n c\r\nAge: 1\r\n", "Via: a   b   c\r\nAge: 1\r\n"},
        {"no fold", "Age: 1\r\n", "Age: 1\r\n"},
    };
    Config.relaxed_header_parser = RelaxedOn;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Hdr h(hoReply);
        ASSERT_TRUE(h.parse(c.block));
        expectPackedAlike(h.p(), c.packed);
    }
    /* long values, folded or not, on either side of what a line packed in
     * one piece holds: the same bytes whichever way they go */
    for (size_t n : {490u, 502u, 503u, 504u, 505u, 506u, 1000u, 9000u}) {
        SCOPED_TRACE(n);
        // The division rounds down, so 503 gives the same 251 as 502. For these the unfolded line
        // is 8 + 502 + 2 = 512 bytes long, and the folded one has three more for its CR, LF and
        // blank.
        const std::string half(n / 2, 'v');
        Hdr h(hoReply);
        ASSERT_TRUE(h.parse("X-Long: " + half + "\r\n " + half + "\r\nAge: 1\r\n"));
        expectPackedAlike(h.p(), "X-Long: " + half + "   " + half + "\r\nAge: 1\r\n");
        Hdr flat(hoReply);
        ASSERT_TRUE(flat.parse("X-Long: " + half + half + "\r\n"));
        expectPackedAlike(flat.p(), "X-Long: " + half + half + "\r\n");
    }
}

/* Names and values of every length up to past four 16-byte pieces, each byte its
 * own, pack to the same bytes every way: short texts are copied in words
 * that may overlap, and no byte of one field may land in another. */
TEST_F(HttpHeaderTest, FieldsOfEveryShortLengthPackAlike)
{
    const std::string bytes = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ!#$%&'*+-.^_|~";
    Hdr h(hoReply);
    std::string want;
    for (size_t n = 1; n <= 70; ++n) {
        // Names grow from the front of bytes and values from its end: n = 3 gives "Xab" and "_|~".
        // A byte that strays into a neighbouring field therefore differs from what belongs there.
        // bytes has 76 characters, enough for the 70 used.
        const std::string name = "X" + bytes.substr(0, n - 1);
        const std::string value = bytes.substr(bytes.size() - n, n);
        httpHeaderPutExt(h.p(), name.c_str(), value.c_str());
        want += name + ": " + value + "\r\n";
    }
    // An empty value still has its colon and blank written, with nothing to copy between them and
    // the line end.
    httpHeaderPutStr(h.p(), HDR_SERVER, "");
    want += "Server: \r\n";
    expectPackedAlike(h.p(), want);
}

TEST_F(HttpHeaderTest, FieldsPutAfterAParseKeepTheirOwnText)
{
    /* more fields than one block of spare room holds, of every length
     * around what it has left, between deletions, each value intact */
    Hdr h(hoReply);
    ASSERT_TRUE(h.parse("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nServer: origin\r\n"));
    std::string want = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nServer: origin\r\n";
    for (size_t n : {0u, 1u, 30u, 100u, 99u, 230u, 231u, 232u, 5u, 7u, 300u, 2u, 3u, 4u}) {
        SCOPED_TRACE(n);
        // The letter follows from the length, so neighbours differ: 230, 231 and 232 give w, x and
        // y. A text that ran into the next one would show a foreign letter.
        const std::string v(n, (char)('a' + n % 26));
        httpHeaderPutStr(h.p(), HDR_X_CACHE, v.c_str());
        want += "X-Cache: " + v + "\r\n";
        // Checked after each put, so a wrong count or mask is reported with the length that caused
        // it.
        expectConsistent(h.p());
    }
    httpHeaderPutInt(h.p(), HDR_AGE, 12);
    httpHeaderPutSize(h.p(), HDR_CONTENT_LENGTH, 16384);
    httpHeaderPutTime(h.p(), HDR_LAST_MODIFIED, 784111777);
    want += "Age: 12\r\nContent-Length: 16384\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    expectPackedAlike(h.p(), want);
    // The number was stored as text by the putter; the getter has to read the same number back
    // from it.
    EXPECT_EQ(httpHeaderGetInt(h.p(), HDR_AGE), 12);
    EXPECT_EQ(httpHeaderGetSize(h.p(), HDR_CONTENT_LENGTH), 16384);
    /* a copy has the same fields; a set cleaned and used again starts afresh */
    Hdr copy(hoReply);
    httpHeaderAppend(copy.p(), h.p());
    expectPackedAlike(copy.p(), want);
    /* the copy's block has the spare room the fields put into it take:
     * neither they nor the copied texts overwrite each other */
    std::string copy_want = want;
    for (size_t n : {1u, 100u, 131u, 40u}) {
        // Capital letters set these values apart from the lower-case ones copied from h, so an
        // overlap in either direction is visible.
        const std::string v(n, (char)('A' + n % 26));
        httpHeaderPutStr(copy.p(), HDR_VIA, v.c_str());
        copy_want += "Via: " + v + "\r\n";
    }
    expectPackedAlike(copy.p(), copy_want);
    expectConsistent(copy.p());
    httpHeaderDelById(h.p(), HDR_X_CACHE);
    // The set holds null slots from the deletion as well as live entries at this point. After the
    // reset it can take fields at once, without another httpHeaderInit().
    httpHeaderReset(h.p());
    httpHeaderPutStr(h.p(), HDR_VIA, "1.0 a");
    expectPackedAlike(h.p(), "Via: 1.0 a\r\n");
    expectConsistent(h.p());
}

TEST_F(HttpHeaderTest, LineEndsInValuesAreBlankedWhereverTheValueCameFrom)
{
    /* a put value, and a parsed one-line value replaced by one with line ends
     * (as header_replace does), go out on one line as well as folded ones */
    Hdr h(hoReply);
    ASSERT_TRUE(h.parse("X-One: plain\r\nX-Fold: a\r\n b\r\nAge: 1\r\n"));
    httpHeaderPutStr(h.p(), HDR_VIA, "1.0 a\r\nX-Injected: 1");
    HttpHeaderPos pos = HttpHeaderInitPos;
    // The first call from HttpHeaderInitPos returns the first entry, X-One.
    HttpHeaderEntry *e = httpHeaderGetEntry(h.p(), &pos);
    ASSERT_NE(e, nullptr);
    stringClean(&e->value);
    // This changes the value without telling the set. The new text has 5 bytes like "plain", so
    // the byte count stays right; a text of another length would leave it wrong. Packing must find
    // the CR and LF although neither the parser nor a putter saw them.
    stringLimitInit(&e->value, "x\ry\nz", 5);
    const std::string want = "X-One: x y z\r\nX-Fold: a   b\r\nAge: 1\r\nVia: 1.0 a  X-Injected: 1\r\n";
    expectPackedAlike(h.p(), want);
    Hdr copy(hoReply);
    httpHeaderAppend(copy.p(), h.p());
    expectPackedAlike(copy.p(), want);
    Hdr kept(hoReply);
    // A callback that keeps each field makes this copy the same as httpHeaderAppend() does, so
    // both must pack alike.
    httpHeaderAppendKept(kept.p(), h.p(), [](const HttpHeaderEntry *, void *) { return 1; }, nullptr);
    expectPackedAlike(kept.p(), want);
    /* a put value's CR or LF is found on every offset of the words it is
     * read in, for lengths on both sides of each width the search reads */
    for (size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 21u, 31u, 32u, 33u, 47u, 48u, 49u}) {
        for (size_t k = 0; k < n; ++k) {
            for (char c : {'\r', '\n'}) {
                SCOPED_TRACE(testing::Message() << n << " bytes, line end at " << k);
                Hdr one(hoReply);
                std::string v(n, 'v');
                v[k] = c;
                // The put takes its own copy, so v can be turned into the expected text
                // afterwards. A blank at either end is expected to stay: put values are not
                // trimmed as parsed ones are.
                httpHeaderPutStr(one.p(), HDR_VIA, v.c_str());
                v[k] = ' ';
                expectPackedAlike(one.p(), "Via: " + v + "\r\n");
            }
        }
    }
}

/* Typed access */

TEST_F(HttpHeaderTest, IntSizeAndTimeGetters)
{
    Hdr h(hoReply);
    ASSERT_TRUE(h.parse("Age: abc\r\nMax-Forwards: 7\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                        "Expires: never\r\nLast-Modified: 0\r\n"));
    const int errs = Headers[HDR_AGE].stat.errCount;
    const int pars = Headers[HDR_AGE].stat.parsCount;
    // A value that is no number gives 0 and counts as a parse and as an error. A missing field
    // gives -1, as the lines for the absent ids show, so a caller can tell missing from bad, but
    // not bad from a real 0.
    EXPECT_EQ(httpHeaderGetInt(h.p(), HDR_AGE), 0);
    EXPECT_EQ(Headers[HDR_AGE].stat.errCount, errs + 1);
    EXPECT_EQ(Headers[HDR_AGE].stat.parsCount, pars + 1);
    EXPECT_EQ(httpHeaderGetInt(h.p(), HDR_MAX_FORWARDS), 7);
    EXPECT_EQ(httpHeaderGetInt(h.p(), HDR_X_ERROR_STATUS), -1);
    EXPECT_EQ(httpHeaderGetSize(h.p(), HDR_CONTENT_LENGTH), -1);
    EXPECT_EQ(httpHeaderGetTime(h.p(), HDR_DATE), 784111777);
    // For times the two cases look the same: an unreadable date and an absent field both give -1.
    EXPECT_EQ(httpHeaderGetTime(h.p(), HDR_EXPIRES), -1);
    EXPECT_EQ(httpHeaderGetTime(h.p(), HDR_IF_MODIFIED_SINCE), -1);
    EXPECT_EQ(httpHeaderGetStr(h.p(), HDR_LOCATION), nullptr);

    /* a number the field cannot hold is a parse failure, counted as one */
    Hdr big(hoReply);
    ASSERT_TRUE(big.parse("Age: 99999999999999\r\nMax-Forwards: -99999999999999\r\n"));
    const int age_errs = Headers[HDR_AGE].stat.errCount;
    const int mf_errs = Headers[HDR_MAX_FORWARDS].stat.errCount;
    // The number must not be cut down to the bits that fit. Too large in either direction gives 0,
    // the same as text that is no number.
    EXPECT_EQ(httpHeaderGetInt(big.p(), HDR_AGE), 0);
    EXPECT_EQ(httpHeaderGetInt(big.p(), HDR_MAX_FORWARDS), 0);
    EXPECT_EQ(Headers[HDR_AGE].stat.errCount, age_errs + 1);
    EXPECT_EQ(Headers[HDR_MAX_FORWARDS].stat.errCount, mf_errs + 1);
}

TEST_F(HttpHeaderTest, TimeOrTag)
{
    struct Case {
        const char *value; /* null: absent */
        const char *tag;
        time_t time;
        int valid;
    } cases[] = {
        {nullptr, nullptr, -1, 0},
        {"\"xyzzy\"", "\"xyzzy\"", -1, 1},
        {"W/\"weak\"", "W/\"weak\"", -1, 1},
        {"Sun, 06 Nov 1994 08:49:37 GMT", nullptr, 784111777, 1},
        {"garbage", nullptr, -1, 0},
    };
    for (const auto &c : cases) {
        Hdr h;
        if (c.value) {
            ASSERT_TRUE(h.parse(std::string("If-Range: ") + c.value + "\r\n"));
        }
        // valid says whether the field could be read as one of the two kinds. A tag keeps its
        // quotes and its W/ prefix and leaves time at -1; a date leaves tag null. Text that is
        // neither gives the same answer as no field.
        const TimeOrTag tot = httpHeaderGetTimeOrTag(h.p(), HDR_IF_RANGE);
        if (c.tag)
            EXPECT_STREQ(tot.tag, c.tag);
        else
            EXPECT_EQ(tot.tag, nullptr);
        EXPECT_EQ(tot.time, c.time) << (c.value ? c.value : "absent");
        EXPECT_EQ(tot.valid, c.valid) << (c.value ? c.value : "absent");
    }
}

TEST_F(HttpHeaderTest, AuthCredentials)
{
    // The scheme is matched whatever its case, but as a whole word: "Basicx" is another scheme.
    // Any run of blanks and tabs may follow it, and a scheme with nothing behind it gives null,
    // not an empty text.
    struct Case {
        const char *value;
        const char *want;
    } cases[] = {
        {"Basic dXNlcjpwYXNz", "user:pass"},
        {"basic \t dXNlcjpwYXNz", "user:pass"},
        {"Basic", nullptr},
        {"Basic   ", nullptr},
        {"Basicx dXNlcjpwYXNz", nullptr},
        {"Digest abc", nullptr},
    };
    for (const auto &c : cases) {
        Hdr h;
        ASSERT_TRUE(h.parse(std::string("Proxy-Authorization: ") + c.value + "\r\n"));
        const char *got = httpHeaderGetAuth(h.p(), HDR_PROXY_AUTHORIZATION, "Basic");
        if (c.want)
            EXPECT_STREQ(got, c.want) << c.value;
        else
            EXPECT_EQ(got, nullptr) << c.value;
    }
}

TEST_F(HttpHeaderTest, ListsJoinEveryFieldOfTheId)
{
    Hdr h;
    ASSERT_TRUE(h.parse("Via: 1.0 a\r\nHost: h\r\nVia: 1.1 b, 1.1 c\r\nX-L: p=1\r\nx-l: q=2; r=3\r\n"
                        "Cache-Control: no-cache\r\nCache-Control: max-age=5\r\n"));
    // Fields of one id are joined with a comma and a blank in the order they came, skipping Host
    // in between. An absent id gives an empty string here, not null.
    EXPECT_EQ(Str(httpHeaderGetList(h.p(), HDR_VIA)).str(), "1.0 a, 1.1 b, 1.1 c");
    EXPECT_EQ(Str(httpHeaderGetList(h.p(), HDR_ACCEPT)).str(), "");
    EXPECT_EQ(Str(httpHeaderGetStrOrList(h.p(), HDR_HOST)).str(), "h");
    EXPECT_EQ(Str(httpHeaderGetStrOrList(h.p(), HDR_REFERER)).str(), "");
    EXPECT_EQ(Str(httpHeaderGetByName(h.p(), "VIA")).str(), "1.0 a, 1.1 b, 1.1 c");
    EXPECT_EQ(Str(httpHeaderGetByName(h.p(), "X-l")).str(), "p=1, q=2; r=3");
    EXPECT_EQ(Str(httpHeaderGetByName(h.p(), "X-None")).str(), "");
    // The separator decides where a member ends. The joined text is "p=1, q=2; r=3": split at
    // commas, q runs on to the end and gives "2; r=3"; split at semicolons, r stands alone and
    // gives 3.
    EXPECT_EQ(Str(httpHeaderGetByNameListMember(h.p(), "x-l", "q", ',')).str(), "2; r=3");
    EXPECT_EQ(Str(httpHeaderGetByNameListMember(h.p(), "x-l", "r", ';')).str(), "3");
    EXPECT_EQ(Str(httpHeaderGetByNameListMember(h.p(), "x-l", "P", ',')).str(), "") << "member case counts";
    EXPECT_EQ(Str(httpHeaderGetListMember(h.p(), HDR_CACHE_CONTROL, "max-age", ',')).str(), "5");
    // "max" is the start of max-age but not its name, so nothing is found.
    EXPECT_EQ(Str(httpHeaderGetListMember(h.p(), HDR_CACHE_CONTROL, "max", ',')).str(), "");
    HttpHdrCc *cc = httpHeaderGetCc(h.p());
    ASSERT_NE(cc, nullptr);
    EXPECT_TRUE(EBIT_TEST(cc->mask, CC_NO_CACHE));
    EXPECT_EQ(cc->max_age, 5);
    httpHdrCcDestroy(cc);
    EXPECT_EQ(httpHeaderSoleEntry(h.p(), HDR_CACHE_CONTROL), nullptr) << "two fields";
    EXPECT_EQ(httpHeaderSoleEntry(h.p(), HDR_ACCEPT), nullptr) << "none";
    ASSERT_NE(httpHeaderSoleEntry(h.p(), HDR_HOST), nullptr);
    EXPECT_STREQ(strBuf(httpHeaderSoleEntry(h.p(), HDR_HOST)->value), "h");

    /* one field is read in place, with the same result and counts */
    struct {
        const char *block;
        bool parses;
        // -1 stands for a max-age that was not given or could not be read.
        int max_age;
    } single[] = {
        {"Cache-Control: private, max-age=7\r\n", true, 7},
        {"Cache-Control: max-age=abc\r\n", false, -1},
        {"Cache-Control: \r\n", false, -1},
    };
    for (const auto &c : single) {
        Hdr one;
        ASSERT_TRUE(one.parse(c.block));
        /* each way twice: a list read again gives what it gave, and counts again */
        for (int round = 0; round < 2; round++) {
            // Read anew in each round. The first getter adds one to the parse count and the second
            // another, so the totals checked are pars + 1 and then pars + 2; a failing list moves
            // the error count in the same steps.
            const int pars = Headers[HDR_CACHE_CONTROL].stat.parsCount;
            const int errs = Headers[HDR_CACHE_CONTROL].stat.errCount;
            HttpHdrCc *got = httpHeaderGetCc(one.p());
            EXPECT_EQ(got != nullptr, c.parses) << c.block;
            EXPECT_EQ(Headers[HDR_CACHE_CONTROL].stat.parsCount, pars + 1) << c.block;
            EXPECT_EQ(Headers[HDR_CACHE_CONTROL].stat.errCount, errs + (c.parses ? 0 : 1)) << c.block;
            if (got) {
                EXPECT_EQ(got->max_age, c.max_age) << c.block;
                httpHdrCcDestroy(got);
            }
            /* into a record of the caller's, which need not be set up */
            HttpHdrCc into;
            // The filler makes sure that the -1 and the null text checked below were written by
            // the call itself, also when the parse fails.
            memset(&into, 0x5a, sizeof(into));
            EXPECT_EQ(httpHeaderGetCcInto(one.p(), &into), c.parses ? 1 : 0) << c.block;
            EXPECT_EQ(Headers[HDR_CACHE_CONTROL].stat.parsCount, pars + 2) << c.block;
            EXPECT_EQ(Headers[HDR_CACHE_CONTROL].stat.errCount, errs + (c.parses ? 0 : 2)) << c.block;
            EXPECT_EQ(into.max_age, c.max_age) << c.block;
            EXPECT_EQ(strBuf(into.other), nullptr) << c.block;
            // The record is on the stack, so its contents are released but not the record. The one
            // from httpHeaderGetCc() is destroyed whole.
            httpHdrCcClean(&into);
        }
    }
    /* a set without the field: nothing parsed, nothing counted, a clean record */
    Hdr none;
    ASSERT_TRUE(none.parse("Server: s\r\n"));
    const int pars = Headers[HDR_CACHE_CONTROL].stat.parsCount;
    HttpHdrCc into;
    memset(&into, 0x5a, sizeof(into));
    // A set without the field returns 0 just as an unreadable one does. What differs is the parse
    // count, which stays where it was.
    EXPECT_EQ(httpHeaderGetCcInto(none.p(), &into), 0);
    EXPECT_EQ(Headers[HDR_CACHE_CONTROL].stat.parsCount, pars);
    EXPECT_EQ(into.mask, 0);
    EXPECT_EQ(into.max_age, -1);
    EXPECT_EQ(strBuf(into.other), nullptr);
}

TEST_F(HttpHeaderTest, ConnectionDirectivesPreferProxyConnection)
{
    struct Case {
        const char *block;
        const char *directive;
        int want;
    } cases[] = {
        {"Connection: close\r\nProxy-Connection: keep-alive\r\n", "close", 0},
        {"Connection: close\r\nProxy-Connection: keep-alive\r\n", "keep-alive", 1},
        {"Connection: Keep-Alive, TE\r\n", "keep-alive", 1},
        {"Connection: TE\r\nConnection: close\r\n", "close", 1},
        {"Host: h\r\n", "close", 0},
    };
    for (const auto &c : cases) {
        Hdr h;
        ASSERT_TRUE(h.parse(c.block));
        // If Proxy-Connection is present, Connection is not consulted at all: the first case asks
        // for "close", which Connection has, and still gets 0. Several Connection fields are
        // searched as one list, and directives match whatever their case.
        EXPECT_EQ(httpHeaderHasConnDir(h.p(), c.directive), c.want) << c.block << c.directive;
    }
}

TEST_F(HttpHeaderTest, RangeGettersPreferRangeOverRequestRange)
{
    Hdr h;
    // Request-Range stands first in the block, so the choice of Range cannot come from the order
    // of the fields.
    ASSERT_TRUE(h.parse("Request-Range: bytes=5-6\r\nRange: bytes=0-1\r\n"));
    HttpHdrRange *r = httpHeaderGetRange(h.p());
    ASSERT_NE(r, nullptr);
    // Packing writes the range alone, without the "bytes=" in front of it.
    EXPECT_EQ(packWith([&](Packer *p) { httpHdrRangePackInto(r, p); }), "0-1");
    httpHdrRangeDestroy(r);
    Hdr only;
    ASSERT_TRUE(only.parse("Request-Range: bytes=5-6\r\n"));
    r = httpHeaderGetRange(only.p());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(packWith([&](Packer *p) { httpHdrRangePackInto(r, p); }), "5-6");
    httpHdrRangeDestroy(r);
    Hdr bad;
    // A unit other than bytes is refused and counted as an error, and a Content-Range without the
    // slash and total length gives null too.
    ASSERT_TRUE(bad.parse("Range: items=0-1\r\nContent-Range: bytes 1-2\r\n"));
    const int errs = Headers[HDR_RANGE].stat.errCount;
    EXPECT_EQ(httpHeaderGetRange(bad.p()), nullptr);
    EXPECT_EQ(Headers[HDR_RANGE].stat.errCount, errs + 1);
    EXPECT_EQ(httpHeaderGetContRange(bad.p()), nullptr);
}

TEST_F(HttpHeaderTest, StructuredPuttersReplaceOldFields)
{
    Hdr h(hoReply);
    ASSERT_TRUE(h.parse("Cache-Control: private\r\nCache-Control: no-store\r\nContent-Range: bytes 0-0/1\r\n"));
    HttpHdrCc *cc = httpHdrCcCreate();
    httpHdrCcSetMaxAge(cc, 60);
    // The set gets the directives as text, so cc still belongs to the test and is destroyed right
    // after. Both old Cache-Control fields make way for the one new field.
    httpHeaderPutCc(h.p(), cc);
    httpHdrCcDestroy(cc);
    // The numbers lie past 32 bits on purpose. The last byte is offset + length - 1, so 4294967296
    // with 10 bytes ends at 4294967305; reading it back has to give the length 10 again.
    HttpHdrRangeSpec spec = {4294967296LL, 10};
    httpHeaderAddContRange(h.p(), spec, 8589934592LL);
    EXPECT_EQ(packed(h.p()), "Cache-Control: max-age=60\r\nContent-Range: bytes 4294967296-4294967305/8589934592\r\n");
    HttpHdrContRange *cr = httpHeaderGetContRange(h.p());
    ASSERT_NE(cr, nullptr);
    EXPECT_EQ(cr->spec.offset, 4294967296LL);
    EXPECT_EQ(cr->spec.length, 10);
    EXPECT_EQ(cr->elength, 8589934592LL);
    httpHdrContRangeDestroy(cr);
    expectConsistent(h.p());
}

TEST_F(HttpHeaderTest, SimplePutters)
{
    Hdr h(hoReply);
    httpHeaderPutAuth(h.p(), "Basic", "tenvo");
    httpHeaderPutStrf(h.p(), HDR_X_CACHE, "%s from %s", "MISS", "host");
    httpHeaderPutSize(h.p(), HDR_CONTENT_LENGTH, 0);
    httpHeaderPutTime(h.p(), HDR_LAST_MODIFIED, 784111777);
    EXPECT_EQ(packed(h.p()), "WWW-Authenticate: Basic realm=\"tenvo\"\r\n"
                             "X-Cache: MISS from host\r\n"
                             "Content-Length: 0\r\n"
                             "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    // Negative numbers are refused by the putter; 0 is allowed, as the length above shows for
    // sizes.
    EXPECT_DEATH(httpHeaderPutInt(h.p(), HDR_AGE, -1), "assertion failed");
}

TEST_F(HttpHeaderTest, EntriesCountAliveAndSeen)
{
    const int alive = Headers[HDR_FROM].stat.aliveCount;
    const int seen = Headers[HDR_FROM].stat.seenCount;
    {
        // The inner block ends the life of h before the last check, which expects the alive count
        // back at its start. The seen count has no such way down: it records fields that were
        // parsed, and the one put by hand is not among them.
        Hdr h;
        ASSERT_TRUE(h.parse("From: a\r\nFrom: b\r\n"));
        httpHeaderPutStr(h.p(), HDR_FROM, "c");
        EXPECT_EQ(Headers[HDR_FROM].stat.aliveCount, alive + 3);
        EXPECT_EQ(Headers[HDR_FROM].stat.seenCount, seen + 2) << "only parsed entries are seen";
    }
    EXPECT_EQ(Headers[HDR_FROM].stat.aliveCount, alive);
}
