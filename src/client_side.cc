#include "client_side.h"

#include <unistd.h>

#include "debug.h"
#include "globals.h"

/*
 * Plain closes for now: the descriptor table does not exist yet.  The
 * client side closes through the I/O layer once it has one.
 */
void
clientHttpConnectionsClose(void)
{
    for (int i = 0; i < NHttpSockets; i++) {
        if (HttpSockets[i] >= 0) {
            debug(1, 1) ("FD %d Closing HTTP connection\n", HttpSockets[i]);
            close(HttpSockets[i]);
            HttpSockets[i] = -1;
        }
    }
    NHttpSockets = 0;
}
