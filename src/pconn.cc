#include "pconn.h"

#include "comm.h"

/* TEMPORARY until the pool is built: nothing is kept. */
void
pconnPush(int fd, const char *, unsigned short, const char *, struct in_addr *, unsigned short)
{
    comm_close(fd);
}

int
pconnPop(const char *, unsigned short, const char *, struct in_addr *, unsigned short)
{
    return -1;
}

pconn_data *
pconnLookup(const char *, unsigned short, const char *, struct in_addr *, unsigned short)
{
    return nullptr;
}

/*
 * Requests served per connection, for the client and the server side.  The
 * pool reports them once it is built; until then they are only counted.
 */
static int client_pconn_hist[PCONN_HIST_SZ];
static int server_pconn_hist[PCONN_HIST_SZ];

void
pconnInit(void)
{
}

void
pconnHistCount(int what, int uses)
{
    if (uses < 0)
        uses = 0;
    if (uses >= PCONN_HIST_SZ)
        uses = PCONN_HIST_SZ - 1;
    if (what == PCONN_HIST_CLIENT)
        client_pconn_hist[uses]++;
    else if (what == PCONN_HIST_SERVER)
        server_pconn_hist[uses]++;
}
