#include "stat.h"

#include <cstring>

#include "store.h"

StatCounters statCounter;
IoStatsRecord IOStats;

void
statInit(void)
{
    statCounter = StatCounters{};
    IOStats = IoStatsRecord{};
}

int
ioStatsReadBin(int n)
{
    int bin = 0;
    for (unsigned int j = n > 1 ? (unsigned int)(n - 1) : 0; j; j >>= 1)
        bin++;
    return bin < IOSTATS_READ_HIST_SZ ? bin : IOSTATS_READ_HIST_SZ - 1;
}

const char *
storeEntryFlags(const StoreEntry *e)
{
    /* bits 0 to 12, in bit order */
    static const char *const names[] = {
        "SPECIAL", "REVALIDATE", "DELAY_SENDING", "RELEASE_REQUEST",
        "REFRESH_REQUEST", "CACHABLE", "DISPATCHED", "PRIVATE",
        "FWD_HDR_WAIT", "NEGCACHED", "VALIDATED", "BAD_LENGTH", "ABORTED",
    };
    static char buf[256];
    buf[0] = '\0';
    for (int bit = 0; bit < (int)(sizeof(names) / sizeof(names[0])); bit++) {
        if (!EBIT_TEST(e->flags, bit))
            continue;
        strncat(buf, names[bit], sizeof(buf) - strlen(buf) - 1);
        strncat(buf, ",", sizeof(buf) - strlen(buf) - 1);
    }
    size_t n = strlen(buf);
    if (n > 0)
        buf[n - 1] = '\0';
    return buf;
}
