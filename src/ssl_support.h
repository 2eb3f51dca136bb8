/*
 * The TLS layer: library contexts built from configuration values, the
 * descriptor read, write and shutdown methods of TLS connections, and the
 * peer certificate details that access control and the logs read.
 */
#ifndef TENVO_SSL_SUPPORT_H
#define TENVO_SSL_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include <openssl/ssl.h>

/* Flag words of "sslflags=" and "sslproxy_flags". */
#define SSL_FLAG_NO_DEFAULT_CA (1 << 0)
#define SSL_FLAG_DELAYED_AUTH (1 << 1)
#define SSL_FLAG_DONT_VERIFY_PEER (1 << 2)
#define SSL_FLAG_NO_SESSION_REUSE (1 << 3)
#define SSL_FLAG_VERIFY_CRL (1 << 4)
#define SSL_FLAG_VERIFY_CRL_ALL (1 << 5)

/*
 * A server context for one "https_port" entry; null when the certificate,
 * the key or the client CA list cannot be used.  Unknown option or flag
 * words, a bad cipher list and a protocol version the library does not
 * offer end the process.
 */
SSL_CTX *sslCreateServerContext(const char *certfile, const char *keyfile, int version, const char *cipher,
                                const char *options, const char *flags, const char *clientCA,
                                const char *CAfile, const char *CApath, const char *CRLfile,
                                const char *dhfile, const char *context);
/*
 * When set, contexts leave out the library's default CA locations (as if
 * every flag word said NO_DEFAULT_CA): loading them scans the system's
 * certificate store, which tests and fuzz targets that build many contexts
 * cannot afford.  The server never sets it.
 */
extern bool ssl_skip_default_ca_locations;

/* A client context; every configuration problem ends the process. */
SSL_CTX *sslCreateClientContext(const char *certfile, const char *keyfile, int version, const char *cipher,
                                const char *options, const char *flags, const char *CAfile,
                                const char *CApath, const char *CRLfile);

/*
 * Names the server an outgoing TLS handle talks to, before its handshake:
 * the name is sent as the server name indication (host names only, never
 * an address literal) and the server's certificate must match it (name or
 * address) whenever the context verifies peers.  Returns 1, or 0 when the
 * library refused the name.
 */
int sslSetPeerName(SSL *ssl, const char *host);

/* Descriptor methods of TLS connections (ReadMethod, WriteMethod). */
int ssl_read_method(int fd, char *buf, int len);
int ssl_write_method(int fd, const char *buf, int len);
/*
 * One step of the TLS close: 1 when done, -1 with errno EAGAIN when it must
 * wait (write_pending says for what), -1 on other errors, 0 with errno
 * ENOTCONN when the handshake never completed.
 */
int ssl_shutdown_method(int fd);

/* Peer certificate details; the texts stay valid until the next call. */
const char *sslGetUserAttribute(SSL *ssl, const char *attribute_name);
const char *sslGetCAAttribute(SSL *ssl, const char *attribute_name);
const char *sslGetUserEmail(SSL *ssl);
const char *sslGetUserCertificatePEM(SSL *ssl);
const char *sslGetUserCertificateChainPEM(SSL *ssl);

/* Option and flag words, as the contexts read them (shown for tests). */
uint64_t ssl_parse_options(const char *options);
long ssl_parse_flags(const char *flags);

#endif
