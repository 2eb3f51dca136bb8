/*
 * The Basic scheme: user names and passwords from "Basic" credentials,
 * checked by a pool of helper programs, one line per check.  Reached only
 * through its row of the scheme table.
 */
#ifndef TENVO_AUTH_BASIC_H
#define TENVO_AUTH_BASIC_H

#include <ctime>

#include "authenticate.h"

struct helper;
struct MemPool;
struct wordlist;

/* The scheme's settings ("auth_param basic ..."). */
struct auth_basic_config {
    int children;
    int concurrency;
    char *realm;
    wordlist *program;
    time_t credentialsttl;
    int casesensitive;
    int blankpassword;
};

enum basic_credentials_state {
    CREDENTIALS_UNCHECKED = 0,
    CREDENTIALS_OK = 1,
    CREDENTIALS_PENDING = 2,
    CREDENTIALS_FAILED = 3
};

/* A caller waiting for a check that is already running. */
struct auth_basic_queue_node {
    auth_basic_queue_node *next;
    RH *handler;
    void *data;                 /* locked while queued */
};

/* Per-user data. */
struct basic_data {
    char *username;
    char *passwd;
    time_t credentials_checkedtime;
    struct {
        unsigned int credentials_state : 2;
    } flags;
    auth_basic_queue_node *auth_queue;
};

/* One running helper check. */
struct authenticateStateData {
    void *data;                             /* the caller's, locked */
    auth_user_request_t *auth_user_request; /* locked */
    RH *handler;
    char *passwd;                           /* the password this check sent */
};

extern auth_basic_config *basicConfig;
extern helper *basicauthenticators;

void authSchemeSetup_basic(authscheme_entry_t *);

#endif
