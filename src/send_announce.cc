#include "send_announce.h"

#include "event.h"
#include "globals.h"

void
start_announce(void *)
{
    /* The announcement itself goes out once ICP sockets exist. */
    if (!Config.onoff_announce)
        return;
    eventAdd("send_announce", start_announce, nullptr, (double)Config.announce_period, 1);
}
