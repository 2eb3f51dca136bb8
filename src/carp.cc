#include "carp.h"

void
carpInit(void)
{
}

/* Stand-in until CARP is built: no parent is chosen by it. */
peer *
carpSelectParent(request_t *request)
{
    (void)request;
    return nullptr;
}
