/*
 * The TLS layer against the real library: contexts from certificates that
 * the openssl command makes here, handshakes over socket pairs driven
 * through the descriptor methods, verification of both peers, and the
 * https_port and sslproxy_ settings that build the contexts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <vector>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "config/cf_test.h"
#include "core_fixture.h"
#include "ssl_support.h"
#include "test_files.h"

using ::testing::ExitedWithCode;

namespace {

// Empty until makeCertificates() has made the directory; that also serves as the mark that nothing
// has been made yet. The tests of the TLS layer and of the configuration share it.
std::string certdir;

/* Runs a shell command in the certificate directory; true on success. */
bool
run(const std::string &cmd)
{
    // The parentheses put the whole command under the output redirection and behind the cd, even
    // when it is itself a chain joined with "&&".
    std::string full = "cd '" + certdir + "' && (" + cmd + ") >/dev/null 2>&1";
    return system(full.c_str()) == 0;
}

std::string
P(const char *name)
{
    // Returns a temporary string, so P(x).c_str() is valid only within the same full expression.
    // Tests that keep the pointer longer hold the string in a variable first.
    return certdir + "/" + name;
}

/*
 * A CA, a server certificate for server.test and 127.0.0.1, two client
 * certificates (the second one revoked in crl.pem), a key that belongs to
 * nothing, the server key encrypted with "secret", and DH parameters.
 */
pid_t certdir_owner;

/* At exit of the test process (not of a death test's child). */
void
removeCertificates()
{
    // A forked child inherits the exit handler. Without the comparison, a death test that calls
    // exit() would delete the files under the running tests.
    if (getpid() == certdir_owner) {
        std::string cmd = "rm -rf '" + certdir + "'";
        (void)system(cmd.c_str());
    }
}

void
makeCertificates()
{
    // Called again for each suite and each configuration test; only the first call does the work.
    if (!certdir.empty())
        return;
    // Set before the handler is registered, because the handler compares against it.
    certdir_owner = getpid();
    atexit(removeCertificates);
    char tmpl[] = "/tmp/tenvo-ssl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    certdir = tmpl;
    // -nodes leaves the keys unencrypted, so openssl does not stop to ask for a pass phrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Later steps use the files of earlier ones, so the first failure returns. The caller still
    // goes on, and since certdir is already set the work is not tried again.
    ASSERT_TRUE(run("openssl req -x509 " + ec + " -keyout ca.key -out ca.crt -subj '/CN=Test CA' -days 3"));
    // The names a client checks the server against. They are added at signing time, since "openssl
    // x509 -req" does not take them from the request by default.
    ASSERT_TRUE(run("printf 'subjectAltName=DNS:server.test,IP:127.0.0.1\\n' > server.ext"));
    ASSERT_TRUE(run("openssl req " + ec + " -keyout server.key -out server.csr -subj '/CN=server.test'"));
    ASSERT_TRUE(run("openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
                    " -out server.crt -days 3 -extfile server.ext"));
    ASSERT_TRUE(run("cat server.crt server.key > server.pem"));
    for (const char *c : {"client1", "client2"}) {
        std::string n = c;
        // The subject fields are read back one by one in the test of client certificates, so a
        // change here must be made there as well.
        ASSERT_TRUE(run("openssl req " + ec + " -keyout " + n + ".key -out " + n + ".csr -subj '/O=Tenvo Tests/CN=" +
                        n + "/emailAddress=" + n + "@client.test'"));
        ASSERT_TRUE(run("openssl x509 -req -in " + n + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -out " + n +
                        ".crt -days 3"));
    }
    // A valid key that matches none of the certificates, for the mismatch messages.
    ASSERT_TRUE(run("openssl req " + ec + " -keyout other.key -out other.csr -subj '/CN=other'"));
    // The same key as server.key, only encrypted, so it fits server.crt once it has been unlocked.
    ASSERT_TRUE(run("openssl pkey -in server.key -aes128 -passout pass:secret -out server-enc.key"));
    /* A minimal CA database, so that "openssl ca" can revoke and sign a CRL. */
    ASSERT_TRUE(run("mkdir db && touch db/index && echo 01 > db/crlnumber && printf '"
                    "[ca]\\ndefault_ca=c\\n[c]\\ndatabase=db/index\\ncrlnumber=db/crlnumber\\n"
                    "default_md=sha256\\ndefault_crl_days=3\\n' > ca.cnf"));
    // Revoking records client2 in db/index, and the list made next is generated from that index;
    // the two commands cannot change places.
    ASSERT_TRUE(run("openssl ca -config ca.cnf -cert ca.crt -keyfile ca.key -revoke client2.crt"));
    ASSERT_TRUE(run("openssl ca -config ca.cnf -cert ca.crt -keyfile ca.key -gencrl -out crl.pem"));
    // Takes a predefined group, which avoids the long search for a new prime.
    ASSERT_TRUE(run("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem"));
}

// Builds contexts with serverCtx() and clientCtx(), joins them over a socket pair with
// connectPair() and steps both ends with handshake(). Contexts and descriptors are collected as
// they are made, so a test may build several pairs and leave the cleanup to TearDown().
class SslTest : public OnBothLoops<CoreTest>
{
  protected:
    static void SetUpTestSuite()
    {
        makeCertificates();
    }

    void SetUp() override
    {
        CoreTest::SetUp();
        // Tests point these settings at strings of their own, so each test starts with them unset.
        Config.sslpassword_program = nullptr;
        Config.ssl_unclean_shutdown = 0;
        Config.ssl_engine = nullptr;
    }

    void TearDown() override
    {
        // Covers the pairs that are still open. A test that closes one of these descriptors itself
        // must take it out of fds, or it would be closed twice.
        for (int fd : fds) {
            fd_entry *F = &fd_table[fd];
            SSL_free(F->ssl);
            // Cleared before fd_close() so that the table entry no longer points at the freed
            // handle.
            F->ssl = nullptr;
            fd_close(fd);
            close(fd);
        }
        fds.clear();
        for (SSL_CTX *c : contexts)
            SSL_CTX_free(c);
        contexts.clear();
        CoreTest::TearDown();
    }

    std::vector<int> fds;
    std::vector<SSL_CTX *> contexts;
    // These and the two handles below belong to the latest pair; connectPair() overwrites them,
    // while older pairs remain in fds.
    int cfd = -1, sfd = -1;
    SSL *client = nullptr, *server = nullptr;

    // Null is passed through and not stored, so a test can also expect a refusal.
    SSL_CTX *keep(SSL_CTX *c)
    {
        if (c)
            contexts.push_back(c);
        return c;
    }

    SSL_CTX *serverCtx(const char *clientca = nullptr, const char *crl = nullptr, const char *flags = nullptr)
    {
        return keep(sslCreateServerContext(P("server.crt").c_str(), P("server.key").c_str(), 1, nullptr, nullptr,
                                           flags, clientca, nullptr, nullptr, crl, nullptr, "tenvo-test"));
    }

    // Like serverCtx() but with a chosen key file, for keys that need a pass phrase.
    SSL_CTX *serverCtxWithKey(const char *key)
    {
        return keep(sslCreateServerContext(P("server.crt").c_str(), P(key).c_str(), 1, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    }

    // The certificate is given by its base name: "client1" stands for client1.crt and client1.key.
    // Only the CA made here is trusted while NO_DEFAULT_CA is among the flags.
    SSL_CTX *clientCtx(const char *flags = "NO_DEFAULT_CA", const char *cert = nullptr)
    {
        std::string c = cert ? P(cert) + ".crt" : "";
        std::string k = cert ? P(cert) + ".key" : "";
        return keep(sslCreateClientContext(cert ? c.c_str() : nullptr, cert ? k.c_str() : nullptr, 1, nullptr,
                                           nullptr, flags, P("ca.crt").c_str(), nullptr, nullptr));
    }

    /* A socket pair with a TLS handle on each end, using the TLS methods. */
    void connectPair(SSL_CTX *cctx, SSL_CTX *sctx, const char *host = nullptr)
    {
        auto p = socketPair("tls");
        cfd = p.first;
        sfd = p.second;
        fds.push_back(cfd);
        fds.push_back(sfd);
        client = SSL_new(cctx);
        server = SSL_new(sctx);
        ASSERT_TRUE(client && server);
        SSL_set_fd(client, cfd);
        SSL_set_fd(server, sfd);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        if (host) {
            // Has to be set before the handshake, because the name is sent in the client's first
            // message and the certificate is checked against it.
            ASSERT_EQ(sslSetPeerName(client, host), 1);
        }
        for (int fd : {cfd, sfd}) {
            // From here on, reads and writes that go through the descriptor table pass through
            // TLS, while plain read() and write() on the number still reach the raw socket.
            fd_table[fd].ssl = fd == cfd ? client : server;
            fd_table[fd].read_method = ssl_read_method;
            fd_table[fd].write_method = ssl_write_method;
        }
    }

    /* Drives both handshakes until both are done (true) or one fails. */
    bool handshake()
    {
        // Both ends live in one thread, so they take turns, each going as far as the bytes
        // received allow. The limit of 100 rounds turns a stalled handshake into false instead of
        // a hang.
        for (int i = 0; i < 100; i++) {
            bool done = true;
            for (SSL *s : {client, server}) {
                if (SSL_is_init_finished(s))
                    continue;
                done = false;
                int r = SSL_do_handshake(s);
                if (r <= 0) {
                    int e = SSL_get_error(s, r);
                    // These two mean that the other side has to move first; any other error ends
                    // the handshake.
                    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                        return false;
                }
            }
            if (done) {
                /* TLS 1.3 judges the client's certificate after the client
                 * has finished: a refusal reaches it on its first read. */
                char c;
                errno = 0;
                // Nothing has been sent yet, so a healthy connection answers "try again". An end
                // of stream or another error means that the server refused.
                int r = ssl_read_method(cfd, &c, 1);
                return r < 0 && errno == EAGAIN;
            }
        }
        return false;
    }
};

// Parsing starts from SSL_OP_ALL. A word adds its bits, "-" or "!" in front takes them away, and
// "+" changes nothing. "-ALL:NO_TLSv1" therefore goes to 0 first and ends as SSL_OP_NO_TLSv1
// alone. Colon and comma both separate words, and hexadecimal numbers are taken as bits.
TEST(SslOptions, WordsAddAndRemoveTheLibrarysBits)
{
    const struct {
        const char *text;
        uint64_t bits;
    } cases[] = {
        {nullptr, SSL_OP_ALL},
        {"NO_SSLv3", SSL_OP_ALL | SSL_OP_NO_SSLv3},
        {"-ALL:NO_TLSv1", SSL_OP_NO_TLSv1},
        {"-ALL,+CIPHER_SERVER_PREFERENCE", SSL_OP_CIPHER_SERVER_PREFERENCE},
        {"!ALL:0x40000000", 0x40000000},
        {"0x10", SSL_OP_ALL | 0x10},
        {"+", SSL_OP_ALL},
        {"-:!", SSL_OP_ALL},
        {"NO_TLSv1,-NO_TLSv1", SSL_OP_ALL},
        /* words this library no longer uses still parse */
        {"-ALL:NO_SSLv2:EPHEMERAL_RSA", SSL_OP_NO_SSLv2 | SSL_OP_EPHEMERAL_RSA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        EXPECT_EQ(ssl_parse_options(c.text), c.bits);
    }
    // An unknown word ends the process even after a valid one, and the case of the letters
    // matters.
    EXPECT_DEATH(ssl_parse_options("NO_TLSv1:BOGUS"), "Unknown SSL option 'BOGUS'");
    EXPECT_DEATH(ssl_parse_options("no_tlsv1"), "Unknown SSL option 'no_tlsv1'");
}

TEST(SslOptions, FlagWords)
{
    EXPECT_EQ(ssl_parse_flags(nullptr), 0);
    // The words are separate bits that add up: 17 is 16 + 1.
    EXPECT_EQ(ssl_parse_flags("NO_DEFAULT_CA,VERIFY_CRL"), 17);
    EXPECT_EQ(ssl_parse_flags("DELAYED_AUTH:DONT_VERIFY_PEER:NO_SESSION_REUSE,VERIFY_CRL_ALL"), 2 + 4 + 8 + 32);
    // "VERIFY" is the beginning of two known words but still refused, so words are compared whole.
    EXPECT_DEATH(ssl_parse_flags("VERIFY_CRL:VERIFY"), "Unknown ssl flag 'VERIFY'");
}

TEST_P(SslTest, ServerContextFromCertificateAndKey)
{
    SSL_CTX *c = serverCtx();
    ASSERT_NE(c, nullptr);
    // Without a client CA the server does not ask for a client certificate.
    EXPECT_EQ(SSL_CTX_get_verify_mode(c), SSL_VERIFY_NONE);
    EXPECT_EQ(SSL_CTX_get_quiet_shutdown(c), 0);
    Config.ssl_unclean_shutdown = 1;
    // The setting is read when a context is made, so a new one is built here; the existing context
    // keeps its old behaviour.
    EXPECT_EQ(SSL_CTX_get_quiet_shutdown(serverCtx()), 1);
    Config.ssl_unclean_shutdown = 0;
    /* without key= the key comes from the certificate file */
    EXPECT_NE(keep(sslCreateServerContext(P("server.pem").c_str(), nullptr, 1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr)),
              nullptr);
    /* with cipher list, options, flags and DH parameters */
    c = keep(sslCreateServerContext(P("server.crt").c_str(), P("server.key").c_str(), 4, "HIGH:!aNULL",
                                    "NO_TLSv1:CIPHER_SERVER_PREFERENCE", "NO_SESSION_REUSE", nullptr, nullptr,
                                    nullptr, nullptr, P("dh.pem").c_str(), nullptr));
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(SSL_CTX_get_options(c) & SSL_OP_NO_TLSv1);
    EXPECT_TRUE(SSL_CTX_get_options(c) & SSL_OP_CIPHER_SERVER_PREFERENCE);
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(c), SSL_SESS_CACHE_OFF);
    // Version 4 fixes the context to TLS 1.0, so the lowest and the highest allowed version are
    // the same.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(c), TLS1_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(c), TLS1_VERSION);
    /* any other version number is the version-flexible method */
    for (int v : {0, 1, 5}) {
        c = keep(sslCreateServerContext(P("server.pem").c_str(), nullptr, v, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr));
        ASSERT_NE(c, nullptr);
        // The library reports 0 when no upper limit is set.
        EXPECT_EQ(SSL_CTX_get_max_proto_version(c), 0) << v;
    }
}

// Some failures give back null, some only warn and some end the process. Each logged case has its
// own block and capture, so a message from one cannot satisfy the check of the next.
TEST_P(SslTest, ServerContextRefusals)
{
    {
        LogCapture log(1);
        EXPECT_EQ(sslCreateServerContext(P("server.crt").c_str(), P("other.key").c_str(), 1, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  nullptr);
        // The text ends at "error:" because what follows comes from the library and may differ
        // between its versions.
        std::string want = "SSL private key '" + P("other.key") + "' does not match public key '" +
                           P("server.crt") + "': error:";
        EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
    }
    {
        LogCapture log(1);
        EXPECT_EQ(sslCreateServerContext(P("missing.crt").c_str(), nullptr, 1, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr),
                  nullptr);
        EXPECT_NE(log.text().find("Failed to acquire SSL certificate '" + P("missing.crt") + "': "),
                  std::string::npos);
    }
    {
        LogCapture log(1);
        // A client CA file that cannot be loaded fails the whole context; missing DH parameters,
        // two blocks further on, cost only a warning.
        EXPECT_EQ(serverCtx(P("missing-ca.crt").c_str()), nullptr);
        EXPECT_NE(log.text().find("Error loading the client CA certificates from '" + P("missing-ca.crt") + "': "),
                  std::string::npos);
    }
    {
        LogCapture log(1);
        EXPECT_NE(keep(sslCreateServerContext(P("server.pem").c_str(), nullptr, 1, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, P("nodh.pem").c_str(), nullptr)),
                  nullptr);
        EXPECT_NE(log.text().find("WARNING: Failed to read DH parameters '" + P("nodh.pem") + "'\n"),
                  std::string::npos);
    }
    // A cipher list the library rejects ends the process, unlike the certificate errors above.
    EXPECT_DEATH(sslCreateServerContext(P("server.pem").c_str(), nullptr, 1, "NOT-A-CIPHER", nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                 "Failed to set SSL cipher suite 'NOT-A-CIPHER': ");
    /* SSLv2 and SSLv3 are gone from this library */
    for (int v : {2, 3})
        EXPECT_DEATH(sslCreateServerContext(P("server.pem").c_str(), nullptr, v, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr),
                     "Failed to allocate SSL context: SSLv" + std::to_string(v));
    /* a client context cannot go on without its certificate */
    EXPECT_DEATH(sslCreateClientContext(P("client1.crt").c_str(), P("other.key").c_str(), 1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr),
                 "SSL private key '.*other.key' does not match public key '.*client1.crt'");
}

// The phrase must work without its line end. The key opens only if both the CR and the LF are cut
// off, since "secret" alone encrypted it.
TEST_P(SslTest, PassPhraseProgramUnlocksTheKey)
{
    /* The program is given the key file and prints the phrase with CR LF. */
    writeFile(P("pass.sh"), "#!/bin/sh\n[ \"$1\" = '" + P("server-enc.key") + "' ] && printf 'secret\\r\\n'\n");
    // Succeeds but prints nothing, so the key stays locked and no context is made.
    writeFile(P("nopass.sh"), "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod(P("pass.sh").c_str(), 0755), 0);
    ASSERT_EQ(chmod(P("nopass.sh").c_str(), 0755), 0);
    std::string prog = P("pass.sh");
    // Config points into the local string, so prog has to stay alive during the call, and the
    // setting is cleared at the end of the test.
    Config.sslpassword_program = const_cast<char *>(prog.c_str());
    EXPECT_NE(serverCtxWithKey("server-enc.key"), nullptr);
    std::string noprog = P("nopass.sh");
    Config.sslpassword_program = const_cast<char *>(noprog.c_str());
    {
        LogCapture log(1);
        EXPECT_EQ(serverCtxWithKey("server-enc.key"), nullptr);
        EXPECT_NE(log.text().find("Failed to acquire SSL private key"), std::string::npos);
        EXPECT_EQ(log.text().find("secret"), std::string::npos);
    }
    Config.sslpassword_program = nullptr;
}

// Follows one connection from before the handshake to the close, with the results and errno values
// that the socket layer acts on.
TEST_P(SslTest, HandshakeAndDataThroughTheDescriptorMethods)
{
    connectPair(clientCtx(), serverCtx(), "server.test");
    char buf[64];
    /* before the handshake a write waits and the library is not asked */
    errno = 0;
    EXPECT_EQ(ssl_write_method(cfd, "x", 1), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(ssl_shutdown_method(cfd), 0);
    EXPECT_EQ(errno, ENOTCONN);
    ASSERT_TRUE(handshake());
    EXPECT_STREQ(SSL_get_servername(server, TLSEXT_NAMETYPE_host_name), "server.test");

    /* nothing to read yet: wait for readability */
    EXPECT_EQ(ssl_read_method(sfd, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Tells the loop to wait for the socket, since the library holds no data of its own.
    EXPECT_EQ(fd_table[sfd].read_pending, COMM_PENDING_WANTS_READ);

    EXPECT_EQ(ssl_write_method(cfd, "hello there", 11), 11);
    /* a short read leaves decrypted bytes in the library: read again now */
    EXPECT_EQ(ssl_read_method(sfd, buf, 5), 5);
    EXPECT_EQ(fd_table[sfd].read_pending, COMM_PENDING_NOW);
    EXPECT_EQ(ssl_read_method(sfd, buf + 5, sizeof(buf) - 5), 6);
    EXPECT_EQ(std::string(buf, 11), "hello there");

    /* the server's certificate and chain as the client sees them */
    EXPECT_STREQ(sslGetUserAttribute(client, "CN"), "server.test");
    // Attributes can be asked for by long name as well as by short name such as "CN".
    EXPECT_STREQ(sslGetCAAttribute(client, "commonName"), "Test CA");
    std::string pem = readFile(P("server.crt"));
    // Stops here on null, because building a std::string from it is undefined.
    ASSERT_NE(sslGetUserCertificatePEM(client), nullptr);
    EXPECT_EQ(std::string(sslGetUserCertificatePEM(client)), pem);
    EXPECT_NE(std::string(sslGetUserCertificateChainPEM(client)).find(pem), std::string::npos);
    /* no client certificate on the server's side */
    EXPECT_EQ(sslGetUserAttribute(server, "DN"), nullptr);
    EXPECT_EQ(sslGetUserCertificatePEM(server), nullptr);
    EXPECT_EQ(sslGetUserEmail(nullptr), nullptr);

    /* the close: one step, then the peer reads the end of the stream */
    int r = ssl_shutdown_method(cfd);
    // The close is either complete or waits for the peer's own notice; both are fine, as the peer
    // reads the end of the stream in either case.
    EXPECT_TRUE(r == 1 || (r == -1 && errno == EAGAIN)) << r;
    EXPECT_EQ(ssl_read_method(sfd, buf, sizeof(buf)), 0);
}

// comm_write() is called before the handshake, when the write method reports that it is not
// connected. The request has to stay queued and finish once with COMM_OK.
TEST_P(SslTest, SocketLayerWriteWaitsForTheHandshake)
{
    connectPair(clientCtx(), serverCtx(), "server.test");
    struct Result {
        int calls = 0;
        int code = COMM_ERROR;
    };
    Result *res = new Result;
    generic_cbdata *g = newData();
    // Replaces the label, so the callback finds the counters through the same wrapper.
    g->data = res;
    comm_write(cfd, "queued", 6,
               [](int, char *, size_t, int code, void *data) {
                   Result *r = static_cast<Result *>(static_cast<generic_cbdata *>(data)->data);
                   r->calls++;
                   r->code = code;
               },
               g, nullptr);
    /* a pass of the loop before the handshake must not fail the write */
    comm_select(0);
    EXPECT_EQ(res->calls, 0);
    ASSERT_TRUE(handshake());
    // Up to 20 passes of 10 msec, ending as soon as the callback has run.
    for (int i = 0; i < 20 && res->calls == 0; i++)
        comm_select(10);
    EXPECT_EQ(res->calls, 1);
    EXPECT_EQ(res->code, COMM_OK);
    char buf[16];
    EXPECT_EQ(ssl_read_method(sfd, buf, sizeof(buf)), 6);
    // The wrapper goes before the counters it points to, so no valid callback data refers to freed
    // memory.
    cbdataFree(g);
    delete res;
}

TEST_P(SslTest, ClientVerifiesTheServerName)
{
    const struct {
        const char *host;
        const char *flags;
        bool ok;
    } cases[] = {
        {"server.test", "NO_DEFAULT_CA", true},
        {"127.0.0.1", "NO_DEFAULT_CA", true},
        {"other.test", "NO_DEFAULT_CA", false},
        {"127.0.0.2", "NO_DEFAULT_CA", false},
        {"other.test", "NO_DEFAULT_CA:DONT_VERIFY_PEER", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.flags);
        connectPair(clientCtx(c.flags), serverCtx(), c.host);
        EXPECT_EQ(handshake(), c.ok);
    }
    /* a CA the client does not know */
    SSL_CTX *unknown = keep(sslCreateClientContext(nullptr, nullptr, 1, nullptr, nullptr, "NO_DEFAULT_CA",
                                                   P("client1.crt").c_str(), nullptr, nullptr));
    // The name is right, but this client trusts only client1.crt, which did not sign the server's
    // certificate.
    connectPair(unknown, serverCtx(), "server.test");
    EXPECT_FALSE(handshake());
}

// client2 is accepted until the revocation list is loaded, while client1 passes with it too. A
// client without a certificate is refused unless DELAYED_AUTH puts the question off.
TEST_P(SslTest, ServerRequiresClientCertificatesAndChecksTheCRL)
{
    // The table below keeps pointers into these strings, so they cannot be temporaries.
    std::string ca = P("ca.crt"), crl = P("crl.pem");
    const struct {
        const char *cert;
        const char *crlfile;
        const char *flags;
        bool ok;
    } cases[] = {
        {"client1", nullptr, nullptr, true},
        {nullptr, nullptr, nullptr, false},
        {"client2", nullptr, nullptr, true},
        {"client2", crl.c_str(), nullptr, false},
        {"client1", crl.c_str(), nullptr, true},
        {nullptr, nullptr, "DELAYED_AUTH", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cert ? c.cert : "no certificate") + (c.crlfile ? " with CRL" : ""));
        connectPair(clientCtx("NO_DEFAULT_CA", c.cert), serverCtx(ca.c_str(), c.crlfile, c.flags), "server.test");
        EXPECT_EQ(handshake(), c.ok);
    }
    /* the client's certificate details on the server's side */
    connectPair(clientCtx("NO_DEFAULT_CA", "client1"), serverCtx(ca.c_str()), "server.test");
    ASSERT_TRUE(handshake());
    EXPECT_STREQ(sslGetUserAttribute(server, "CN"), "client1");
    EXPECT_STREQ(sslGetUserAttribute(server, "O"), "Tenvo Tests");
    EXPECT_STREQ(sslGetUserEmail(server), "client1@client.test");
    EXPECT_STREQ(sslGetUserAttribute(server, "DN"), "/O=Tenvo Tests/CN=client1/emailAddress=client1@client.test");
    EXPECT_STREQ(sslGetCAAttribute(server, "DN"), "/CN=Test CA");
    // An attribute that the certificate lacks gives null quietly; a name the library does not know
    // gives null and a warning.
    EXPECT_EQ(sslGetUserAttribute(server, "L"), nullptr);
    LogCapture log(1);
    EXPECT_EQ(sslGetUserAttribute(server, "NoSuchAttribute"), nullptr);
    EXPECT_NE(log.text().find("WARNING: Unknown SSL attribute name 'NoSuchAttribute'\n"), std::string::npos);
}

// Revocation checks are switched on only together with a client CA. Without one, neither the file
// nor VERIFY_CRL_ALL sets the check flag.
TEST_P(SslTest, CRLWithoutClientCAIsNotApplied)
{
    SSL_CTX *c = serverCtx(nullptr, P("crl.pem").c_str(), "VERIFY_CRL_ALL");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(c))) &
                  X509_V_FLAG_CRL_CHECK,
              0u);
    // With a client CA the flag alone is enough, and VERIFY_CRL_ALL sets both bits: the check
    // itself and its extension to the whole chain.
    c = serverCtx(P("ca.crt").c_str(), nullptr, "VERIFY_CRL_ALL");
    unsigned long fl = X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(c)));
    EXPECT_EQ(fl & (X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL),
              (unsigned long)(X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL));
}

/* https_port lines and the sslproxy_ settings, read as configuration */
class HttpsPortConfig : public ConfigTest
{
  protected:
    void SetUp() override
    {
        ConfigTest::SetUp();
        // Returns at once if another suite has made the files; needed here because these tests can
        // also be run alone.
        makeCertificates();
    }
    static std::string tls()
    {
        // Starts with a space so that it can be appended straight to a port number.
        return " cert=" + P("server.crt") + " key=" + P("server.key");
    }
};

TEST_F(HttpsPortConfig, LineBuildsEntryContextAndDump)
{
    // The first line sets nearly every option and the second the bare minimum, so the test also
    // covers a list of two entries and a key taken from the certificate file.
    std::string line = "https_port 127.0.0.1:4433" + tls() +
                       " version=4 cipher=HIGH options=NO_TLSv1 sslflags=NO_SESSION_REUSE clientca=" + P("ca.crt") +
                       " crlfile=" + P("crl.pem") + " dhparams=" + P("dh.pem") +
                       " sslcontext=ctx1 defaultsite=www.test name=secure\n"
                       "https_port 4434 cert=" + P("server.pem") + "\n";
    ASSERT_EQ(parse(line), 0);
    ASSERT_NE(Config.https_port, nullptr);
    // The list is linked through the plain port part, http. The cast holds only while that part
    // lies at the start of https_port_list.
    auto *s = reinterpret_cast<https_port_list *>(Config.https_port);
    EXPECT_STREQ(s->http.protocol, "https");
    EXPECT_STREQ(s->http.name, "secure");
    EXPECT_EQ(s->http.accel, 1);
    EXPECT_EQ(ntohs(s->http.s.sin_port), 4433);
    EXPECT_EQ(s->version, 4);
    EXPECT_STREQ(s->sslcontext, "ctx1");
    ASSERT_NE(s->sslContext, nullptr);
    // clientca= makes a client certificate compulsory.
    EXPECT_EQ(SSL_CTX_get_verify_mode(s->sslContext), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    auto *second = reinterpret_cast<https_port_list *>(s->http.next);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->sslContext, nullptr);
    EXPECT_EQ(second->http.next, nullptr);
    std::string d = dump();
    std::string want = "https_port 127.0.0.1:4433 defaultsite=www.test" + tls() +
                       " version=4 options=NO_TLSv1 cipher=HIGH crlfile=" + P("crl.pem") + " dhparams=" +
                       P("dh.pem") + " sslflags=NO_SESSION_REUSE\nhttps_port 0.0.0.0:4434 cert=" + P("server.pem") +
                       "\n";
    EXPECT_NE(d.find(want), std::string::npos) << d;
}

// A certificate that cannot be read is no parse error: the entry stays in the list with a null
// context, which users of the list have to test for.
TEST_F(HttpsPortConfig, EntryWithoutUsableCertificateHasNoContext)
{
    LogCapture log(1);
    ASSERT_EQ(parse("http_port 3128\nhttps_port 4433 cert=" + P("missing.pem") + "\n"), 0);
    ASSERT_NE(Config.https_port, nullptr);
    EXPECT_EQ(reinterpret_cast<https_port_list *>(Config.https_port)->sslContext, nullptr);
}

// The expected text is matched against stderr, so each block sets opt_debug_stderr before it
// parses.
TEST_F(HttpsPortConfig, VersionRange)
{
    /* 5 is refused by the line; 3 passes to the TLS layer, which has no SSLv3 */
    EXPECT_EXIT(
        {
            opt_debug_stderr = 0;
            parse("https_port 4433" + tls() + " version=5\n");
        },
        ExitedWithCode(1), "FATAL: Bungled tenvo.conf line 1: https_port 4433");
    EXPECT_DEATH(
        {
            opt_debug_stderr = 0;
            parse("https_port 4433" + tls() + " version=3\n");
        },
        "Failed to allocate SSL context: SSLv3");
    // "transparent" parses; the unknown word after it makes the line fail.
    EXPECT_EXIT(
        {
            opt_debug_stderr = 0;
            parse("https_port 4433" + tls() + " transparent bogus-option\n");
        },
        ExitedWithCode(1), "FATAL: Bungled tenvo.conf line 1:");
}

TEST_F(HttpsPortConfig, SslproxySettingsBuildTheClientContext)
{
    ASSERT_EQ(parse("http_port 3128\n"), 0);
    // The client context exists even without a single sslproxy_ line, and it verifies the peer by
    // default.
    ASSERT_NE(Config.ssl_client_sslContext, nullptr);
    EXPECT_EQ(SSL_CTX_get_verify_mode(Config.ssl_client_sslContext),
              SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    ASSERT_EQ(parse("http_port 3128\nsslproxy_flags DONT_VERIFY_PEER\nsslproxy_options -ALL:NO_TLSv1\n"
                    "sslproxy_version 4\nsslproxy_client_certificate " +
                        P("client1.crt") + "\nsslproxy_client_key " + P("client1.key") + "\n"),
              0);
    // Read from Config again, because the second parse built a new context.
    SSL_CTX *c = Config.ssl_client_sslContext;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(SSL_CTX_get_verify_mode(c), SSL_VERIFY_NONE);
    EXPECT_TRUE(SSL_CTX_get_options(c) & SSL_OP_NO_TLSv1);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(c), TLS1_VERSION);
    EXPECT_NE(SSL_CTX_get0_certificate(c), nullptr);
    configFreeMemory();
    // The pointer must be cleared as well, so that nothing uses the freed context.
    EXPECT_EQ(Config.ssl_client_sslContext, nullptr);
    EXPECT_DEATH(
        {
            opt_debug_stderr = 0;
            parse("http_port 3128\nsslproxy_flags NOPE\n");
        },
        "Unknown ssl flag 'NOPE'");
}

/*
 * The graceful TLS close of a descriptor whose owner goes with the close
 * handlers, towards a client that stays silent: it neither sends nor reads,
 * so the close notice cannot leave and the close waits.  Nothing the owner
 * registered may run on its freed data meanwhile: not its read handler
 * (due at once while the library holds decrypted bytes), not its deferral
 * test (asked on every timeout check while reads back off).
 */
struct GoneOwner {
    // Shared by the read handler and the deferral test, so one number shows whether either of them
    // ran. Static, because it must outlive the owner.
    static int calls; /* handler calls on behalf of an owner already freed */
    static void read(int, void *) { calls++; }
    static int defer(int, void *) { calls++; return 1; }
    // Frees the owner during the close, which is what makes later calls on its behalf wrong.
    static void close(int, void *data) { cbdataFree(data); }
};
int GoneOwner::calls = 0;

// The close runs twice: once the client drains its socket and the close can finish, once it stays
// silent until the deadline ends the wait.
TEST_P(SslTest, GracefulCloseRunsNothingOfTheFreedOwner)
{
    /* another connection keeps the loop busy once the closing one is gone */
    auto idle = socketPair("idle");
    // Nobody writes to this pair, so its handler does not run and adds nothing to the count.
    commSetSelect(idle.first, COMM_SELECT_READ, GoneOwner::read, nullptr, 0);
    for (bool drains : {true, false}) {
        SCOPED_TRACE(drains ? "the client drains at last" : "the client stays silent to the end");
        connectPair(clientCtx(), serverCtx(), "server.test");
        ASSERT_TRUE(handshake());
        /* decrypted bytes wait in the library: the read handler is due on any readiness */
        char buf[8];
        // Of 11 bytes sent, 5 are read, which leaves 6 decrypted in the library and the read
        // handler due at once.
        ASSERT_EQ(ssl_write_method(cfd, "hello there", 11), 11);
        ASSERT_EQ(ssl_read_method(sfd, buf, 5), 5);
        ASSERT_EQ(fd_table[sfd].read_pending, COMM_PENDING_NOW);
        generic_cbdata *owner = newData("owner");
        commSetSelect(sfd, COMM_SELECT_READ, GoneOwner::read, owner, 0);
        commSetDefer(sfd, GoneOwner::defer, owner);
        if (!drains)
            commDeferFD(sfd);
        comm_add_close_handler(sfd, GoneOwner::close, owner);
        // With the send buffer full, the close notice cannot be written and comm_close() has to
        // leave the descriptor open.
        fillSendBuffer(sfd);
        GoneOwner::calls = 0;

        comm_close(sfd);
        fd_entry *F = &fd_table[sfd];
        ASSERT_TRUE(F->flags.open) << "the close notice could not leave: the close must wait";
        EXPECT_TRUE(F->flags.closing);
        EXPECT_EQ(F->read_handler, nullptr);
        EXPECT_EQ(F->defer_check, nullptr);
        // Taken now, since the entry's timeout may be gone once the descriptor is closed.
        const time_t deadline = F->timeout;

        /* passes and timeout checks before the deadline */
        for (int i = 0; i < 5; i++) {
            // Sets the clock to deadline - 5 up to deadline - 1, so the timeout checks run but the
            // deadline is not reached.
            tenvo_curtime = deadline - 5 + i;
            comm_select(0);
        }
        EXPECT_EQ(GoneOwner::calls, 0);
        ASSERT_TRUE(F->flags.open);

        if (drains) {
            /* a read handler set on the closing descriptor is dropped unrun,
             * even when the peer speaks */
            commSetSelect(sfd, COMM_SELECT_READ, GoneOwner::read, nullptr, 0);
            // A plain write() goes around TLS. Its only purpose is to make the closing descriptor
            // readable.
            ASSERT_EQ(write(cfd, "late", 4), 4);
            comm_select(0);
            EXPECT_EQ(GoneOwner::calls, 0);
            EXPECT_EQ(F->read_handler, nullptr);
            /* room in the send buffer: the close goes on and ends */
            char junk[65536];
            for (int i = 0; i < 100 && F->flags.open; i++) {
                // Empties the raw socket of the client until it would block, which gives the other
                // end room for the close notice.
                while (read(cfd, junk, sizeof(junk)) > 0)
                    ;
                comm_select(10);
            }
        } else {
            LogCapture log(1);
            // The wait ends when the clock reaches the deadline itself, not one second later.
            tenvo_curtime = deadline;
            comm_select(0);
            EXPECT_NE(log.text().find("comm_close_ssl: FD " + std::to_string(sfd) + ": timeout\n"),
                      std::string::npos) << log.text();
        }
        EXPECT_FALSE(F->flags.open);
        EXPECT_EQ(GoneOwner::calls, 0);
        if (!F->flags.open)
            fds.erase(std::find(fds.begin(), fds.end(), sfd));
        // The test has set the clock by hand; this brings back the real time before the next run.
        getCurrentTime();
    }
    comm_close(idle.first);
    comm_close(idle.second);
}

RUN_ON_BOTH_LOOPS(SslTest);

} // namespace

/*
 * Against a real TLS server: openssl s_server on a loopback port.  The
 * client context verifies the server's certificate and name, or not.
 */
TEST_P(SslTest, OutgoingConnectionToARealServer)
{
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    // Binding to port 0 lets the kernel choose a free port. getsockname() writes it into the same
    // address, which the connects below use again.
    ASSERT_EQ(bind(probe, (struct sockaddr *)&a, sizeof(a)), 0);
    ASSERT_EQ(getsockname(probe, (struct sockaddr *)&a, &alen), 0);
    close(probe);
    const int port = ntohs(a.sin_port);

    const struct {
        const char *host;
        const char *flags;
        bool ok;
    } cases[] = {
        {"server.test", "NO_DEFAULT_CA", true},
        {"wrong.test", "NO_DEFAULT_CA", false},
        {"wrong.test", "NO_DEFAULT_CA:DONT_VERIFY_PEER", true},
    };
    // The table of cases stands before the fork because the child counts its entries.
    pid_t serverPid = fork();
    ASSERT_GE(serverPid, 0);
    if (serverPid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::string accept = "127.0.0.1:" + std::to_string(port);
        // Three cases give "3": the server accepts that many connections and then ends by itself.
        std::string naccept = std::to_string(sizeof(cases) / sizeof(cases[0]));
        execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", P("server.crt").c_str(),
               "-key", P("server.key").c_str(), "-naccept", naccept.c_str(), "-quiet", (char *)nullptr);
        // Reached only if openssl could not be started. _exit() skips the exit handlers copied
        // from the test process.
        _exit(127);
    }

    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.flags);
        int fd = -1;
        // The server needs a moment to listen: up to 100 tries, 50 msec apart, or about 5 seconds.
        // Each try uses a new socket, since one whose connect failed cannot be relied on for
        // another.
        for (int i = 0; i < 100 && fd < 0; i++) {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
                close(fd);
                fd = -1;
                usleep(50000);
            }
        }
        ASSERT_GE(fd, 0) << "s_server did not listen";
        SSL *ssl = SSL_new(clientCtx(c.flags));
        ASSERT_NE(ssl, nullptr);
        ASSERT_EQ(sslSetPeerName(ssl, c.host), 1);
        SSL_set_fd(ssl, fd);
        // The socket is blocking, so a single call carries the handshake through to its result.
        EXPECT_EQ(SSL_connect(ssl) == 1, c.ok);
        SSL_free(ssl);
        close(fd);
    }
    // The server may have ended already. Until waitpid() has collected it the process id stays
    // reserved, so the signal cannot hit another process.
    kill(serverPid, SIGTERM);
    waitpid(serverPid, nullptr, 0);
}
