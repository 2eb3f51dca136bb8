/*
 * The network measurement database.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until network measurements is built.
 */
#ifndef TENVO_NET_DB_H
#define TENVO_NET_DB_H

void netdbInit(void);

#endif
