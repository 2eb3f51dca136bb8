/*
 * Authentication schemes: the entry points that the configuration reader
 * calls.  The scheme registry, the Basic scheme and the per-request state
 * come with the authentication module, which fills these in.
 */
#ifndef TENVO_AUTHENTICATE_H
#define TENVO_AUTHENTICATE_H

struct auth_param_list_t;
struct auth_user_request_t;

/* The kind of a user's or a connection's authentication. */
enum auth_type_t {
    AUTH_UNKNOWN = 0,
    AUTH_BASIC = 1,
    AUTH_BROKEN = 5 /* abandoned; the record is kept for its name only */
};

void authenticateSchemeInit(void);
int authenticateAuthSchemeId(const char *typestr);
void authenticateConfigure(auth_param_list_t *config);

/* Starts every configured scheme (for Basic its helper pool). */
void authenticateInit(auth_param_list_t *config);
void authenticateShutdown(void);
void authenticateUserCacheRestart(void);

/* Drops one reference of a request's authentication state, freeing it at
 * 0; null is ignored. */
void authenticateAuthUserRequestUnlock(auth_user_request_t *auth_user_request);

#endif
