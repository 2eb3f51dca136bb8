/* The periodic cache announcement. */
#ifndef TENVO_SEND_ANNOUNCE_H
#define TENVO_SEND_ANNOUNCE_H

/* Event handler: sends the announcement when it is on, then runs again
 * after "announce_period". */
void start_announce(void *data);

#endif
