#include "stat.h"

#include <cstring>

#include "store.h"

StatCounters statCounter;

void
statInit(void)
{
    statCounter = StatCounters{};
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
