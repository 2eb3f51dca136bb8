/* Per-client-address statistics. */
#ifndef TENVO_CLIENT_DB_H
#define TENVO_CLIENT_DB_H

void clientdbInit(void);

#endif
