/*
 * The pinger client.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until the pinger is built.
 */
#ifndef TENVO_ICMP_H
#define TENVO_ICMP_H

void icmpOpen(void);
void icmpClose(void);

#endif
