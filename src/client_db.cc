#include "client_db.h"

void
clientdbInit(void)
{
    /* The per-client table and its report come with the client side. */
}
