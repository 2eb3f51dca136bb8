/*
 * The TLS layer over OpenSSL.  Contexts are made while the configuration
 * is read; connections read, write and close through the descriptor
 * methods below, which never block and record in the descriptor what the
 * library waits for, so that the select loop can wake the handler again.
 */
#include "ssl_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "debug.h"
#include "fd.h"
#include "globals.h"
#include "tools.h"
#include "util.h"

/* Longest command line of the pass-phrase program, NUL included. */
#define SSL_PASSWORD_CMDLINE 1024

// Takes the oldest error off the library's queue and renders it into a static buffer inside the
// library. Each call consumes one error and overwrites the previous text, so the result must be
// logged or copied before the next call.
static const char *
sslErrorText(void)
{
    return ERR_error_string(ERR_get_error(), nullptr);
}

// Lets a missing file name go into a log line or a std::string, neither of which may be given a
// null pointer.
static const char *
textOrEmpty(const char *s)
{
    return s ? s : "";
}

// Both context creators call this before they make a context, and the static flag turns later
// calls into no-ops. Config.ssl_engine is therefore looked at on the first call and not again.
static void
ssl_initialize(void)
{
    static bool initialised = false;
    if (initialised)
        return;
    initialised = true;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    if (Config.ssl_engine) {
        /* This library offers its algorithm implementations as providers;
         * loading the named one makes it what the default context uses. */
        /* kept for the life of the process, as the library keeps it in use */
        static OSSL_PROVIDER *prov;
        prov = OSSL_PROVIDER_load(nullptr, Config.ssl_engine);
        if (prov == nullptr)
            fatalf("Unable to find SSL engine '%s'\n", Config.ssl_engine);
        // A provider can load and still be unable to work, so its own self-test must also pass
        // before a context relies on it.
        if (!OSSL_PROVIDER_self_test(prov))
            fatalf("Failed to initialise SSL engine: %s\n", sslErrorText());
    }
}

/* Option words */

struct ssl_option {
    const char *name;
    uint64_t value;
};

/* The library's own bits for each word; words it no longer uses are 0 there. */
static const ssl_option ssl_options[] = {
    {"MICROSOFT_SESS_ID_BUG", SSL_OP_MICROSOFT_SESS_ID_BUG},
    {"NETSCAPE_CHALLENGE_BUG", SSL_OP_NETSCAPE_CHALLENGE_BUG},
    {"NETSCAPE_REUSE_CIPHER_CHANGE_BUG", SSL_OP_NETSCAPE_REUSE_CIPHER_CHANGE_BUG},
    {"SSLREF2_REUSE_CERT_TYPE_BUG", SSL_OP_SSLREF2_REUSE_CERT_TYPE_BUG},
    {"MICROSOFT_BIG_SSLV3_BUFFER", SSL_OP_MICROSOFT_BIG_SSLV3_BUFFER},
    {"MSIE_SSLV2_RSA_PADDING", SSL_OP_MSIE_SSLV2_RSA_PADDING},
    {"SSLEAY_080_CLIENT_DH_BUG", SSL_OP_SSLEAY_080_CLIENT_DH_BUG},
    {"TLS_D5_BUG", SSL_OP_TLS_D5_BUG},
    {"TLS_BLOCK_PADDING_BUG", SSL_OP_TLS_BLOCK_PADDING_BUG},
    {"TLS_ROLLBACK_BUG", SSL_OP_TLS_ROLLBACK_BUG},
    {"ALL", SSL_OP_ALL},
    {"SINGLE_DH_USE", SSL_OP_SINGLE_DH_USE},
    {"EPHEMERAL_RSA", SSL_OP_EPHEMERAL_RSA},
    {"PKCS1_CHECK_1", SSL_OP_PKCS1_CHECK_1},
    {"PKCS1_CHECK_2", SSL_OP_PKCS1_CHECK_2},
    {"NETSCAPE_CA_DN_BUG", SSL_OP_NETSCAPE_CA_DN_BUG},
    {"CIPHER_SERVER_PREFERENCE", SSL_OP_CIPHER_SERVER_PREFERENCE},
    {"NETSCAPE_DEMO_CIPHER_CHANGE_BUG", SSL_OP_NETSCAPE_DEMO_CIPHER_CHANGE_BUG},
    {"NO_SSLv2", SSL_OP_NO_SSLv2},
    {"NO_SSLv3", SSL_OP_NO_SSLv3},
    {"NO_TLSv1", SSL_OP_NO_TLSv1},
    {"", 0},
};

/* Calls fn(word) for every non-empty word of text between ':' and ','. */
template <typename F>
static void
forEachWord(const char *text, F fn)
{
    // Empty words are skipped, so doubled or trailing separators do no harm. With "A,,B" (size 4)
    // the ends found are 1, 2 and 4: "A" is passed on, the empty piece at 2 is dropped, "B" is
    // passed on, and start becomes 5, which ends the loop.
    std::string s(text);
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find_first_of(":,", start);
        if (end == std::string::npos)
            end = s.size();
        if (end > start)
            fn(s.substr(start, end - start));
        start = end + 1;
    }
}

// Builds the option mask from left to right, starting from SSL_OP_ALL, which is also the result
// for null. A bare word or "+" sets bits, while "-" or "!" clears them, so order matters:
// "NO_TLSv1,-ALL" sets NO_TLSv1 and then removes the starting set, whereas "-ALL,ALL" ends where
// it began.
uint64_t
ssl_parse_options(const char *options)
{
    uint64_t op = SSL_OP_ALL;
    if (!options)
        return op;
    forEachWord(options, [&op](const std::string &word) {
        bool remove = false;
        const char *name = word.c_str();
        if (*name == '+') {
            name++;
        } else if (*name == '-' || *name == '!') {
            remove = true;
            name++;
        }
        uint64_t value = 0;
        const ssl_option *opt = ssl_options;
        // The empty name marks the end of the table, and reaching it sets opt to null, meaning not
        // found. The comparison comes first, so a lone "+" or "-" matches the end entry itself and
        // contributes 0, which changes nothing.
        for (; opt->name; opt++) {
            if (strcmp(opt->name, name) == 0)
                break;
            if (*opt->name == '\0') {
                opt = nullptr;
                break;
            }
        }
        if (opt) {
            value = opt->value;
        } else if (strncmp(name, "0x", 2) == 0) {
            // Bits without a word in the table can be given in hexadecimal: "0x10" sets the value
            // 16, and "-0x10" clears it, since the sign was already stepped over.
            value = strtoull(name + 2, nullptr, 16);
        } else {
            fatalf("Unknown SSL option '%s'", name);
        }
        if (remove)
            op &= ~value;
        else
            op |= value;
    });
    return op;
}

// Combines flag words into one bit mask, with null meaning no flags. Unlike the option words these
// take no sign and no number, and must match exactly. Repeating a word is harmless because the
// bits are ORed, but an unknown word is fatal.
long
ssl_parse_flags(const char *flags)
{
    static const struct {
        const char *name;
        long bit;
    } words[] = {
        {"NO_DEFAULT_CA", SSL_FLAG_NO_DEFAULT_CA},
        {"DELAYED_AUTH", SSL_FLAG_DELAYED_AUTH},
        {"DONT_VERIFY_PEER", SSL_FLAG_DONT_VERIFY_PEER},
        {"NO_SESSION_REUSE", SSL_FLAG_NO_SESSION_REUSE},
        {"VERIFY_CRL", SSL_FLAG_VERIFY_CRL},
        {"VERIFY_CRL_ALL", SSL_FLAG_VERIFY_CRL_ALL},
    };
    long fl = 0;
    if (!flags)
        return 0;
    forEachWord(flags, [&fl](const std::string &word) {
        for (const auto &w : words) {
            if (word == w.name) {
                fl |= w.bit;
                // This leaves the lambda for the current word only; forEachWord then goes on with
                // the next one. Falling out of the loop instead means that no entry matched.
                return;
            }
        }
        fatalf("Unknown ssl flag '%s'", word.c_str());
    });
    return fl;
}

/* Certificate verification: the library decides, we only log its verdict. */
static int
ssl_verify_cb(int ok, X509_STORE_CTX *ctx)
{
    // The name stays empty when the library reports a result that has no current certificate, so
    // the messages below can print it regardless. X509_NAME_oneline cuts longer names to fit.
    char buffer[256];
    buffer[0] = '\0';
    X509 *peer_cert = X509_STORE_CTX_get_current_cert(ctx);
    if (peer_cert)
        X509_NAME_oneline(X509_get_subject_name(peer_cert), buffer, sizeof(buffer));
    if (ok) {
        debug(83, 5) ("SSL Certificate signature OK: %s\n", buffer);
        return ok;
    }
    int err = X509_STORE_CTX_get_error(ctx);
    switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        debug(83, 5) ("SSL Certficate error: CA not known: %s\n", buffer);
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        debug(83, 5) ("SSL Certficate not yet valid: %s\n", buffer);
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        debug(83, 5) ("SSL Certificate expired: %s\n", buffer);
        break;
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        debug(83, 5) ("SSL Certificate has illegal 'not before' field: %s\n", buffer);
        break;
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        debug(83, 5) ("SSL Certificate has invalid 'not after' field: %s\n", buffer);
        break;
    default:
        debug(83, 1) ("SSL unknown certificate error %d in %s\n", err, buffer);
        break;
    }
    // Handing back the 0 that came in keeps the failure a failure. Returning 1 here would accept
    // the certificate in spite of the error just logged.
    return ok;
}

/* Pass phrase */

static int
ssl_ask_password_cb(char *buf, int size, int rwflag, void *userdata)
{
    (void)rwflag;
    // The return value is the length of the pass phrase placed in buf, and 0 means there is none.
    // buf must have room for at least the terminating NUL before anything is written to it.
    if (size <= 0)
        return 0;
    buf[0] = '\0';
    const char *keyfile = static_cast<const char *>(userdata);
    if (!Config.sslpassword_program || !keyfile)
        return 0;
    char cmdline[SSL_PASSWORD_CMDLINE];
    // popen runs the line through the shell, so the quotes keep a program path or key file name
    // with spaces in one piece. snprintf returns the length without the NUL: 1023 characters still
    // fit the 1024-byte buffer, 1024 do not and are refused below.
    int n = snprintf(cmdline, sizeof(cmdline), "\"%s\" \"%s\"", Config.sslpassword_program, keyfile);
    if (n < 0 || (size_t)n >= sizeof(cmdline)) {
        /* A cut command line could lose its closing quote and run something
         * else; such a line is not run at all. */
        debug(83, 1) ("WARNING: sslpassword_program command line is longer than %d characters; not run\n",
                      SSL_PASSWORD_CMDLINE - 1);
        return 0;
    }
    FILE *in = popen(cmdline, "r");
    if (!in)
        return 0;
    // Only the first line of the program's output counts, cut to size - 1 characters. If nothing
    // can be read, buf is emptied, which makes the length below 0.
    if (!fgets(buf, size, in))
        buf[0] = '\0';
    pclose(in);
    size_t len = strlen(buf);
    // fgets keeps the line end, which is not part of the pass phrase. The loop removes "\n" as
    // well as "\r\n", so "secret\r\n" shrinks from 8 characters to 6.
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r'))
        buf[--len] = '\0';
    return (int)len;
}

// Callback and user data are set together or not at all. Without a callback the PEM reader would
// take non-null user data as the pass phrase itself, here the file name. The context stores the
// keyfile pointer, not a copy, so the string must remain valid while the callback can still run.
static void
ssl_ask_password(SSL_CTX *context, const char *keyfile)
{
    if (Config.sslpassword_program) {
        SSL_CTX_set_default_passwd_cb(context, ssl_ask_password_cb);
        SSL_CTX_set_default_passwd_cb_userdata(context, const_cast<char *>(keyfile));
    }
}

// Adds every CRL in a PEM file to the context's store and returns how many went in. Both callers
// ignore the count and switch CRL checking on anyway, so a file that yields nothing makes
// verification fail for want of a CRL, unless the store finds one elsewhere, instead of silently
// skipping the check.
static int
ssl_load_crl(SSL_CTX *sslContext, const char *CRLfile)
{
    X509_STORE *st = SSL_CTX_get_cert_store(sslContext);
    BIO *in = BIO_new_file(CRLfile, "r");
    if (!in) {
        debug(83, 2) ("WARNING: Failed to open CRL file '%s'\n", CRLfile);
        return 0;
    }
    int count = 0;
    X509_CRL *crl;
    while ((crl = PEM_read_bio_X509_CRL(in, nullptr, nullptr, nullptr)) != nullptr) {
        if (!X509_STORE_add_crl(st, crl))
            debug(83, 2) ("WARNING: Failed to add CRL from file '%s'\n", CRLfile);
        else
            count++;
        // The store takes its own reference when it accepts a CRL, so this one is released whether
        // or not the add worked. The store itself belongs to the context and is not freed here.
        X509_CRL_free(crl);
    }
    /* The read that ended the loop leaves "no start line" in the queue. */
    ERR_clear_error();
    BIO_free(in);
    return count;
}

// CRL_CHECK covers the peer's own certificate, and CRL_CHECK_ALL extends that to the whole chain
// but has no effect by itself, hence both bits in the first case. That case is tested first so
// that it wins when both flags are present.
static void
ssl_apply_crl_flags(SSL_CTX *sslContext, long fl)
{
    X509_STORE *st = SSL_CTX_get_cert_store(sslContext);
    if (fl & SSL_FLAG_VERIFY_CRL_ALL)
        X509_STORE_set_flags(st, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    else if (fl & SSL_FLAG_VERIFY_CRL)
        X509_STORE_set_flags(st, X509_V_FLAG_CRL_CHECK);
}

/*
 * The context of a protocol version.  This library offers neither SSLv2
 * nor (as built here) SSLv3: those versions are refused.  TLSv1 alone is
 * the version-flexible method held to TLS 1.0.
 */
static SSL_CTX *
sslNewContext(int version, bool server)
{
    const SSL_METHOD *method = server ? TLS_server_method() : TLS_client_method();
    int proto = 0;
    const char *refused = nullptr;
    switch (version) {
    case 2:
        debug(83, 5) ("Using SSLv2.\n");
        refused = "SSLv2 is not offered by this TLS library";
        break;
    case 3:
        debug(83, 5) ("Using SSLv3.\n");
#ifndef OPENSSL_NO_SSL3
        proto = SSL3_VERSION;
#else
        refused = "SSLv3 is not offered by this TLS library";
#endif
        break;
    case 4:
        debug(83, 5) ("Using TLSv1.\n");
        proto = TLS1_VERSION;
        break;
    // Any other number leaves proto at 0, so no limits are set below and the library's own version
    // range applies.
    default:
        debug(83, 5) ("Using SSLv2/SSLv3.\n");
        break;
    }
    if (refused)
        fatalf("Failed to allocate SSL context: %s\n", refused);
    SSL_CTX *sslContext = SSL_CTX_new(method);
    if (sslContext == nullptr)
        fatalf("Failed to allocate SSL context: %s\n", sslErrorText());
    // Equal minimum and maximum pin the flexible method to a single version: for version 4 both
    // become TLS1_VERSION, and a peer that offers only newer versions cannot connect.
    if (proto && (!SSL_CTX_set_min_proto_version(sslContext, proto) ||
                  !SSL_CTX_set_max_proto_version(sslContext, proto)))
        fatalf("Failed to allocate SSL context: %s\n", sslErrorText());
    return sslContext;
}

// While this is true, contexts made from then on leave out the library's default CA locations, as
// though each had NO_DEFAULT_CA. Contexts that already exist are not changed.
bool ssl_skip_default_ca_locations = false;

/* Steps 12 and 13 of both kinds of context: where trusted CAs come from. */
static void
sslLoadCALocations(SSL_CTX *sslContext, const char *CAfile, const char *CApath, long fl)
{
    debug(83, 9) ("Setting CA certificate locations.\n");
    // Either name may be null, but the library reports failure when both are, so the call is made
    // only if there is something to load. A failure here is logged and not returned: the context
    // lives on with fewer trusted CAs, and peers that need the absent ones fail verification.
    if ((CAfile || CApath) && !SSL_CTX_load_verify_locations(sslContext, CAfile, CApath)) {
        debug(83, 1) ("Error error setting CA certificate locations: %s\n", sslErrorText());
        debug(83, 1) ("continuing anyway...\n");
    }
    if (!(fl & SSL_FLAG_NO_DEFAULT_CA) && !ssl_skip_default_ca_locations &&
        !SSL_CTX_set_default_verify_paths(sslContext)) {
        debug(83, 1) ("Error error setting default CA certificate location: %s\n", sslErrorText());
        debug(83, 1) ("continuing anyway...\n");
    }
}

// Installs DH parameters from a PEM file. No failure is reported to the caller: the server context
// stays usable without them, and the error queue is emptied after a bad file so that later calls
// do not pick up its errors.
static void
sslLoadDH(SSL_CTX *sslContext, const char *dhfile)
{
    EVP_PKEY *dh = nullptr;
    if (BIO *in = BIO_new_file(dhfile, "r")) {
        dh = PEM_read_bio_Parameters(in, nullptr);
        BIO_free(in);
    }
    if (!dh) {
        ERR_clear_error();
        debug(83, 1) ("WARNING: Failed to read DH parameters '%s'\n", dhfile);
        return;
    }
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, dh, nullptr);
    // Parameters of another key type can be read from such a file too, so the type is checked
    // before the values. The && order also keeps a null pctx away from the check.
    bool usable = pctx && EVP_PKEY_is_a(dh, "DH") && EVP_PKEY_param_check(pctx) == 1;
    EVP_PKEY_CTX_free(pctx);
    if (!usable) {
        // The code must be read before the queue is cleared, or the warning would show 0.
        unsigned long codes = ERR_peek_last_error();
        ERR_clear_error();
        debug(83, 1) ("WARNING: Failed to verify DH parameters '%s' (%lx)\n", dhfile, codes);
        EVP_PKEY_free(dh);
        return;
    }
    // On success the context owns dh and it must not be freed here. On failure ownership stays
    // with this function.
    if (!SSL_CTX_set0_tmp_dh_pkey(sslContext, dh))
        EVP_PKEY_free(dh);
}

/*
 * Loads certificate and key and checks that they belong together; false
 * when one of the three fails.  A client context cannot go on without
 * them, so there the failure ends the process with the same text.
 */
static bool
sslLoadCertificate(SSL_CTX *sslContext, const char *certfile, const char *keyfile, bool fatal_errors)
{
    std::string failure;
    debug(83, 1) ("Using certificate in %s\n", textOrEmpty(certfile));
    if (!certfile || !SSL_CTX_use_certificate_chain_file(sslContext, certfile)) {
        failure = std::string("Failed to acquire SSL certificate '") + textOrEmpty(certfile) + "': " + sslErrorText();
    } else {
        debug(83, 1) ("Using private key in %s\n", textOrEmpty(keyfile));
        // Must come before the key is read, since the read below takes callback and user data back
        // out of the context.
        ssl_ask_password(sslContext, keyfile);
        /* Read apart from the context: installing a key checks it against
         * the certificate at once, and a mismatch deserves its own text. */
        EVP_PKEY *pkey = nullptr;
        if (keyfile) {
            if (BIO *in = BIO_new_file(keyfile, "r")) {
                pkey = PEM_read_bio_PrivateKey(in, nullptr, SSL_CTX_get_default_passwd_cb(sslContext),
                                               SSL_CTX_get_default_passwd_cb_userdata(sslContext));
                BIO_free(in);
            }
        }
        if (!pkey) {
            failure = std::string("Failed to acquire SSL private key '") + textOrEmpty(keyfile) + "': " + sslErrorText();
        } else {
            debug(83, 5) ("Comparing private and public SSL keys.\n");
            // The pair is compared before the key is installed. && stops at the first step that
            // fails, so the error text describes that step.
            if (!X509_check_private_key(SSL_CTX_get0_certificate(sslContext), pkey) ||
                !SSL_CTX_use_PrivateKey(sslContext, pkey) || !SSL_CTX_check_private_key(sslContext))
                failure = std::string("SSL private key '") + keyfile + "' does not match public key '" + certfile +
                          "': " + sslErrorText();
            // The context holds its own reference once the key is installed, so ours is dropped on
            // success and on mismatch alike.
            EVP_PKEY_free(pkey);
        }
    }
    if (failure.empty())
        return true;
    if (fatal_errors)
        fatalf("%s\n", failure.c_str());
    debug(83, 0) ("%s\n", failure.c_str());
    return false;
}

static void
sslSetCipher(SSL_CTX *sslContext, const char *cipher)
{
    if (!cipher)
        return;
    debug(83, 5) ("Using chiper suite %s.\n", cipher);
    if (!SSL_CTX_set_cipher_list(sslContext, cipher))
        fatalf("Failed to set SSL cipher suite '%s': %s\n", cipher, sslErrorText());
}

// Returns a context the caller owns, or null when the certificate, its key or the client CA file
// cannot be loaded. Bad flag words, options or ciphers are fatal instead, while CA locations, CRLs
// and DH parameters only produce warnings.
SSL_CTX *
sslCreateServerContext(const char *certfile, const char *keyfile, int version, const char *cipher,
                       const char *options, const char *flags, const char *clientCA, const char *CAfile,
                       const char *CApath, const char *CRLfile, const char *dhfile, const char *context)
{
    long fl = ssl_parse_flags(flags);
    ssl_initialize();
    // One PEM file may hold both certificate and key, so either name stands in for the other. With
    // neither given both stay null, and loading the certificate fails further down.
    if (!keyfile)
        keyfile = certfile;
    if (!certfile)
        certfile = keyfile;
    if (!CAfile)
        CAfile = clientCA;
    // Old errors are dropped first because sslErrorText reports the oldest one, which could
    // otherwise come from unrelated earlier work.
    ERR_clear_error();
    debug(83, 1) ("Initialising SSL.\n");
    SSL_CTX *sslContext = sslNewContext(version, true);
    SSL_CTX_set_options(sslContext, ssl_parse_options(options));
    if (context && *context)
        SSL_CTX_set_session_id_context(sslContext, reinterpret_cast<const unsigned char *>(context),
                                       (unsigned int)strlen(context));
    if (fl & SSL_FLAG_NO_SESSION_REUSE)
        SSL_CTX_set_session_cache_mode(sslContext, SSL_SESS_CACHE_OFF);
    if (Config.ssl_unclean_shutdown) {
        debug(83, 5) ("Enabling quiet SSL shutdowns (RFC violation).\n");
        // With this set SSL_shutdown reports success at once without sending or awaiting a close
        // notice, so ssl_shutdown_method finishes on its first call.
        SSL_CTX_set_quiet_shutdown(sslContext, 1);
    }
    sslSetCipher(sslContext, cipher);
    if (!sslLoadCertificate(sslContext, certfile, keyfile, false)) {
        SSL_CTX_free(sslContext);
        return nullptr;
    }
    /* Temporary RSA keys belong to export ciphers this library has dropped;
     * there is no callback to install any more. */
    debug(83, 9) ("Setting RSA key generation callback.\n");
    sslLoadCALocations(sslContext, CAfile, CApath, fl);
    if (clientCA) {
        debug(83, 9) ("Set client certifying authority list.\n");
        // These names are only a hint sent to clients about which issuers are accepted. Trust
        // itself comes from the CA locations loaded above, where clientCA serves as CAfile if none
        // was given.
        STACK_OF(X509_NAME) *cert_names = SSL_load_client_CA_file(clientCA);
        if (cert_names == nullptr) {
            debug(83, 1) ("Error loading the client CA certificates from '%s': %s\n", clientCA, sslErrorText());
            SSL_CTX_free(sslContext);
            return nullptr;
        }
        ERR_clear_error();
        // The context takes over cert_names, so it is not freed here.
        SSL_CTX_set_client_CA_list(sslContext, cert_names);
        if (fl & SSL_FLAG_DELAYED_AUTH) {
            debug(83, 9) ("Not requesting client certificates until acl processing requires one\n");
            // A server with SSL_VERIFY_NONE does not ask for a certificate during the handshake,
            // so a client CA can be configured without every client having to present one.
            SSL_CTX_set_verify(sslContext, SSL_VERIFY_NONE, nullptr);
        } else {
            debug(83, 9) ("Requiring client certificates.\n");
            SSL_CTX_set_verify(sslContext, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, ssl_verify_cb);
        }
        if (CRLfile) {
            ssl_load_crl(sslContext, CRLfile);
            // Naming a CRL file is enough to turn checking on. VERIFY_CRL_ALL, if it was given,
            // still takes precedence in ssl_apply_crl_flags.
            fl |= SSL_FLAG_VERIFY_CRL;
        }
        ssl_apply_crl_flags(sslContext, fl);
    } else {
        debug(83, 9) ("Not requiring any client certificates\n");
        SSL_CTX_set_verify(sslContext, SSL_VERIFY_NONE, nullptr);
    }
    if (dhfile)
        sslLoadDH(sslContext, dhfile);
    return sslContext;
}

// Follows the server's sequence with two differences: a certificate is optional, and a certificate
// or key that is named but cannot be loaded ends the process. The context checks the chain only;
// the name expected from the peer is set for each connection by sslSetPeerName.
SSL_CTX *
sslCreateClientContext(const char *certfile, const char *keyfile, int version, const char *cipher,
                       const char *options, const char *flags, const char *CAfile, const char *CApath,
                       const char *CRLfile)
{
    long fl = ssl_parse_flags(flags);
    ssl_initialize();
    if (!keyfile)
        keyfile = certfile;
    if (!certfile)
        certfile = keyfile;
    ERR_clear_error();
    debug(83, 1) ("Initialising SSL.\n");
    SSL_CTX *sslContext = sslNewContext(version, false);
    SSL_CTX_set_options(sslContext, ssl_parse_options(options));
    sslSetCipher(sslContext, cipher);
    if (certfile)
        sslLoadCertificate(sslContext, certfile, keyfile, true);
    debug(83, 9) ("Setting RSA key generation callback.\n");
    if (fl & SSL_FLAG_DONT_VERIFY_PEER) {
        debug(83, 1) ("NOTICE: Peer certificates are not verified for validity!\n");
        // The handshake then goes on whatever the verdict on the server's certificate is.
        SSL_CTX_set_verify(sslContext, SSL_VERIFY_NONE, nullptr);
    } else {
        debug(83, 9) ("Setting certificate verification callback.\n");
        SSL_CTX_set_verify(sslContext, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, ssl_verify_cb);
    }
    sslLoadCALocations(sslContext, CAfile, CApath, fl);
    if (CRLfile) {
        ssl_load_crl(sslContext, CRLfile);
        fl |= SSL_FLAG_VERIFY_CRL;
    }
    ssl_apply_crl_flags(sslContext, fl);
    return sslContext;
}

// Ties one connection to the host it should reach, and must run before the handshake to have any
// effect on it. Returns 1 when the name or address was set, 0 for missing input or a library
// failure. The check is part of certificate verification, so it counts only where the context
// verifies the peer.
int
sslSetPeerName(SSL *ssl, const char *host)
{
    if (!ssl || !host || !*host)
        return 0;
    struct in_addr a;
    if (inet_pton(AF_INET, host, &a) == 1) {
        /* Address literals are not server names; the certificate must name
         * the address itself. */
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    }
    // Sends the name in the handshake, so that a server with several certificates can choose the
    // right one. The calls below cover the other half, comparing the name with the certificate
    // received.
    if (!SSL_set_tlsext_host_name(ssl, host))
        return 0;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, host) == 1;
}

/* Descriptor methods */

/*
 * What a failed or short TLS read or write (result i) means to the caller:
 * 0 at the end of the stream, -1 with EAGAIN and the readiness to wait for
 * recorded in *pending, or other_failure after logging the error.
 */
static int
sslIoFailure(int fd, SSL *ssl, int i, comm_pending *pending, const char *what, int other_failure)
{
    // SSL_get_error looks at the error queue and the state of the last operation, so callers clear
    // the queue before that operation and call this straight after it, with errno untouched.
    int err = SSL_get_error(ssl, i);
    switch (err) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    // The direction to wait for need not be that of the call: a write may first have to read a
    // handshake message, and a read may have to send one. Hence the wish is stored in *pending
    // instead of being taken from the operation.
    case SSL_ERROR_WANT_READ:
        *pending = COMM_PENDING_WANTS_READ;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        *pending = COMM_PENDING_WANTS_WRITE;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_SYSCALL:
        // A result of 0 is taken as the peer having closed without a close notice, and is handled
        // as a normal end of stream.
        if (i == 0)
            return 0;
        if (errno != ECONNRESET) {
            // Logging may change errno, which the caller still examines, so it is saved and put
            // back. A connection reset skips the logging but is returned in the same way.
            int xerrno = errno;
            debug(83, 2) ("SSL fd %d %s error %s (%d)\n", fd, what, xstrerror(), xerrno);
            errno = xerrno;
        }
        return i;
    default:
        debug(83, 2) ("SSL fd %d %s error %s (%d/%d)\n", fd, what, sslErrorText(), i, err);
        return other_failure;
    }
}

int
ssl_read_method(int fd, char *buf, int len)
{
    fd_entry *F = &fd_table[fd];
    SSL *ssl = F->ssl;
    errno = 0;
    ERR_clear_error();
    int i = SSL_read(ssl, buf, len);
    /* Decrypted data may wait inside the library where select cannot see it. */
    F->read_pending = COMM_PENDING_NOW;
    if (i > 0) {
        if (SSL_pending(ssl) > 0)
            debug(83, 3) ("SSL fd %d is pending\n", fd);
        return i;
    }
    // For a WANT result this replaces the COMM_PENDING_NOW set above with the readiness really
    // needed; other outcomes leave it in place. Passing i as the last argument hands a protocol
    // failure back with the library's own result.
    return sslIoFailure(fd, ssl, i, &F->read_pending, "read", i);
}

// Until the handshake is finished nothing is handed to the library, and this method does not
// advance the handshake itself. After an EAGAIN result the same data has to be offered again,
// because the library may already have encrypted part of it.
int
ssl_write_method(int fd, const char *buf, int len)
{
    fd_entry *F = &fd_table[fd];
    SSL *ssl = F->ssl;
    if (!SSL_is_init_finished(ssl)) {
        /* The caller's write waits for the handshake (the socket layer
         * treats this as "try again"). */
        errno = ENOTCONN;
        return -1;
    }
    errno = 0;
    ERR_clear_error();
    int i = SSL_write(ssl, buf, len);
    if (i > 0)
        return i;
    return sslIoFailure(fd, ssl, i, &F->write_pending, "write", -1);
}

// Performs one step of closing. A positive result means done; -1 with EAGAIN means call again once
// write_pending is satisfied; -1 with another errno is a failure. Before the handshake is finished
// there is no session to close, so it returns 0 with ENOTCONN.
int
ssl_shutdown_method(int fd)
{
    fd_entry *F = &fd_table[fd];
    SSL *ssl = F->ssl;
    /* Only a step that must wait says what it waits for; an earlier wish
     * of the write side must not keep the close waiting. */
    F->write_pending = COMM_PENDING_NORMAL;
    if (!SSL_is_init_finished(ssl)) {
        errno = ENOTCONN;
        return 0;
    }
    ERR_clear_error();
    // Cleared so that a zero after the call shows that no system call failed, which the
    // SSL_ERROR_SYSCALL case relies on.
    errno = 0;
    int ret = SSL_shutdown(ssl);
    if (ret > 0)
        return ret;
    int err = SSL_get_error(ssl, ret);
    switch (err) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_ZERO_RETURN:
        return 1;
    case SSL_ERROR_WANT_READ:
        F->write_pending = COMM_PENDING_WANTS_READ;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        F->write_pending = COMM_PENDING_WANTS_WRITE;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_SYSCALL:
        // SSL_shutdown returns 0 once our close notice is sent but the peer's has not arrived, and
        // SSL_get_error then usually reports SSL_ERROR_SYSCALL with errno still 0. That is
        // progress, not an error, so it becomes EAGAIN and the next call waits for the peer's
        // notice.
        if (errno == EAGAIN || errno == 0) {
            errno = EAGAIN;
            return -1;
        }
        [[fallthrough]];
    default: {
        int xerrno = errno;
        debug(83, 2) ("WARNING: Unexpected error on SSL_shutdown '%d' (%d)\n", err, xerrno);
        errno = xerrno;
        return -1;
    }
    }
}

/* Certificate details */

static char *
ssl_get_attribute(X509_NAME *name, const char *attribute_name)
{
    // All name lookups share this buffer, so a result is valid only until the next subject, issuer
    // or e-mail lookup. A caller that needs two values at once must copy the first.
    static char buffer[1024];
    buffer[0] = '\0';
    if (strcmp(attribute_name, "DN") == 0) {
        X509_NAME_oneline(name, buffer, sizeof(buffer));
    } else {
        int nid = OBJ_txt2nid(attribute_name);
        if (nid == NID_undef) {
            debug(83, 1) ("WARNING: Unknown SSL attribute name '%s'\n", attribute_name);
            return nullptr;
        }
        if (X509_NAME_get_text_by_NID(name, nid, buffer, sizeof(buffer)) < 0)
            buffer[0] = '\0';
    }
    // An absent attribute and an empty one both come back as null, so callers never see an empty
    // string.
    return *buffer ? buffer : nullptr;
}

static const char *
sslPeerNameAttribute(SSL *ssl, const char *attribute_name, bool issuer)
{
    if (!ssl || !attribute_name)
        return nullptr;
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (!cert)
        return nullptr;
    // The names belong to the certificate and must be read before it is released. The result
    // points into the static buffer, not into the certificate, so it survives X509_free.
    const char *ret =
        ssl_get_attribute(issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert), attribute_name);
    X509_free(cert);
    return ret;
}

const char *
sslGetUserAttribute(SSL *ssl, const char *attribute_name)
{
    return sslPeerNameAttribute(ssl, attribute_name, false);
}

const char *
sslGetCAAttribute(SSL *ssl, const char *attribute_name)
{
    return sslPeerNameAttribute(ssl, attribute_name, true);
}

// Reads the address from the subject name only; one that appears just in the certificate's
// alternative names is not found.
const char *
sslGetUserEmail(SSL *ssl)
{
    return sslGetUserAttribute(ssl, "emailAddress");
}

/* Copies what a memory stream holds into a new NUL-terminated text. */
static char *
sslBioText(BIO *mem)
{
    char *data = nullptr;
    // The data pointer belongs to the stream and has no terminating NUL, so the text must be
    // copied before the stream is freed. An empty stream yields an empty string, not null.
    long len = BIO_get_mem_data(mem, &data);
    if (len < 0)
        len = 0;
    char *str = static_cast<char *>(xmalloc((size_t)len + 1));
    if (len > 0)
        memcpy(str, data, (size_t)len);
    str[len] = '\0';
    return str;
}

const char *
sslGetUserCertificatePEM(SSL *ssl)
{
    // The text stays owned by this function and is released on the next call, so callers must
    // neither free it nor keep it beyond that.
    static char *str = nullptr;
    xfree(str);
    // Reset at once, because the early returns below would otherwise leave a freed pointer for the
    // next call to free again.
    str = nullptr;
    if (!ssl)
        return nullptr;
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (!cert)
        return nullptr;
    BIO *mem = BIO_new(BIO_s_mem());
    if (mem) {
        PEM_write_bio_X509(mem, cert);
        str = sslBioText(mem);
        BIO_free(mem);
    }
    X509_free(cert);
    return str;
}

const char *
sslGetUserCertificateChainPEM(SSL *ssl)
{
    static char *str = nullptr;
    xfree(str);
    str = nullptr;
    if (!ssl)
        return nullptr;
    // This chain is borrowed from the connection, unlike the certificate that
    // SSL_get1_peer_certificate returns, so it is not freed here.
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(ssl);
    // In this case the text belongs to sslGetUserCertificatePEM, and the next call of that
    // function invalidates it.
    if (!chain)
        return sslGetUserCertificatePEM(ssl);
    BIO *mem = BIO_new(BIO_s_mem());
    if (!mem)
        return nullptr;
    // The certificates are written one after another in the order the library holds them, giving a
    // single text with several PEM blocks.
    for (int i = 0; i < sk_X509_num(chain); i++)
        PEM_write_bio_X509(mem, sk_X509_value(chain, i));
    str = sslBioText(mem);
    BIO_free(mem);
    return str;
}
