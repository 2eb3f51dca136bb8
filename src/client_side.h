/*
 * The client side's listening sockets.  The descriptors themselves,
 * HttpSockets and NHttpSockets, are process-wide records in globals.h, so
 * that the select loop and the fatal paths can reach them.
 */
#ifndef TENVO_CLIENT_SIDE_H
#define TENVO_CLIENT_SIDE_H

/* Closes every listening HTTP and HTTPS socket and empties HttpSockets. */
void clientHttpConnectionsClose(void);

#endif
