#include "ident.h"

void
identInit(void)
{
    /* The table of pending lookups comes with the ident client. */
}
