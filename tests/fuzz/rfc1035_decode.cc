/* Replies come from the network: whatever arrives must decode or fail cleanly. */
#include <cstdint>
#include <cstring>

#include "rfc1035.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rfc1035_message *msg = nullptr;
    int n = rfc1035MessageUnpack(reinterpret_cast<const char *>(data), size, &msg);
    if (msg) {
        /* touch everything a caller reads */
        volatile size_t sum = strlen(msg->query->name);
        // A negative n that comes with a message skips the loop, so answers are read only up to a
        // positive count.
        for (int i = 0; i < n; i++) {
            sum = sum + strlen(msg->answer[i].name) + msg->answer[i].rdlength;
            // PTR data must end in a NUL for strlen; other types are bounded by rdlength, where
            // zero would index byte -1.
            if (msg->answer[i].type == RFC1035_TYPE_PTR)
                sum = sum + strlen(msg->answer[i].rdata);
            else if (msg->answer[i].rdlength)
                sum = sum + (unsigned char)msg->answer[i].rdata[msg->answer[i].rdlength - 1];
        }
        rfc1035_query q = *msg->query;
        (void)rfc1035QueryCompare(&q, msg->query);
        rfc1035MessageDestroy(msg);
    } else if (n != -15) {
        // Without a message only -15 is accepted; even zero traps.
        __builtin_trap();
    }
    return 0;
}
