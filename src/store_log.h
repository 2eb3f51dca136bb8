/*
 * The store log: swap-outs, releases and failed creations.
 * The process core calls these at start-up, reconfigure and shutdown;
 * they do nothing until the store log is built.
 */
#ifndef TENVO_STORE_LOG_H
#define TENVO_STORE_LOG_H

void storeLogOpen(void);
void storeLogClose(void);
void storeLogRotate(void);

#endif
