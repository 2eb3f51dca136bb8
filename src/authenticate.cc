/*
 * Until the authentication module is built no scheme is registered: no
 * scheme word is known and there is nothing to configure.
 */
#include "authenticate.h"

void
authenticateSchemeInit(void)
{
}

int
authenticateAuthSchemeId(const char *)
{
    return -1;
}

void
authenticateConfigure(auth_param_list_t *)
{
}

void
authenticateInit(auth_param_list_t *)
{
}

void
authenticateShutdown(void)
{
}

void
authenticateUserCacheRestart(void)
{
}
