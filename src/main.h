/*
 * The process lifecycle: what other modules call of it.
 */
#ifndef TENVO_MAIN_H
#define TENVO_MAIN_H

/* Terminate and interrupt signals; the cache manager's "shutdown" too (0). */
void shut_down(int sig);
[[noreturn]] void TenvoShutdown(void *data);
void serverConnectionsOpen(void);
void serverConnectionsClose(void);

#endif
