/*
 * Freshness rules.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until the freshness rules is built.
 */
#ifndef TENVO_REFRESH_H
#define TENVO_REFRESH_H

void refreshInit(void);

#endif
