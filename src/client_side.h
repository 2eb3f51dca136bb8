/*
 * The client side's listening sockets.  The descriptors themselves,
 * HttpSockets and NHttpSockets, are process-wide records in globals.h, so
 * that the select loop and the fatal paths can reach them.
 */
#ifndef TENVO_CLIENT_SIDE_H
#define TENVO_CLIENT_SIDE_H

#include <sys/types.h>

struct request_t;

/* One client request in progress; the client side defines it. */
struct clientHttpRequest;

/*
 * The request-body reader the client side installs in a request: delivers
 * the next part of the body through callback(buffer, bytes, data), 0 bytes
 * at the end; called with a null buffer, size -1 and no callback it gives
 * the body up.
 */
typedef void CBCB(char *buf, ssize_t size, void *data);
typedef void BODY_READER(request_t *request, char *buf, size_t size, CBCB *callback, void *cbdata);

/* Opens a listening socket for every "http_port" and "https_port" entry. */
void clientOpenListenSockets(void);
/* Closes every listening HTTP and HTTPS socket and empties HttpSockets. */
void clientHttpConnectionsClose(void);

#endif
