/*
 * Credentials headers of the Basic scheme: whatever a client sends after
 * "Basic" is decoded, split and looked up without crashing; a user is
 * attached only with a name, the cache keys each user by its own name, and
 * every state and user is given back.
 *
 * Input: a byte of settings (bit 0: the rest is base64-encoded first, so
 * the split and the lookup see chosen bytes; bit 1: casesensitive; bit 2:
 * blankpassword), then the credentials.
 */
#include <cstdint>
#include <cstring>
#include <string>

#include "auth/basic/auth_basic.h"
#include "authenticate.h"
#include "base64.h"
#include "cbdata.h"
#include "cf_parser.h"
#include "comm.h"
#include "comm_select.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "mem.h"
#include "settings.h"
#include "tools.h"

namespace {

void
setUp(void)
{
    memInit();
    cbdataInit();
    comm_init();
    comm_select_init();
    eventInit();
    getCurrentTime();
    _db_init("/dev/null", "ALL,1");
    opt_debug_stderr = -1;
    authenticateSchemeInit();
    if (!default_line("auth_param basic program /bin/true") || !default_line("auth_param basic children 1"))
        abort();
    authenticateInit(&Config.auth_param);
    if (authenticateActiveSchemeCount() != 1)
        abort();
}

/* Users held by the cache alone leave it; each must be keyed by its name. */
void
flushUsers(void)
{
    hash_first(proxy_auth_username_cache);
    while (hash_link *h = hash_next(proxy_auth_username_cache)) {
        auth_user_t *u = reinterpret_cast<auth_user_hash_pointer *>(h)->auth_user;
        if (h->key != authenticateUserUsername(u) || u->references != 1)
            __builtin_trap();
        authenticateAuthUserUnlock(u);
    }
    if (proxy_auth_username_cache->count != 0)
        __builtin_trap();
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        setUp();
        ready = true;
    }
    if (size < 1)
        return 0;
    basicConfig->casesensitive = (data[0] >> 1) & 1;
    basicConfig->blankpassword = (data[0] >> 2) & 1;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));
    std::string header = "Basic ";
    header += (data[0] & 1) ? base64_encode(text.c_str()) : text;

    /* twice: the second finds the user the first one cached */
    for (int round = 0; round < 2; round++) {
        auth_user_request_t *r = authenticateGetAuthUser(header.c_str());
        if (r->auth_user && authenticateUserRequestUsername(r) == nullptr)
            __builtin_trap();
        authenticateAuthUserRequestUnlock(r);
    }
    flushUsers();
    return 0;
}
