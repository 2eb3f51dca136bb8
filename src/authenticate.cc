/*
 * Until the authentication module is built no scheme is registered: no
 * scheme word is known, there is nothing to configure, and no request
 * carries authentication state of ours to release.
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

void
authenticateAuthUserRequestUnlock(auth_user_request_t *)
{
    /* No scheme makes per-request state yet, so there is no reference to
     * drop; the authentication module counts and frees it here. */
}
