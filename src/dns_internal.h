/*
 * The built-in DNS client.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until the DNS client is built.
 */
#ifndef TENVO_DNS_INTERNAL_H
#define TENVO_DNS_INTERNAL_H

void idnsInit(void);
void idnsShutdown(void);

#endif
