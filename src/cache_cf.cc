/*
 * The configuration reader: logical lines, the number and word readers
 * that every value parser uses, units, and the scalar value types of the
 * directive table.  Value parsers take their words from the line with
 * strtok over w_space, continuing where the directive table left off.
 */
#include "cache_cf.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <netdb.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "MemPool.h"
#include "access_log.h"
#include "acl.h"
#include "authenticate.h"
#include "cache_manager.h"
#include "cbdata.h"
#include "cf_parser.h"
#include "debug.h"
#include "errorpage.h"
#include "external_acl.h"
#include "globals.h"
#include "neighbors.h"
#include "rfc1738.h"
#include "ssl_support.h"
#include "store.h"
#include "store_dir.h"
#include "tools.h"
#include "util.h"

// One physical line at most, never a joined one. When a continued line is refused, the messages
// that quote this buffer show its last piece, which is why configMaskSecrets matches that piece
// against cfg_current_line. The buffer holds up to CONFIG_LINE_LIMIT - 1 characters and the
// terminating null.
char config_input_line[CONFIG_LINE_LIMIT];
int config_lineno = 0;
const char *cfg_filename = "";
const char *const list_sep = ", \t\n\r";

/* Base name of the file being read; cfg_filename points here while reading. */
static std::string cfg_filename_buf;

/*
 * The logical line being parsed, as read (the copy handed to parse_line is
 * cut up by strtok).  Messages that quote the last physical piece of a
 * continued line use it to find the passwords that piece belongs to.
 */
static std::string cfg_current_line;

// A fixed text, so the output does not tell how long the password was. dump_cachemgrpasswd writes
// the same mask.
static const char *const secret_mask = "XXXXXXXXXX";

/*
 * Where the passwords are in a configuration text: the password word of a
 * "cachemgr_passwd" line and the part after the colon of a peer's
 * "login=user:password" option.  Spans are [begin, end) offsets.
 */
static std::vector<std::pair<size_t, size_t>>
secretSpans(const char *s)
{
    // Words are split at w_space, as the value parsers split them, and the spans come out in the
    // order of their words. For "login=bob:pw" at offset 0 the colon is at 9 and the word ends at
    // 12, so the span is [10, 12). Two spans can cover the same text when the second word of a
    // "cachemgr_passwd" line itself looks like a login option; configMaskSecrets allows for that.
    std::vector<std::pair<size_t, size_t>> spans;
    size_t n = strlen(s);
    size_t i = 0;
    int wordno = 0;
    bool mgr_passwd = false;
    while (i < n) {
        while (i < n && strchr(w_space, s[i]))
            i++;
        if (i >= n)
            break;
        size_t b = i;
        while (i < n && !strchr(w_space, s[i]))
            i++;
        size_t e = i;
        ++wordno;
        if (wordno == 1)
            mgr_passwd = (e - b == strlen("cachemgr_passwd") && strncmp(s + b, "cachemgr_passwd", e - b) == 0);
        else if (wordno == 2 && mgr_passwd)
            spans.emplace_back(b, e);
        if (e - b > 6 && strncmp(s + b, "login=", 6) == 0) {
            const char *colon = static_cast<const char *>(memchr(s + b + 6, ':', e - b - 6));
            // A login with no colon, or with nothing after it, has no password part and gets no
            // span.
            if (colon && (size_t)(colon + 1 - s) < e)
                spans.emplace_back((size_t)(colon + 1 - s), e);
        }
    }
    return spans;
}

// Returns text with each span found by secretSpans replaced by secret_mask. The result lives in
// one static string and lasts until the next call, so a single message cannot use two results. The
// new text is complete before the static string changes, so text may itself be an earlier result.
const char *
configMaskSecrets(const char *text)
{
    static std::string out;
    const char *base = text;
    size_t from = 0;
    size_t tl = strlen(text);
    /* The last piece of a continued line: judge it within its whole line. */
    if (!cfg_current_line.empty() && cfg_current_line.size() >= tl &&
        cfg_current_line.compare(cfg_current_line.size() - tl, tl, text) == 0) {
        // A piece on its own lacks the words that mark it as secret. With "cachemgr_passwd " (16
        // characters) continued by "secret", the whole line has 22 characters, from is 22 - 6 = 16
        // and the span is [16, 22), so the output is just the mask. Judged alone, "secret" would
        // be a first word and would be printed.
        base = cfg_current_line.c_str();
        from = cfg_current_line.size() - tl;
    }
    std::string masked;
    size_t i = from;
    for (const auto &span : secretSpans(base)) {
        // Starting at i or later does two jobs: it cuts off the part of a span that lies before
        // the quoted piece, and it keeps an overlapping span from being written twice. A span that
        // ends at or before i is skipped.
        size_t b = std::max(span.first, i);
        if (span.second <= b)
            continue;
        masked.append(base + i, b - i);
        masked += secret_mask;
        i = span.second;
    }
    masked.append(base + i);
    out = std::move(masked);
    return out.c_str();
}

// Ends the read on a value that cannot be accepted, naming file, line and masked text. Callers
// rely on it not returning: parse_string, for one, would go on to copy a null token. An exception
// thrown out of it is fine, since that also leaves the caller.
void
self_destruct(void)
{
    shutting_down = 1;
    fatalf("Bungled %s line %d: %s", cfg_filename, config_lineno, configMaskSecrets(config_input_line));
}

int
configParseExitStatus(int error_count)
{
    /* An exit status is taken modulo 256: 256 errors must not read as success. */
    if (error_count > 255)
        return 255;
    // A negative count is reported as success, the same as zero; 1 to 255 pass through unchanged.
    return error_count < 0 ? 0 : error_count;
}

/*
 * Reads the next physical line into config_input_line and counts it.
 * The line ends at its line feed; a carriage return ends its text early
 * and the rest up to the line feed is dropped.  A text longer than the line
 * buffer is refused rather than split, so that no tail of it is taken for
 * a line of its own.  Returns 0 at the end of the file.
 */
static int
readConfigLine(FILE *fp)
{
    size_t len = 0;
    bool cut = false;
    bool any = false;
    int c;
    while ((c = getc(fp)) != EOF) {
        // The first character marks the line as present before it is looked at, so an empty line
        // is counted and returned as a line. A last line without a line feed is returned too; the
        // result is 0 only when the end of the file comes before any character.
        if (!any) {
            any = true;
            ++config_lineno;
        }
        if (c == '\n')
            break;
        if (cut)
            continue;
        if (c == '\r') {
            cut = true;
            continue;
        }
        if (len >= CONFIG_LINE_LIMIT - 1) {
            // self_destruct quotes this buffer, so it has to be terminated before the refusal.
            config_input_line[len] = '\0';
            debug(3, 0) ("parseConfigFile: line %d is longer than %d characters\n", config_lineno, CONFIG_LINE_LIMIT - 1);
            self_destruct();
        }
        config_input_line[len++] = (char)c;
    }
    config_input_line[len] = '\0';
    return any;
}

// Reads a whole configuration: drop the old settings, set the defaults, hand each logical line to
// parse_line, fill in what is still missing, then check and derive values in configDoConfigure.
// The old settings are gone before the file is opened, so a failed open is fatal and cannot fall
// back on them. The result counts lines parse_line did not recognize; a bad value does not reach
// the count, because it ends the read through self_destruct.
int
parseConfigFile(const char *file_name)
{
    configFreeMemory();
    default_all();
    /* closed however the reading ends, a refusal unwound by a test included */
    struct Closer {
        void operator()(FILE *f) const { fclose(f); }
    };
    std::unique_ptr<FILE, Closer> file(fopen(file_name, "r"));
    FILE *fp = file.get();
    if (fp == nullptr)
        fatalf("Unable to open configuration file: %s: %s", file_name, xstrerror());
    const char *slash = strrchr(file_name, '/');
    // A copy in a static string, because cfg_filename is still used after file_name may be gone.
    cfg_filename_buf = slash ? slash + 1 : file_name;
    cfg_filename = cfg_filename_buf.c_str();
    memset(config_input_line, '\0', sizeof(config_input_line));
    config_lineno = 0;
    int err_count = 0;
    std::string logical;
    while (readConfigLine(fp)) {
        // Tested on the physical line, before joining. A comment or an empty line between two
        // pieces of a continued line is therefore skipped and the continuation goes on after it. A
        // '#' that follows blanks is not caught here.
        if (config_input_line[0] == '#' || config_input_line[0] == '\0')
            continue;
        logical += config_input_line;
        // The string cannot be empty here, since an empty physical line was skipped above, so
        // back() is valid. The backslash is removed and nothing is put in its place: "ab\"
        // followed by "cd" gives "abcd", so a blank between words has to be written on one of the
        // two lines.
        if (logical.back() == '\\') {
            debug(3, 5) ("parseConfigFile: tmp_line='%s'\n", configMaskSecrets(logical.c_str()));
            logical.pop_back();
            continue;
        }
        // Set before the first message about this line, so that a quoted last piece is masked by
        // its place in the whole line.
        cfg_current_line = logical;
        debug(3, 5) ("Processing: '%s'\n", configMaskSecrets(logical.c_str()));
        // parse_line gets a writable copy because strtok puts nulls into it; logical and
        // cfg_current_line stay whole.
        std::vector<char> line(logical.begin(), logical.end());
        line.push_back('\0');
        if (!parse_line(line.data())) {
            debug(3, 0) ("parseConfigFile: line %d unrecognized: '%s'\n", config_lineno, configMaskSecrets(config_input_line));
            ++err_count;
        }
        // Cleared once the line is done. Otherwise a later text that happened to equal the tail of
        // this line would be masked as part of it.
        cfg_current_line.clear();
        logical.clear();
    }
    /* A line still waiting for its continuation is dropped. */
    file.reset();
    // The order matters: configDoConfigure checks the final values, so the defaults for settings
    // that no line gave must be in place first.
    defaults_if_none();
    configDoConfigure();
    if (opt_send_signal == -1)
        cachemgrRegister("config", "Current Tenvo Configuration", dump_config, 1, 1);
    return err_count;
}

// Releases the settings of the last read. The client TLS context is built by configDoConfigure and
// not read from a line, so it is freed here by name and set to null, which makes a second call
// harmless for it.
void
configFreeMemory(void)
{
    free_all();
    if (Config.ssl_client_sslContext) {
        SSL_CTX_free(Config.ssl_client_sslContext);
        Config.ssl_client_sslContext = nullptr;
    }
}

/* Banner texts of this cache: unique host name, first port, application. */
char ThisCache[512];
// The same text as ThisCache with a blank in front; configDoConfigure writes both or empties both.
char ThisCache2[512];

/* Options of the rules just read that break HTTP, each named once. */
static void
warnRefreshOverrides(void)
{
    for (const refreshpattern *R = Config.refresh_pattern; R; R = R->next) {
        if (R->flags.override_expire) {
            debug(22, 1) ("WARNING: use of 'override-expire' in 'refresh_pattern' violates HTTP\n");
            break;
        }
    }
    for (const refreshpattern *R = Config.refresh_pattern; R; R = R->next) {
        if (R->flags.override_lastmod) {
            debug(22, 1) ("WARNING: use of 'override-lastmod' in 'refresh_pattern' violates HTTP\n");
            break;
        }
    }
}

/*
 * The checks and derived values after every read.
 */
void
configDoConfigure(void)
{
    // Config2 holds derived values only for this read. Starting from zero means that enable_purge,
    // set further down, does not survive from an earlier configuration whose access rules used the
    // purge method.
    memset(&Config2, '\0', sizeof(Config2));
    memConfigure();
    if (Config.cache_dir.n_configured == 0)
        fatal("No cache_dir's specified in config file");
    storeDirConfigure();
    // cache_mem is divided by 1024 to bring it to the unit of cache_swap_max_size. A maximum of 0
    // gives no warning, as there is no disk space to compare with.
    if (Config.cache_swap_max_size != 0 && Config.cache_swap_max_size < Config.cache_mem / 1024)
        debug(3, 0) ("WARNING cache_mem is larger than total disk cache space!\n");
    // Zero or a negative period turns announcing off, and the period is then set to a year so that
    // it is still a positive number.
    if (Config.announce_period > 0) {
        Config.onoff_announce = 1;
    } else {
        Config.announce_period = 86400 * 365; /* one year */
        Config.onoff_announce = 0;
    }
    visible_appname_string = Config.httpd_suppress_version_string ? appname : full_appname_string;
    // A rewriter without children is treated as not configured. This must come before the path
    // checks below: with the list destroyed, the program's path is no longer required to exist.
    // The location rewriter follows the same rule.
    if (Config.url_rewrite_program && Config.url_rewrite_children < 1) {
        Config.url_rewrite_children = 0;
        wordlistDestroy(&Config.url_rewrite_program);
    }
    if (Config.location_rewrite_program && Config.location_rewrite_children < 1) {
        Config.location_rewrite_children = 0;
        wordlistDestroy(&Config.location_rewrite_program);
    }
    if (Config.append_domain && *Config.append_domain != '.')
        fatal("append_domain must begin with a '.'");
    // Replaces null by an empty text, so code that prints it needs no null test.
    if (Config.err_html_text == nullptr)
        Config.err_html_text = xstrdup("");
    storeConfigure();
    /* Without any port there is no banner; opening the ports then refuses
     * to start ("Cannot open HTTP Port"). */
    if (Config.http_port || Config.https_port) {
        snprintf(ThisCache, sizeof(ThisCache), "%s:%d (%s)", uniqueHostname(), (int)getMyPort(),
                 visible_appname_string);
        snprintf(ThisCache2, sizeof(ThisCache2), " %s:%d (%s)", uniqueHostname(), (int)getMyPort(),
                 visible_appname_string);
    } else {
        ThisCache[0] = ThisCache2[0] = '\0';
    }
    // Kept beside the text so that users of append_domain need not measure it each time; 0 when
    // there is none.
    Config.append_domain_len = Config.append_domain ? strlen(Config.append_domain) : 0;
    // The accepted range is 1 to 10. Too large a number stops the start, while one below 1 is only
    // corrected with a warning.
    if (Config.maximum_single_addr_tries > 10)
        fatal("maximum_single_addr_tries cannot be larger than 10");
    if (Config.maximum_single_addr_tries < 1) {
        debug(3, 0) ("WARNING: resetting 'maximum_single_addr_tries to 1\n");
        Config.maximum_single_addr_tries = 1;
    }
    requirePathnameExists("MIME Config Table", Config.mime_table);
    requirePathnameExists("unlinkd_program", Config.unlinkd_program);
    // Only the first word of the list, the program itself, is checked. Its arguments may be
    // anything, so they are not treated as paths.
    if (Config.url_rewrite_program)
        requirePathnameExists("url_rewrite_program", Config.url_rewrite_program->key);
    if (Config.location_rewrite_program)
        requirePathnameExists("location_rewrite_program", Config.location_rewrite_program->key);
    requirePathnameExists("Icon Directory", Config.icon_directory);
    if (Config.error_directory)
        requirePathnameExists("Error Directory", Config.error_directory);
    authenticateConfigure(&Config.auth_param);
    externalAclConfigure();
    warnRefreshOverrides();
    if (!Config.via)
        debug(22, 1) ("WARNING: HTTP requires the use of Via\n");
    /*
     * The relay neighbour belongs to the read that named it: a read without
     * "wais_relay_host" must not keep forwarding to the old relay.
     */
    if (Config.wais_relay_peer) {
        // This peer is not linked into the list that parse_peer builds, so free_peer does not
        // reach it and it has to be released here. Setting the pointer to null matters when the
        // new read names no relay host.
        cbdataFree(Config.wais_relay_peer);
        Config.wais_relay_peer = nullptr;
    }
    if (Config.wais_relay_host) {
        peer *p = cbdataAlloc(peer);
        p->host = xstrdup(Config.wais_relay_host);
        p->http_port = Config.wais_relay_port;
        Config.wais_relay_peer = p;
    }
    if (aclPurgeMethodInUse(Config.http_access))
        Config2.onoff.enable_purge = 1;
    if (!Config.client_db) {
        for (const acl *a = Config.acl; a; a = a->next)
            if (a->type == ACL_MAXCONN)
                debug(22, 0) ("WARNING: 'maxconn' ACL (%s) won't work with client_db disabled\n", a->name);
    }
    // The lower bound comes first because the next check uses it. With both times at 0, the
    // negative one becomes 1 and then the positive one is raised to 1; in the other order the
    // positive time could stay at 0.
    if (Config.negative_dns_ttl <= 0) {
        debug(22, 0) ("WARNING: resetting negative_dns_ttl to 1 second\n");
        Config.negative_dns_ttl = 1;
    }
    if (Config.positive_dns_ttl < Config.negative_dns_ttl) {
        /* raising the positive time keeps the one-second floor just enforced */
        debug(22, 0) ("NOTICE: positive_dns_ttl must be larger than negative_dns_ttl. Resetting negative_dns_ttl to match\n");
        Config.positive_dns_ttl = Config.negative_dns_ttl;
    }
    // The limit is 2097088 KB, that is 2097088 * 1024 = 2147418112 bytes, which is 65536 below
    // 2^31. The value is kept in bytes and the message gives it in KB.
    if (Config.maximum_object_size > 2147418112) {
        debug(22, 0) ("NOTICE: maximum_object_size limited to %d KB due to hardware limitations\n", 2097088);
        Config.maximum_object_size = 2147418112;
    }
    // A warning only; the configured size stays in force.
    if (Config.maximum_object_size_in_memory > 8 * 1024 * 1024)
        debug(22, 0) ("WARNING: Very large maximum_object_size_in_memory settings can have negative impact on performance\n");
    /* Outgoing TLS that no neighbour context covers; no directive names a CRL file for it. */
    Config.ssl_client_sslContext = sslCreateClientContext(
        Config.sslproxy_client_certificate, Config.sslproxy_client_key, Config.sslproxy_version,
        Config.sslproxy_cipher, Config.sslproxy_options, Config.sslproxy_flags, Config.sslproxy_cafile,
        Config.sslproxy_capath, nullptr);
}

// Checks that something exists at path, whatever kind of file it is. It neither opens nor runs it,
// so permission to do so is not tested.
void
requirePathnameExists(const char *name, const char *path)
{
    tassert_or_return(path != nullptr);
    char pathbuf[CONFIG_LINE_LIMIT];
    // The prefix is used only when running as root, since changing the root directory needs that
    // privilege. path is pointed at the joined name, so the messages below show the name that was
    // really tested.
    if (Config.chroot && geteuid() == 0) {
        snprintf(pathbuf, sizeof(pathbuf), "%s/%s", Config.chroot, path);
        path = pathbuf;
    }
    struct stat sb;
    if (stat(path, &sb) >= 0)
        return;
    /* Fatal where the server would run with it; only a warning when checking or signalling. */
    if ((opt_send_signal == -1 || opt_send_signal == SIGHUP) && !opt_parse_cfg_only)
        fatalf("%s %s: %s", name, path, xstrerror());
    fprintf(stderr, "WARNING: %s %s: %s\n", name, path, xstrerror());
}

/* Numbers */

long
xatol(const char *token)
{
    // The whole word must be a decimal number: "12k" and an empty word are refused. A number out
    // of range is not refused but cut to the 32-bit limits, so 99999999999 gives 2147483647.
    // strtol's own overflow result is cut in the same way.
    char *end = nullptr;
    long ret = strtol(token, &end, 10);
    if (end == token || *end)
        self_destruct();
    if (ret > INT32_MAX)
        ret = INT32_MAX;
    else if (ret < INT32_MIN)
        ret = INT32_MIN;
    return ret;
}

int
xatoi(const char *token)
{
    // The cast loses nothing, because xatol has already cut the value to 32 bits.
    return (int)xatol(token);
}

unsigned short
xatos(const char *token)
{
    // Takes 0 to 65535. An oversized number that xatol cut to 2147483647 is still far above the
    // limit and is refused. 0 passes, so a caller that needs a real port has to test for it.
    long port = xatol(token);
    if (port < 0 || port > 0xffff)
        self_destruct();
    return (unsigned short)port;
}

double
xatof(const char *token)
{
    // Refuses a word only when no number could be read at its start; text after the number is
    // ignored, so "5x" gives 5. strtod also accepts "nan" and "inf", and it is the range tests in
    // parseTimeLine and parseBytesLine that turn those away.
    char *end = nullptr;
    double ret = strtod(token, &end);
    if (ret == 0 && end == token)
        self_destruct();
    return ret;
}

/*
 * A whole number with base detection; anything after it is ignored.  The
 * value must fit a signed 32-bit int, checked on both ends whatever the
 * width of long.
 */
static int64_t
getIntegerWord(void)
{
    char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        self_destruct();
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look bad.
    errno = 0;
    // Base 0 lets the word choose: "10" is 10, "0x10" is 16 and "010" is 8.
    long i = strtol(token, &end, 0);
    if (end == token || errno == ERANGE || i > INT32_MAX || i < INT32_MIN)
        self_destruct();
    // A second reading as a floating number catches a large value that strtol sees only in part.
    // For "1e10" strtol stops at the "e" and gives 1, but strtod gives 10000000000, which is out
    // of range, so the word is refused.
    double d = strtod(token, nullptr);
    if (d > INT32_MAX || d < INT32_MIN)
        self_destruct();
    return i;
}

int
GetInteger(void)
{
    return (int)getIntegerWord();
}

// Unlike GetInteger this goes through xatos, so the word must be decimal and complete, with no
// base detection. It can return 0; parse_peer tests for that where a port is required.
unsigned short
GetShort(void)
{
    char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        self_destruct();
    return xatos(token);
}

// The result type is 64 bits wide, but the value is still held to the signed 32-bit range by
// getIntegerWord.
int64_t
GetOffT(void)
{
    return getIntegerWord();
}

/* Words of an ACL value list, possibly read from a named file. */

static struct {
    // State kept between calls of strtokFile. fromFile says whether the next entry comes from
    // wordFile or from the directive line. buf holds the entry last returned from a file and is
    // overwritten by the next one, so a caller that keeps an entry must copy it.
    int fromFile;
    FILE *wordFile;
    char buf[256];
} tokenFile;

// Returns the next entry of a value list, or null at its end. A quoted word names a file whose
// lines are delivered first, after which the loop goes back to the words of the directive line.
// Callers should read until null: stopping inside a file leaves it open, and the next list would
// continue from it.
char *
strtokFile(void)
{
    for (;;) {
        if (!tokenFile.fromFile) {
            char *t = strtok(nullptr, w_space);
            // A word that begins with '#' ends the list, so a comment may follow the values on the
            // line.
            if (t == nullptr || *t == '#')
                return nullptr;
            if (*t != '"' && *t != '\'')
                return t;
            // The name runs to the next quote of either kind. strtok has already split the line at
            // blanks, so the name cannot contain any.
            char *fn = ++t;
            while (*t && *t != '"' && *t != '\'')
                t++;
            *t = '\0';
            tokenFile.wordFile = fopen(fn, "r");
            if (tokenFile.wordFile == nullptr) {
                debug(28, 0) ("strtokFile: %s not found\n", fn);
                // This ends the list, not just the file: words after the file name are not
                // returned in this call.
                return nullptr;
            }
            tokenFile.fromFile = 1;
        }
        // At the end of the file the state is reset before looping, so that the next pass reads
        // the directive line again. fromFile is set back only here.
        if (fgets(tokenFile.buf, sizeof(tokenFile.buf), tokenFile.wordFile) == nullptr) {
            fclose(tokenFile.wordFile);
            tokenFile.wordFile = nullptr;
            tokenFile.fromFile = 0;
            continue;
        }
        // A line of the file is one entry, inner blanks included, where the directive line gives
        // one entry per word.
        char *p = tokenFile.buf;
        while (*p && strchr(w_space, *p))
            p++;
        if (*p == '\0' || *p == '#')
            continue;
        /* The entry runs to the last word before a word that starts a comment. */
        char *q = p;
        // For "foo bar # note", end is first set after "foo", then after "bar"; the '#' stops the
        // loop and the entry is "foo bar". Since the inner scan stops only at blanks, a '#' inside
        // a word, as in "a#b", belongs to the entry.
        char *end = p;
        while (*q && *q != '#') {
            while (*q && !strchr(w_space, *q))
                q++;
            end = q;
            while (*q && strchr(w_space, *q))
                q++;
        }
        *end = '\0';
        return p;
    }
}

/* Units */

struct unit_factor {
    const char *name;
    double factor;
};

// Factors in seconds. A month counts as 30 days (30 * 86400 = 2592000), and a decade is ten of the
// years given here. No name is the beginning of another, so the order of the rows has no effect on
// the lookup.
static const unit_factor time_units[] = {
    {"second", 1},
    {"minute", 60},
    {"hour", 3600},
    {"day", 86400},
    {"week", 604800},
    {"fortnight", 1209600},
    {"month", 2592000},
    {"year", 31557790},
    {"decade", 315577900},
};

// Each step is 1024 times the one before, so "KB" is 1024 bytes and not 1000.
static const unit_factor bytes_units[] = {
    {"bytes", 1},
    {"KB", 1024},
    {"MB", 1048576},
    {"GB", 1073741824},
};

/* A word names a unit when it starts with the whole unit name, in any case. */
template <size_t N>
static double
unitFactor(const unit_factor (&table)[N], const char *unit)
{
    // Only the length of the table's name is compared, so "minutes" and "Minute" both find
    // "minute". The reverse does not hold: "byte" is shorter than "bytes" and finds nothing. The
    // result 0 means unknown, which works because no unit has that factor.
    for (const unit_factor &u : table)
        if (strncasecmp(unit, u.name, strlen(u.name)) == 0)
            return u.factor;
    return 0;
}

static double
parseTimeUnits(const char *unit)
{
    double f = unitFactor(time_units, unit);
    if (f == 0) {
        debug(3, 1) ("parseTimeUnits: unknown time unit '%s'\n", unit);
    }
    return f;
}

static double
parseBytesUnits(const char *unit)
{
    double f = unitFactor(bytes_units, unit);
    if (f == 0) {
        debug(3, 1) ("parseBytesUnits: unknown bytes unit '%s'\n", unit);
    }
    return f;
}

/* The factor of the unit word that follows a non-zero number, or of the default unit. */
static double
nextUnitFactor(double d, const char *units, double u, double (*lookup)(const char *))
{
    // u is the factor of the default unit and lookup is the table search for the kind of value
    // being read. With no unit word the default is returned, so the caller's d * m / u comes back
    // to d. An unknown unit word is refused, not ignored.
    char *token = strtok(nullptr, w_space);
    if (token == nullptr) {
        debug(3, 0) ("WARNING: No units on '%s', assuming %f %s\n", configMaskSecrets(config_input_line), d, units);
        return u;
    }
    double m = lookup(token);
    if (m == 0)
        self_destruct();
    return m;
}

/*
 * A time in the unit given.  Time settings hold signed 32-bit values, so a
 * time that does not fit ("100 years") is refused instead of wrapping.
 */
void
parseTimeLine(time_t *tptr, const char *units)
{
    // The result is counted in the given unit. "2 hours" read in minutes has u = 60, d = 2 and m =
    // 3600, so v = 2 * 3600 / 60 = 120. Fractions are dropped: "90 seconds" in minutes is 1.5 and
    // becomes 1.
    double u = parseTimeUnits(units);
    if (u == 0)
        self_destruct();
    char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        self_destruct();
    double d = xatof(token);
    // Zero means the same in each unit, so no unit word is looked for and no warning about a
    // missing one is given.
    if (d == 0) {
        *tptr = 0;
        return;
    }
    double m = nextUnitFactor(d, units, u, parseTimeUnits);
    double v = std::trunc(d * m / u);
    // Written as "not inside the range" so that a NaN, for which both comparisons are false, is
    // refused before the cast.
    if (!(v >= INT32_MIN && v <= INT32_MAX))
        self_destruct();
    *tptr = (time_t)v;
}

/* A size in the unit given; it must come out a whole signed 32-bit number. */
void
parseBytesLine(int64_t *bptr, const char *units)
{
    // Works like parseTimeLine, except that a fraction is refused. In KB, "1.5 MB" gives 1.5 *
    // 1048576 / 1024 = 1536 and is accepted, while "512 bytes" gives 0.5 and is not. The range
    // counts in the target unit, so a setting in KB can describe far more than one in bytes: "2
    // GB" is 2097152 in KB but one too many in bytes.
    double u = parseBytesUnits(units);
    if (u == 0)
        self_destruct();
    char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        self_destruct();
    // Both spellings store -1 and need no unit. "-1" is accepted so that a value written by the
    // dump functions can be read again.
    if (strcmp(token, "none") == 0 || strcmp(token, "-1") == 0) {
        *bptr = -1;
        return;
    }
    double d = xatof(token);
    if (d == 0) {
        *bptr = 0;
        return;
    }
    double m = nextUnitFactor(d, units, u, parseBytesUnits);
    double v = d * m / u;
    if (!(v >= INT32_MIN && v <= INT32_MAX) || std::trunc(v) != v)
        self_destruct();
    *bptr = (int64_t)v;
}

/* Scalar value types */

void
parse_int(int *var)
{
    *var = GetInteger();
}

void
dump_int(StoreEntry *entry, const char *name, int var)
{
    storeAppendPrintf(entry, "%s %d\n", name, var);
}

void
free_int(int *var)
{
    *var = 0;
}

// "on" and "enable" give 1 in any letter case. Each other word gives 0 and is not reported; only a
// missing word is refused.
void
parse_onoff(int *var)
{
    char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        self_destruct();
    *var = (strcasecmp(token, "on") == 0 || strcasecmp(token, "enable") == 0) ? 1 : 0;
}

void
dump_onoff(StoreEntry *entry, const char *name, int var)
{
    storeAppendPrintf(entry, "%s %s\n", name, var ? "on" : "off");
}

// Stores 1 for on, -1 for warn and 0 for any other word; dump_tristate goes by the sign. Code that
// tests such a setting for non-zero therefore treats warn like on.
void
parse_tristate(int *var)
{
    char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        self_destruct();
    if (strcasecmp(token, "on") == 0 || strcasecmp(token, "enable") == 0)
        *var = 1;
    else if (strcasecmp(token, "warn") == 0)
        *var = -1;
    else
        *var = 0;
}

void
dump_tristate(StoreEntry *entry, const char *name, int var)
{
    const char *state = var > 0 ? "on" : var < 0 ? "warn" : "off";
    storeAppendPrintf(entry, "%s %s\n", name, state);
}

// Replaces the old text, so a repeated directive keeps the last value. *var must be null or a text
// that xfree may release. The word is checked first, so a refused line leaves the old text as it
// was.
void
parse_string(char **var)
{
    char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        self_destruct();
    xfree(*var);
    *var = xstrdup(token);
}

void
dump_string(StoreEntry *entry, const char *name, const char *var)
{
    /* An empty text has no line: "name " alone would not read back. */
    if (var != nullptr && *var != '\0')
        storeAppendPrintf(entry, "%s %s\n", name, var);
}

void
free_string(char **var)
{
    xfree(*var);
    *var = nullptr;
}

int
check_null_string(const char *s)
{
    return s == nullptr;
}

// Takes the rest of the line as one text: the empty delimiter set makes strtok return all that
// remains. Blanks in front are skipped, those inside and at the end are kept, and a line with
// nothing but blanks is refused.
void
parse_eol(char **var)
{
    char *token = strtok(nullptr, "");
    while (token && *token && strchr(" \t\n\v\f\r", *token))
        token++;
    if (token == nullptr || *token == '\0')
        self_destruct();
    xfree(*var);
    *var = xstrdup(token);
}

void
parse_time_t(time_t *var)
{
    parseTimeLine(var, "second");
}

void
dump_time_t(StoreEntry *entry, const char *name, time_t var)
{
    // The cast to int is exact for a time read by parseTimeLine, which admits only the signed
    // 32-bit range.
    storeAppendPrintf(entry, "%s %d seconds\n", name, (int)var);
}

void
free_time_t(time_t *var)
{
    *var = 0;
}

void
parse_b_size_t(int64_t *var)
{
    parseBytesLine(var, "bytes");
}

void
dump_b_size_t(StoreEntry *entry, const char *name, int64_t var)
{
    // A size of "none" is stored as -1 and comes out as "-1 bytes"; parseBytesLine takes the "-1"
    // and leaves the unit word unread.
    storeAppendPrintf(entry, "%s %ld %s\n", name, (long)var, "bytes");
}

void
parse_kb_size_t(int64_t *var)
{
    parseBytesLine(var, "KB");
}

void
dump_kb_size_t(StoreEntry *entry, const char *name, int64_t var)
{
    storeAppendPrintf(entry, "%s %ld %s\n", name, (long)var, "KB");
}

void
free_size_t(int64_t *var)
{
    *var = 0;
}

void
parse_ushort(unsigned short *var)
{
    *var = GetShort();
}

void
dump_ushort(StoreEntry *entry, const char *name, unsigned short var)
{
    storeAppendPrintf(entry, "%s %d\n", name, var);
}

void
free_ushort(unsigned short *var)
{
    *var = 0;
}

// Adds words to the end of the list, so repeated lines add up and the order of the file is kept. A
// line without words changes nothing. strwordtok keeps its position in save, apart from strtok's,
// so the rest of the line is first taken in one piece.
void
parse_wordlist(wordlist **list)
{
    char *rest = strtok(nullptr, "");
    if (rest == nullptr)
        return;
    wordlist **tail = list;
    while (*tail)
        tail = &(*tail)->next;
    char *save = nullptr;
    for (char *token = strwordtok(rest, &save); token; token = strwordtok(nullptr, &save)) {
        wordlistAdd(tail, token);
        // Moving to the node just added saves walking the whole list again for each word.
        tail = &(*tail)->next;
    }
}

void
dump_wordlist(StoreEntry *entry, const char *name, const wordlist *list)
{
    for (; list; list = list->next)
        storeAppendPrintf(entry, "%s %s\n", name, list->key);
}

int
check_null_wordlist(const wordlist *w)
{
    return w == nullptr;
}

CBDATA_TYPE(body_size);

// A line gives a size and then an access rule; the pair becomes one entry at the end of the list,
// in file order. The list node is a member of the entry, which ties the lifetime of the link to
// that of the entry.
void
parse_body_size_t(dlink_list *bodylist)
{
    int64_t size = GetOffT();
    CBDATA_INIT_TYPE(body_size);
    body_size *bs = cbdataAlloc(body_size);
    bs->maxsize = size;
    bs->access_list = nullptr;
    aclParseAccessLine(&bs->access_list);
    dlinkAddTail(bs, &bs->node, bodylist);
}

void
dump_body_size_t(StoreEntry *entry, const char *name, const dlink_list &bodylist)
{
    for (const dlink_node *n = bodylist.head; n; n = n->next) {
        const body_size *bs = static_cast<const body_size *>(n->data);
        // An entry can have several access rules, and each gets a line of its own with the size
        // repeated. A negated ACL is written with "!" in front of its name.
        for (const acl_access *l = bs->access_list; l; l = l->next) {
            storeAppendPrintf(entry, "%s %ld %s", name, (long)bs->maxsize, l->allow ? "Allow" : "Deny");
            for (const acl_list *v = l->aclList; v; v = v->next)
                storeAppendPrintf(entry, " %s%s", v->op ? "" : "!", v->acl->name);
            storeAppendPrintf(entry, "\n");
        }
    }
}

void
free_body_size_t(dlink_list *bodylist)
{
    while (bodylist->head) {
        body_size *bs = static_cast<body_size *>(bodylist->head->data);
        bs->maxsize = 0;
        aclDestroyAccessList(&bs->access_list);
        // The node lies inside bs, so it must be unlinked before cbdataFree gives the memory back.
        // The unlinking is also what moves the head on and ends the loop.
        dlinkDelete(&bs->node, bodylist);
        cbdataFree(bs);
    }
}

int
check_null_body_size_t(const dlink_list &bodylist)
{
    return bodylist.head == nullptr;
}

// A word that names no mode is refused, unlike in parse_onoff, where an unknown word has a
// meaning.
void
parse_uri_whitespace(int *var)
{
    char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        self_destruct();
    if (strcasecmp(token, "strip") == 0)
        *var = URI_WHITESPACE_STRIP;
    else if (strcasecmp(token, "deny") == 0)
        *var = URI_WHITESPACE_DENY;
    else if (strcasecmp(token, "allow") == 0)
        *var = URI_WHITESPACE_ALLOW;
    else if (strcasecmp(token, "encode") == 0)
        *var = URI_WHITESPACE_ENCODE;
    else if (strcasecmp(token, "chop") == 0)
        *var = URI_WHITESPACE_CHOP;
    else
        self_destruct();
}

void
dump_uri_whitespace(StoreEntry *entry, const char *name, int var)
{
    const char *s;
    switch (var) {
    case URI_WHITESPACE_ALLOW:
        s = "allow";
        break;
    case URI_WHITESPACE_ENCODE:
        s = "encode";
        break;
    case URI_WHITESPACE_CHOP:
        s = "chop";
        break;
    case URI_WHITESPACE_DENY:
        s = "deny";
        break;
    default:
        s = "strip";
        break;
    }
    storeAppendPrintf(entry, "%s %s\n", name, s);
}

// A new line replaces the earlier policy as a whole. The block must start zeroed: parse_string
// frees the old type before storing, and parse_wordlist appends to whatever args points at.
void
parse_removalpolicy(RemovalPolicySettings **settings)
{
    if (*settings)
        free_removalpolicy(settings);
    *settings = static_cast<RemovalPolicySettings *>(xcalloc(1, sizeof(**settings)));
    parse_string(&(*settings)->type);
    parse_wordlist(&(*settings)->args);
}

void
dump_removalpolicy(StoreEntry *entry, const char *name, const RemovalPolicySettings *settings)
{
    if (settings == nullptr)
        return;
    storeAppendPrintf(entry, "%s %s", name, settings->type);
    for (const wordlist *args = settings->args; args; args = args->next)
        storeAppendPrintf(entry, " %s", args->key);
    storeAppendPrintf(entry, "\n");
}

void
free_removalpolicy(RemovalPolicySettings **settings)
{
    if (*settings == nullptr)
        return;
    // The type and the arguments belong to the settings block, so they go before it. Null settings
    // are accepted, which lets the function be called twice.
    free_string(&(*settings)->type);
    wordlistDestroy(&(*settings)->args);
    xfree(*settings);
    *settings = nullptr;
}

int
check_null_acl_access(const acl_access *a)
{
    return a == nullptr;
}

/* Error-map lines */

/* The status a code word stands for: a decimal status, else minus an error
 * page id; 0 for neither (a number too large for a status is neither). */
static int
errormapCode(const char *word)
{
    // Only a word made of digits is taken as a number, so a page name that merely starts with a
    // digit goes to errorPageId. "404" gives 404, a page with id 12 gives -12, and 99999999999
    // gives 0. The sign is what tells the two kinds apart later.
    if (*word != '\0' && strspn(word, "0123456789") == strlen(word)) {
        errno = 0;
        long v = strtol(word, nullptr, 10);
        return (errno == 0 && v <= INT32_MAX) ? (int)v : 0;
    }
    return -errorPageId(word);
}

void
parse_errormap(errormap_t **head)
{
    char *url = strtok(nullptr, w_space);
    if (url == nullptr)
        self_destruct();
    errormap_t *map = (errormap_t *)xcalloc(1, sizeof(errormap_t));
    map->url = xstrdup(url);
    errormap_entry_t **tail = &map->list;
    while (char *word = strtok(nullptr, w_space)) {
        errormap_entry_t *entry = (errormap_entry_t *)xcalloc(1, sizeof(errormap_entry_t));
        // The word is kept as written beside its code, because dump_errormap prints the word. An
        // entry with an unknown code stays in the list with status 0 after the warning, so it
        // still shows in the dump.
        entry->value = xstrdup(word);
        entry->status = errormapCode(word);
        if (entry->status == 0)
            debug(15, 0) ("WARNING: Unknown errormap code: %s\n", word);
        *tail = entry;
        tail = &entry->next;
    }
    listAppendTail(head, map);
}

void
dump_errormap(StoreEntry *entry, const char *name, const errormap_t *map)
{
    for (; map; map = map->next) {
        storeAppendPrintf(entry, "%s %s", name, map->url);
        for (const errormap_entry_t *code = map->list; code; code = code->next)
            storeAppendPrintf(entry, " %s", code->value);
        storeAppendPrintf(entry, "\n");
    }
}

void
free_errormap(errormap_t **head)
{
    while (errormap_t *map = *head) {
        *head = map->next;
        // The inner list is emptied before its map is freed, and each link is moved on before the
        // node it came from is released.
        while (errormap_entry_t *code = map->list) {
            map->list = code->next;
            xfree(code->value);
            xfree(code);
        }
        xfree(map->url);
        xfree(map);
    }
}

/* Helper program lines: the path and its arguments, given once. */

void
parse_programline(wordlist **line)
{
    // A second line for the same program is refused, since parse_wordlist would add its words to
    // the first command as further arguments.
    if (*line)
        self_destruct();
    parse_wordlist(line);
}

void
dump_programline(StoreEntry *entry, const char *name, const wordlist *line)
{
    dump_wordlist(entry, name, line);
}

void
free_programline(wordlist **line)
{
    wordlistDestroy(line);
}

/* Custom log formats and the access logs */

void
parse_logformat(logformat **head)
{
    char *name = strtok(nullptr, w_space);
    if (name == nullptr)
        self_destruct();
    /* the rest of the line: blanks inside and ahead of the definition count */
    char *def = strtok(nullptr, "\r\n");
    if (def == nullptr)
        self_destruct();
    debug(3, 1) ("Logformat for '%s' is '%s'\n", name, def);
    logformat *nlf = static_cast<logformat *>(xcalloc(1, sizeof(logformat)));
    nlf->name = xstrdup(name);
    if (!accessLogParseLogFormat(&nlf->format, def)) {
        // A definition can fail after part of it has been built. nlf is not linked yet, so no one
        // else would release it once self_destruct leaves the function.
        accessLogFreeLogFormat(&nlf->format);
        xfree(nlf->name);
        xfree(nlf);
        self_destruct();
    }
    // New definitions go to the front. parse_access_log searches from the front, so if a name is
    // defined twice, log lines read after the second definition use the second one.
    nlf->next = *head;
    *head = nlf;
}

void
dump_logformat(StoreEntry *entry, const char *name, logformat *definitions)
{
    accessLogDumpLogFormat(entry, name, definitions);
}

void
free_logformat(logformat **head)
{
    while (logformat *lf = *head) {
        *head = lf->next;
        accessLogFreeLogFormat(&lf->format);
        xfree(lf->name);
        xfree(lf);
    }
}

// Reads a file name, an optional format name and ACL names. "none" has neither file nor format,
// and its filename stays null. Without a format name "auto" is used, so a line that lists ACLs has
// to name a format before them.
void
parse_access_log(access_log **logs)
{
    char *filename = strtok(nullptr, w_space);
    if (filename == nullptr)
        self_destruct();
    access_log *cl = static_cast<access_log *>(xcalloc(1, sizeof(access_log)));
    if (strcmp(filename, "none") == 0) {
        cl->type = CLF_NONE;
    } else {
        const char *logdef_name = strtok(nullptr, w_space);
        if (logdef_name == nullptr)
            logdef_name = "auto";
        debug(3, 9) ("Log definition name '%s' file '%s'\n", logdef_name, filename);
        // The formats defined by logformat lines are tried before the built-in names, so a
        // definition called "common" takes the place of the built-in one. A custom format must be
        // defined above the access log line that uses it.
        for (logformat *lf = Config.logformat; lf; lf = lf->next) {
            debug(3, 9) ("Comparing against '%s'\n", lf->name);
            if (strcmp(lf->name, logdef_name) == 0) {
                cl->type = CLF_CUSTOM;
                // Borrowed from Config.logformat, not owned by the log entry; free_access_log only
                // clears this pointer and leaves the format to free_logformat.
                cl->logFormat = lf;
                break;
            }
        }
        // Still unknown means that no custom format matched. This relies on the zeroed type from
        // xcalloc being CLF_UNKNOWN.
        if (cl->type == CLF_UNKNOWN) {
            if (strcmp(logdef_name, "auto") == 0)
                cl->type = CLF_AUTO;
            else if (strcmp(logdef_name, "tenvo") == 0)
                cl->type = CLF_NATIVE;
            else if (strcmp(logdef_name, "common") == 0)
                cl->type = CLF_COMMON;
        }
        if (cl->type == CLF_UNKNOWN) {
            debug(3, 0) ("Log format '%s' is not defined\n", logdef_name);
            xfree(cl);
            self_destruct();
        }
        // Copied after the format is settled, so the refusal above has only cl itself to free.
        cl->filename = xstrdup(filename);
    }
    /* Linked first, so that a refused ACL name leaves nothing unowned. */
    listAppendTail(logs, cl);
    aclParseAclList(&cl->aclList);
}

void
dump_access_log(StoreEntry *entry, const char *name, const access_log *logs)
{
    for (const access_log *log = logs; log; log = log->next) {
        storeAppendPrintf(entry, "%s ", name);
        switch (log->type) {
        case CLF_AUTO:
            // The format name may be left out only when no ACL follows. With ACLs, the first of
            // them would be read back as the format name.
            if (log->aclList)
                storeAppendPrintf(entry, "%s auto", log->filename);
            else
                storeAppendPrintf(entry, "%s", log->filename);
            break;
        case CLF_CUSTOM:
            storeAppendPrintf(entry, "%s %s", log->filename, log->logFormat ? log->logFormat->name : "");
            break;
        case CLF_NATIVE:
            storeAppendPrintf(entry, "%s tenvo", log->filename);
            break;
        case CLF_COMMON:
            storeAppendPrintf(entry, "%s common", log->filename);
            break;
        case CLF_NONE:
            storeAppendPrintf(entry, "none");
            break;
        case CLF_UNKNOWN:
            break;
        }
        dump_acl_list(entry, log->aclList);
        storeAppendPrintf(entry, "\n");
    }
}

/* The open log files are the access log module's: it closes them before the
 * settings are released. */
void
free_access_log(access_log **logs)
{
    while (access_log *log = *logs) {
        *logs = log->next;
        log->logFormat = nullptr;
        log->type = CLF_UNKNOWN;
        aclDestroyAclList(&log->aclList);
        xfree(log->filename);
        xfree(log);
    }
}

/* Freshness rules */

void
parse_refreshpattern(refreshpattern **head)
{
    int flags = REG_EXTENDED | REG_NOSUB;
    char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        self_destruct();
    if (strcmp(token, "-i") == 0) {
        flags |= REG_ICASE;
        token = strtok(nullptr, w_space);
    } else if (strcmp(token, "+i") == 0) {
        token = strtok(nullptr, w_space);
    }
    if (token == nullptr)
        self_destruct();
    // Points into the line and not to a copy. The later strtok calls only write nulls further
    // along, so it stays valid until it is copied at the end.
    const char *pattern = token;
    /* minutes to seconds in 64 bits: no line can overflow them */
    time_t min = (time_t)GetInteger() * 60;
    // A percentage such as "20%" reads as 20, because GetInteger ignores what follows the number,
    // and is stored as 0.2.
    double pct = GetInteger() / 100.0;
    time_t max = (time_t)GetInteger() * 60;
    refreshpattern *t = static_cast<refreshpattern *>(xcalloc(1, sizeof(*t)));
    t->flags.icase = (flags & REG_ICASE) != 0;
    while ((token = strtok(nullptr, w_space)) != nullptr) {
        if (strcmp(token, "override-expire") == 0) {
            t->flags.override_expire = 1;
        } else if (strcmp(token, "override-lastmod") == 0) {
            t->flags.override_lastmod = 1;
        } else if (strcmp(token, "ignore-no-cache") == 0) {
            t->flags.ignore_no_cache = 1;
        } else if (strcmp(token, "ignore-private") == 0) {
            t->flags.ignore_private = 1;
        } else if (strcmp(token, "ignore-auth") == 0) {
            t->flags.ignore_auth = 1;
        } else if (strcmp(token, "reload-into-ims") == 0) {
            t->flags.reload_into_ims = 1;
            refresh_nocache_hack = 1;
        } else if (strcmp(token, "ignore-reload") == 0) {
            t->flags.ignore_reload = 1;
            refresh_nocache_hack = 1;
        } else {
            // An unknown option is reported and skipped; the rule itself is still added.
            debug(22, 0) ("redreshAddToList: Unknown option '%s': %s\n", pattern, token);
        }
    }
    /* compiled in place: a compiled expression is not moved */
    int errcode = regcomp(&t->compiled_pattern, pattern, flags);
    if (errcode != 0) {
        char errbuf[256];
        regerror(errcode, &t->compiled_pattern, errbuf, sizeof(errbuf));
        debug(22, 0) ("%s line %d: %s\n", cfg_filename, config_lineno, config_input_line);
        debug(22, 0) ("refreshAddToList: Invalid regular expression '%s': %s\n", pattern, errbuf);
        // A pattern that does not compile costs only this rule: it was not linked, and the read
        // goes on with the next line. The error text is fetched before the free because regerror
        // looks at the expression.
        xfree(t);
        return;
    }
    t->pattern = xstrdup(pattern);
    t->min = min;
    // Negative values of pct and max are raised to 0; min is stored as read.
    t->pct = pct < 0.0 ? 0.0 : pct;
    t->max = max < 0 ? 0 : max;
    listAppendTail(head, t);
}

void
dump_refreshpattern(StoreEntry *entry, const char *name, const refreshpattern *head)
{
    // Adding 0.5 before the cast restores the percentage that was read. 29 is stored as 0.29, and
    // 0.29 * 100.0 comes out just below 29 in a double, so a plain cast would print 28. The '%'
    // after it is ignored when the line is read again.
    for (; head; head = head->next) {
        /* the line's whole numbers come back: min and max are minutes times 60 */
        storeAppendPrintf(entry, "%s%s %s %d %d%% %d", name, head->flags.icase ? " -i" : null_string, head->pattern,
                          (int)(head->min / 60), (int)(head->pct * 100.0 + 0.5), (int)(head->max / 60));
        if (head->flags.override_expire)
            storeAppendPrintf(entry, " override-expire");
        if (head->flags.override_lastmod)
            storeAppendPrintf(entry, " override-lastmod");
        if (head->flags.reload_into_ims)
            storeAppendPrintf(entry, " reload-into-ims");
        if (head->flags.ignore_reload)
            storeAppendPrintf(entry, " ignore-reload");
        if (head->flags.ignore_no_cache)
            storeAppendPrintf(entry, " ignore-no-cache");
        if (head->flags.ignore_private)
            storeAppendPrintf(entry, " ignore-private");
        if (head->flags.ignore_auth)
            storeAppendPrintf(entry, " ignore-auth");
        storeAppendPrintf(entry, "\n");
    }
}

void
free_refreshpattern(refreshpattern **head)
{
    while (refreshpattern *t = *head) {
        *head = t->next;
        xfree(t->pattern);
        // Valid for each rule in the list, because parse_refreshpattern links a rule only after
        // its pattern has compiled.
        regfree(&t->compiled_pattern);
        xfree(t);
    }
    /* The flag says that one of these rules softens client reloads; it goes
     * with them, so a read without such a rule does not inherit it. */
    refresh_nocache_hack = 0;
}

/* Listening ports and address lists */

/*
 * The address of a host word: a strict dotted quad as it is, any other name
 * through the system's blocking lookup, done now so that a name that does
 * not resolve stops the read.  An empty host (":3128") names nothing and is
 * refused rather than handed to the resolver.  Returns 1 when the host was
 * a name that had to be looked up.
 */
static int
parseHostAddress(const char *host, struct in_addr *addr)
{
    if (*host == '\0')
        self_destruct();
    if (safe_inet_addr(host, addr))
        return 0;
    const struct hostent *hp = gethostbyname(host);
    // Only the first IPv4 address is used. A host that resolves to nothing, or to another address
    // family, is refused.
    if (hp == nullptr || hp->h_addrtype != AF_INET || hp->h_addr_list[0] == nullptr)
        self_destruct();
    *addr = inaddrFromHostent(hp);
    return 1;
}

// Reads any number of addresses from one line and appends them. "host:port" gives both parts, and
// a word of digits alone is a port on any_addr. The line is cut at the colon, so host and port can
// be used as texts in place.
void
parse_sockaddr_in_list(sockaddr_in_list **head)
{
    char *token;
    while ((token = strtok(nullptr, w_space)) != nullptr) {
        const char *host = nullptr;
        unsigned short port = 0;
        char *t = strchr(token, ':');
        if (t != nullptr) {
            *t = '\0';
            host = token;
            port = xatos(t + 1);
        } else if (strspn(token, "0123456789") == strlen(token)) {
            /* A bare port is range-checked as the host:port form is, not cut to 16 bits. */
            port = xatos(token);
        } else {
            host = token;
        }
        // Refuses an explicit 0 and also a word without a port: a bare host leaves port at its
        // starting value of 0.
        if (port == 0)
            self_destruct();
        struct in_addr addr = any_addr;
        if (host != nullptr)
            parseHostAddress(host, &addr);
        sockaddr_in_list *s = static_cast<sockaddr_in_list *>(xcalloc(1, sizeof(*s)));
        s->s.sin_family = AF_INET;
        s->s.sin_port = htons(port);
        s->s.sin_addr = addr;
        listAppendTail(head, s);
    }
}

void
dump_sockaddr_in_list(StoreEntry *entry, const char *name, const sockaddr_in_list *s)
{
    for (; s; s = s->next)
        storeAppendPrintf(entry, "%s %s:%d\n", name, inet_ntoa(s->s.sin_addr), (int)ntohs(s->s.sin_port));
}

void
free_sockaddr_in_list(sockaddr_in_list **head)
{
    while (sockaddr_in_list *s = *head) {
        *head = s->next;
        xfree(s);
    }
}

CBDATA_TYPE(http_port_list);

// Reads "port" or "host:port" into s and cuts token at the colon. A word without a colon is always
// taken as the port, so a host alone fails in xatos. Port 0 is refused.
void
parse_http_port_specification(http_port_list *s, char *token)
{
    if (token == nullptr)
        self_destruct();
    const char *host = nullptr;
    const char *port_text = token;
    char *t = strchr(token, ':');
    if (t != nullptr) {
        *t = '\0';
        host = token;
        port_text = t + 1;
    }
    unsigned short port = xatos(port_text);
    if (port == 0)
        self_destruct();
    s->s.sin_family = AF_INET;
    s->s.sin_port = htons(port);
    s->s.sin_addr = any_addr;
    // A host given by name also becomes the default site, while a dotted quad does not. A later
    // "defaultsite=" option replaces it.
    if (host != nullptr && parseHostAddress(host, &s->s.sin_addr)) {
        xfree(s->defaultsite);
        s->defaultsite = xstrdup(host);
    }
}

/* Replaces an owned text with a copy of value. */
static void
setText(char **field, const char *value)
{
    // The old text is freed before the copy is made, so value must not point into the field being
    // replaced.
    xfree(*field);
    *field = xstrdup(value);
}

/* value is the text after prefix when token begins with it, else nullptr. */
static const char *
optionValue(const char *token, const char *prefix)
{
    size_t n = strlen(prefix);
    // Points into token and copies nothing. An option with nothing after the "=" gives an empty
    // text, which is not the same as the null for another word.
    return strncmp(token, prefix, n) == 0 ? token + n : nullptr;
}

// Applies one option word to a port; a word it does not know is refused. The address must have
// been parsed before, because "vport" without a number takes the port from s: on port 3128 it
// stores 3128. parse_https_port_list sends the words here that are not TLS options.
void
parse_http_port_option(http_port_list *s, char *token)
{
    const char *v;
    if ((v = optionValue(token, "defaultsite=")) != nullptr) {
        setText(&s->defaultsite, v);
        // Setting a default site, vhost or vport turns accelerator mode on by itself; there is no
        // separate word for it here.
        s->accel = 1;
    } else if ((v = optionValue(token, "name=")) != nullptr) {
        setText(&s->name, v);
    } else if (strcmp(token, "transparent") == 0) {
        s->transparent = 1;
    } else if (strcmp(token, "vhost") == 0) {
        s->vhost = 1;
        s->accel = 1;
    } else if (strcmp(token, "vport") == 0) {
        s->vport = ntohs(s->s.sin_port);
        s->accel = 1;
    } else if ((v = optionValue(token, "vport=")) != nullptr) {
        s->vport = xatos(v);
        s->accel = 1;
    } else if (strcmp(token, "no-connection-auth") == 0) {
        s->no_connection_auth = 1;
    } else if ((v = optionValue(token, "urlgroup=")) != nullptr) {
        setText(&s->urlgroup, v);
    } else if ((v = optionValue(token, "protocol=")) != nullptr) {
        setText(&s->protocol, v);
    } else {
        self_destruct();
    }
    /* Checked after every option, so the order of the words does not matter. */
    if (s->accel && s->transparent) {
        debug(28, 0) ("Can't be both a transparent proxy and web server accelerator on the same port\n");
        self_destruct();
    }
}

void
free_generic_http_port_data(void *data)
{
    // Frees the texts a port owns, but not the block. It serves as the free callback of
    // http_port_list and is called for the http part of a TLS port, so a new text field of the
    // port belongs in this list.
    http_port_list *s = static_cast<http_port_list *>(data);
    for (char **text : {&s->protocol, &s->name, &s->defaultsite, &s->urlgroup}) {
        xfree(*text);
        *text = nullptr;
    }
}

void
parse_http_port_list(http_port_list **head)
{
    // Names the callback that frees the texts. free_http_port_list calls only cbdataFree, so
    // without the callback the texts of each port would be left behind.
    CBDATA_INIT_TYPE_FREECB(http_port_list, free_generic_http_port_data);
    char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        self_destruct();
    http_port_list *s = cbdataAlloc(http_port_list);
    // Set before the options are read, so that "protocol=" can replace it.
    s->protocol = xstrdup("http");
    parse_http_port_specification(s, token);
    while ((token = strtok(nullptr, w_space)) != nullptr)
        parse_http_port_option(s, token);
    listAppendTail(head, s);
}

void
dump_generic_http_port(StoreEntry *entry, const char *name, const http_port_list *s)
{
    // Writes no line feed. dump_http_port_list ends the line at once, while dump_https_port_list
    // first adds its TLS options.
    storeAppendPrintf(entry, "%s %s:%d", name, inet_ntoa(s->s.sin_addr), (int)ntohs(s->s.sin_port));
    if (s->defaultsite)
        storeAppendPrintf(entry, " defaultsite=%s", s->defaultsite);
    if (s->transparent)
        storeAppendPrintf(entry, " transparent");
    if (s->vhost)
        storeAppendPrintf(entry, " vhost");
    if (s->vport)
        storeAppendPrintf(entry, " vport");
    if (s->no_connection_auth)
        storeAppendPrintf(entry, " no-connection-auth");
}

void
dump_http_port_list(StoreEntry *entry, const char *name, const http_port_list *s)
{
    for (; s; s = s->next) {
        dump_generic_http_port(entry, name, s);
        storeAppendPrintf(entry, "\n");
    }
}

void
free_http_port_list(http_port_list **head)
{
    while (http_port_list *s = *head) {
        *head = s->next;
        cbdataFree(s);
    }
}

CBDATA_GLOBAL_TYPE(https_port_list);

static void
free_generic_https_port_data(void *data)
{
    https_port_list *s = static_cast<https_port_list *>(data);
    free_generic_http_port_data(&s->http);
    for (char **text : {&s->cert, &s->key, &s->cipher, &s->options, &s->clientca, &s->cafile, &s->capath,
                        &s->crlfile, &s->dhfile, &s->sslflags, &s->sslcontext}) {
        xfree(*text);
        *text = nullptr;
    }
    if (s->sslContext) {
        SSL_CTX_free(s->sslContext);
        s->sslContext = nullptr;
    }
}

// Builds a TLS port around an embedded http_port_list and links that embedded part, so both kinds
// of port share one list type and one parser for address and common options.
void
parse_https_port_list(http_port_list **head)
{
    CBDATA_INIT_TYPE_FREECB(https_port_list, free_generic_https_port_data);
    char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        self_destruct();
    https_port_list *s = cbdataAlloc(https_port_list);
    s->http.protocol = xstrdup("https");
    parse_http_port_specification(&s->http, token);
    // Maps each option that is a plain text to its field, so a new one needs only a row here and
    // an entry in the free callback. Every prefix ends in "=", so none can match the start of
    // another and the order of rows is free.
    const struct {
        const char *prefix;
        char *https_port_list::*field;
    } texts[] = {
        {"cert=", &https_port_list::cert},         {"key=", &https_port_list::key},
        {"options=", &https_port_list::options},   {"cipher=", &https_port_list::cipher},
        {"clientca=", &https_port_list::clientca}, {"cafile=", &https_port_list::cafile},
        {"capath=", &https_port_list::capath},     {"crlfile=", &https_port_list::crlfile},
        {"dhparams=", &https_port_list::dhfile},   {"sslflags=", &https_port_list::sslflags},
        {"sslcontext=", &https_port_list::sslcontext},
    };
    while ((token = strtok(nullptr, w_space)) != nullptr) {
        const char *v;
        if ((v = optionValue(token, "version=")) != nullptr) {
            s->version = xatoi(v);
            // A number outside 1 to 4 is refused here, before it can reach the building of the TLS
            // context.
            if (s->version < 1 || s->version > 4)
                self_destruct();
            continue;
        }
        bool matched = false;
        for (const auto &t : texts) {
            if ((v = optionValue(token, t.prefix)) != nullptr) {
                setText(&(s->*t.field), v);
                matched = true;
                break;
            }
        }
        if (!matched)
            parse_http_port_option(&s->http, token);
    }
    // Built after the last word, because the options may come in any order and the context needs
    // all of them.
    s->sslContext = sslCreateServerContext(s->cert, s->key, s->version, s->cipher, s->options, s->sslflags,
                                           s->clientca, s->cafile, s->capath, s->crlfile, s->dhfile,
                                           s->sslcontext);
    // Only the http part goes into the list. The dump and free functions cast the list pointer
    // back to https_port_list, so http has to remain the first member of that type.
    listAppendTail(head, &s->http);
}

void
dump_https_port_list(StoreEntry *entry, const char *name, const http_port_list *p)
{
    for (; p; p = p->next) {
        // Valid only for a list filled by parse_https_port_list; on a plain port the cast would
        // read past the end of its block.
        const https_port_list *s = reinterpret_cast<const https_port_list *>(p);
        dump_generic_http_port(entry, name, p);
        if (s->cert)
            storeAppendPrintf(entry, " cert=%s", s->cert);
        if (s->key)
            storeAppendPrintf(entry, " key=%s", s->key);
        if (s->version)
            storeAppendPrintf(entry, " version=%d", s->version);
        if (s->options)
            storeAppendPrintf(entry, " options=%s", s->options);
        if (s->cipher)
            storeAppendPrintf(entry, " cipher=%s", s->cipher);
        if (s->cafile)
            storeAppendPrintf(entry, " cafile=%s", s->cafile);
        if (s->capath)
            storeAppendPrintf(entry, " capath=%s", s->capath);
        if (s->crlfile)
            storeAppendPrintf(entry, " crlfile=%s", s->crlfile);
        if (s->dhfile)
            storeAppendPrintf(entry, " dhparams=%s", s->dhfile);
        if (s->sslflags)
            storeAppendPrintf(entry, " sslflags=%s", s->sslflags);
        storeAppendPrintf(entry, "\n");
    }
}

void
free_https_port_list(http_port_list **head)
{
    while (http_port_list *p = *head) {
        *head = p->next;
        https_port_list *s = reinterpret_cast<https_port_list *>(p);
        cbdataFree(s);
    }
}

/* Single addresses and the rules that choose an outgoing address or TOS */

void
parse_address(struct in_addr *addr)
{
    char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        self_destruct();
    // Whether the host was a name or a dotted quad does not matter here, so the result of
    // parseHostAddress is dropped.
    parseHostAddress(token, addr);
}

void
dump_address(StoreEntry *entry, const char *name, struct in_addr addr)
{
    storeAppendPrintf(entry, "%s %s\n", name, inet_ntoa(addr));
}

void
free_address(struct in_addr *addr)
{
    addr->s_addr = 0;
}

CBDATA_TYPE(acl_address);
CBDATA_TYPE(acl_tos);

static void
freed_acl_address(void *data)
{
    acl_address *a = static_cast<acl_address *>(data);
    // The callback releases what one entry owns and does not follow next; walking the list is the
    // work of free_acl_address. freed_acl_tos is built the same way.
    aclDestroyAclList(&a->aclList);
}

static void
freed_acl_tos(void *data)
{
    acl_tos *t = static_cast<acl_tos *>(data);
    aclDestroyAclList(&t->aclList);
}

void
parse_acl_address(acl_address **head)
{
    CBDATA_INIT_TYPE_FREECB(acl_address, freed_acl_address);
    // Read into a local first: an address that is refused stops the line before anything has been
    // allocated.
    struct in_addr addr;
    parse_address(&addr);
    acl_address *a = cbdataAlloc(acl_address);
    a->addr = addr;
    while (*head)
        head = &(*head)->next;
    /* Linked first, so that a refused ACL name leaves nothing unowned. */
    *head = a;
    aclParseAclList(&a->aclList);
}

void
dump_acl_address(StoreEntry *entry, const char *name, const acl_address *head)
{
    for (const acl_address *a = head; a; a = a->next) {
        if (a->addr.s_addr != 0)
            storeAppendPrintf(entry, "%s %s", name, inet_ntoa(a->addr));
        else
            storeAppendPrintf(entry, "%s autoselect", name);
        dump_acl_list(entry, a->aclList);
        storeAppendPrintf(entry, "\n");
    }
}

void
free_acl_address(acl_address **head)
{
    while (acl_address *a = *head) {
        *head = a->next;
        cbdataFree(a);
    }
}

/*
 * A TOS value: "0x" and hexadecimal digits only, at most 0xff.  A signed
 * conversion would let "0x-1" through as a negative number under the limit.
 */
static int
parseTosValue(const char *token)
{
    // Returns the value, or -1 for a word that is refused; 0 cannot signal failure because it is a
    // valid value. "0x10" gives 16, "0x" has no digits, "10" lacks the prefix, and "0x100" is 256
    // and too large, so the last three give -1.
    if (strncmp(token, "0x", 2) != 0)
        return -1;
    const char *digits = token + 2;
    size_t n = strlen(digits);
    if (n == 0 || strspn(digits, "0123456789abcdefABCDEF") != n)
        return -1;
    errno = 0;
    unsigned long v = strtoul(digits, nullptr, 16);
    if (errno != 0 || v > 0xff)
        return -1;
    return static_cast<int>(v);
}

void
parse_acl_tos(acl_tos **head)
{
    char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        self_destruct();
    int tos = parseTosValue(token);
    if (tos < 0)
        self_destruct();
    CBDATA_INIT_TYPE_FREECB(acl_tos, freed_acl_tos);
    acl_tos *t = cbdataAlloc(acl_tos);
    t->tos = tos;
    // Linked before the ACL names are read, so that the list already owns the entry if one of them
    // is refused.
    listAppendTail(head, t);
    aclParseAclList(&t->aclList);
}

void
dump_acl_tos(StoreEntry *entry, const char *name, const acl_tos *head)
{
    for (const acl_tos *t = head; t; t = t->next) {
        if (t->tos > 0)
            storeAppendPrintf(entry, "%s 0x%02X", name, t->tos);
        else
            storeAppendPrintf(entry, "%s none", name);
        dump_acl_list(entry, t->aclList);
        storeAppendPrintf(entry, "\n");
    }
}

void
free_acl_tos(acl_tos **head)
{
    while (acl_tos *t = *head) {
        *head = t->next;
        cbdataFree(t);
    }
}

/* deny_info: error pages by ACL name */

void
parse_denyinfo(acl_deny_info_list **head)
{
    aclParseDenyInfoLine(head);
}

void
dump_denyinfo(StoreEntry *entry, const char *name, const acl_deny_info_list *head)
{
    for (const acl_deny_info_list *a = head; a; a = a->next) {
        storeAppendPrintf(entry, "%s %s", name, a->err_page_name);
        for (const acl_name_list *l = a->acl_list; l; l = l->next)
            storeAppendPrintf(entry, " %s", l->name);
        storeAppendPrintf(entry, "\n");
    }
}

void
free_denyinfo(acl_deny_info_list **head)
{
    aclDestroyDenyInfoList(head);
}

/* Cache manager passwords */

void
parse_cachemgrpasswd(cachemgr_passwd_t **head)
{
    char *passwd = nullptr;
    wordlist *actions = nullptr;
    parse_string(&passwd);
    parse_wordlist(&actions);
    cachemgr_passwd_t *p = static_cast<cachemgr_passwd_t *>(xcalloc(1, sizeof(*p)));
    // The entry takes over both the text and the word list, so neither is freed here;
    // free_cachemgrpasswd releases them.
    p->passwd = passwd;
    p->actions = actions;
    // This loop does two things: it warns about each action that an earlier line already covers,
    // and it moves head to the empty link at the end of the list. The new entry is stored there,
    // so lines stay in file order and an overlapping line is still added.
    for (; *head; head = &(*head)->next)
        for (const wordlist *w = p->actions; w; w = w->next)
            for (const wordlist *u = (*head)->actions; u; u = u->next)
                if (strcmp(w->key, u->key) == 0)
                    debug(3, 0) ("WARNING: action '%s' (line %d) already has a password\n", w->key, config_lineno);
    *head = p;
}

void
dump_cachemgrpasswd(StoreEntry *entry, const char *name, const cachemgr_passwd_t *list)
{
    for (; list; list = list->next) {
        // "none" and "disable" are keywords and not secrets, so they are shown as they are. Any
        // other password is masked, which means that a dumped line does not carry the real one.
        if (strcmp(list->passwd, "none") == 0 || strcmp(list->passwd, "disable") == 0)
            storeAppendPrintf(entry, "%s %s", name, list->passwd);
        else
            storeAppendPrintf(entry, "%s %s", name, secret_mask);
        for (const wordlist *w = list->actions; w; w = w->next)
            storeAppendPrintf(entry, " %s", w->key);
        storeAppendPrintf(entry, "\n");
    }
}

void
free_cachemgrpasswd(cachemgr_passwd_t **head)
{
    while (cachemgr_passwd_t *p = *head) {
        *head = p->next;
        xfree(p->passwd);
        wordlistDestroy(&p->actions);
        xfree(p);
    }
}

/* Peers: "cache_peer" lines and the lines that add to a peer */

peer_t
parseNeighborType(const char *s)
{
    // Letter case is ignored, and neighbor, neighbour and sibling mean the same. An unknown word
    // is not refused: it gives a warning and counts as sibling.
    if (!strcasecmp(s, "parent"))
        return PEER_PARENT;
    if (!strcasecmp(s, "neighbor") || !strcasecmp(s, "neighbour") || !strcasecmp(s, "sibling"))
        return PEER_SIBLING;
    if (!strcasecmp(s, "multicast"))
        return PEER_MULTICAST;
    debug(15, 0) ("WARNING: Unknown neighbor type: %s\n", s);
    return PEER_SIBLING;
}

const char *
peer_type_str(peer_t type)
{
    switch (type) {
    case PEER_PARENT:
        return "parent";
    case PEER_SIBLING:
        return "sibling";
    case PEER_MULTICAST:
        return "multicast";
    default:
        return "unknown";
    }
}

/* The value of a "word=value" option, or nullptr when token is not that
 * option; the comparison ignores letter case when asked to. */
static const char *
peerOptionValue(const char *token, const char *prefix, bool anycase)
{
    size_t n = strlen(prefix);
    int c = anycase ? strncasecmp(token, prefix, n) : strncmp(token, prefix, n);
    return c == 0 ? token + n : nullptr;
}

static void
parsePeerMonitorSize(peer *p, const char *value)
{
    // "100-200" gives min 100 and max 200; a single number sets min and leaves max at -1. The
    // comma is looked for first, then the dash, then the colon. Each part must be a whole number,
    // so "-5" is split into an empty text and "5" and is refused by xatoi.
    std::string text = value;
    size_t sep = text.find(',');
    if (sep == std::string::npos)
        sep = text.find('-');
    /* The report writes the two sizes as "min:max": read that back too. */
    if (sep == std::string::npos)
        sep = text.find(':');
    if (sep == std::string::npos) {
        p->monitor.min = xatoi(text.c_str());
        p->monitor.max = -1;
        return;
    }
    p->monitor.min = xatoi(text.substr(0, sep).c_str());
    p->monitor.max = xatoi(text.substr(sep + 1).c_str());
}

/* One option word of a "cache_peer" line; 0 when no option has that word. */
static int
parsePeerOption(peer *p, const char *token)
{
    // A row pairs a word with a small function, which allows one word to set two fields, as
    // "htcp-oldtenvo" does. The whole word is compared, so "htcp" does not catch the longer word.
    struct Flag {
        const char *word;
        void (*set)(peer *);
    };
    /* Flag words of the group that ignores letter case, in the order tried. */
    static const Flag flags[] = {
        {"proxy-only", [](peer *q) { q->options.proxy_only = 1; }},
        {"no-query", [](peer *q) { q->options.no_query = 1; }},
        {"no-digest", [](peer *q) { q->options.no_digest = 1; }},
        {"multicast-responder", [](peer *q) { q->options.mcast_responder = 1; }},
        {"closest-only", [](peer *q) { q->options.closest_only = 1; }},
        {"default", [](peer *q) { q->options.default_parent = 1; }},
        {"round-robin", [](peer *q) { q->options.roundrobin = 1; }},
        {"userhash", [](peer *q) { q->options.userhash = 1; }},
        {"sourcehash", [](peer *q) { q->options.sourcehash = 1; }},
        {"htcp", [](peer *q) { q->options.htcp = 1; }},
        {"htcp-oldtenvo", [](peer *q) { q->options.htcp = q->options.htcp_oldtenvo = 1; }},
        {"no-netdb-exchange", [](peer *q) { q->options.no_netdb_exchange = 1; }},
        {"no-delay", [](peer *q) { q->options.no_delay = 1; }},
        {"allow-miss", [](peer *q) { q->options.allow_miss = 1; }},
        {"originserver", [](peer *q) { q->options.originserver = 1; }},
    };
    for (const Flag &f : flags)
        if (!strcasecmp(token, f.word)) {
            f.set(p);
            return 1;
        }
    const char *v;
    if ((v = peerOptionValue(token, "weight=", true))) {
        p->weight = xatoi(v);
    } else if ((v = peerOptionValue(token, "ttl=", true))) {
        // Held to 0 to 128 without a message, so "ttl=200" stores 128.
        p->mcast.ttl = std::clamp(xatoi(v), 0, 128);
    } else if (!strcasecmp(token, "carp")) {
        // Needs the peer's type, which parse_peer sets before it reads the options.
        if (p->type != PEER_PARENT)
            fatalf("parse_peer: non-parent carp peer %s/%d\n", p->host, p->http_port);
        p->options.carp = 1;
    } else if ((v = peerOptionValue(token, "login=", true))) {
        setText(&p->login, v);
        // Decoded in place after the copy. A login can thus contain a blank, written as %20, which
        // would otherwise end the word.
        rfc1738_unescape(p->login);
    } else if ((v = peerOptionValue(token, "connect-timeout=", true))) {
        p->connect_timeout = xatoi(v);
    } else if ((v = peerOptionValue(token, "max-conn=", true))) {
        p->max_conn = xatoi(v);
    } else if ((v = peerOptionValue(token, "name=", true))) {
        /* An empty name would leave the peer nameless: refused. */
        if (*v == '\0')
            return 0;
        setText(&p->name, v);
    } else if ((v = peerOptionValue(token, "monitorurl=", true))) {
        if (*v == '/') {
            std::string url = std::string("http://") + p->host + ":" + std::to_string(p->http_port) + v;
            setText(&p->monitor.url, url.c_str());
        } else {
            setText(&p->monitor.url, v);
        }
    } else if ((v = peerOptionValue(token, "monitorsize=", true))) {
        parsePeerMonitorSize(p, v);
    } else if ((v = peerOptionValue(token, "monitorinterval=", true))) {
        p->monitor.interval = xatoi(v);
    } else if ((v = peerOptionValue(token, "monitortimeout=", true))) {
        p->monitor.timeout = xatoi(v);
    } else if ((v = peerOptionValue(token, "forceddomain=", true))) {
        xfree(p->domain);
        // An empty value removes an earlier forced domain instead of storing an empty text.
        p->domain = *v ? xstrdup(v) : nullptr;
    } else if (!strcmp(token, "ssl")) {
        // From this word on, the comparisons respect letter case: "SSL" is not accepted.
        p->use_ssl = 1;
    } else if ((v = peerOptionValue(token, "sslcert=", false))) {
        setText(&p->sslcert, v);
    } else if ((v = peerOptionValue(token, "sslkey=", false))) {
        setText(&p->sslkey, v);
    } else if ((v = peerOptionValue(token, "sslversion=", false))) {
        p->sslversion = xatoi(v);
    } else if ((v = peerOptionValue(token, "ssloptions=", false))) {
        setText(&p->ssloptions, v);
    } else if ((v = peerOptionValue(token, "sslcipher=", false))) {
        setText(&p->sslcipher, v);
    } else if ((v = peerOptionValue(token, "sslcafile=", false))) {
        setText(&p->sslcafile, v);
    } else if ((v = peerOptionValue(token, "sslcapath=", false))) {
        setText(&p->sslcapath, v);
    } else if ((v = peerOptionValue(token, "sslcrlfile=", false))) {
        setText(&p->sslcrlfile, v);
    } else if ((v = peerOptionValue(token, "sslflags=", false))) {
        setText(&p->sslflags, v);
    } else if ((v = peerOptionValue(token, "ssldomain=", false))) {
        setText(&p->ssldomain, v);
    } else if (!strcmp(token, "front-end-https=off")) {
        p->front_end_https = 0;
    } else if (!strcmp(token, "front-end-https") || !strcmp(token, "front-end-https=on")) {
        p->front_end_https = 1;
    } else if (!strcmp(token, "front-end-https=auto")) {
        // The setting has three states: 0 off, 1 on and -1 auto. "front-end-https" alone means on,
        // and the connection-auth words below follow the same scheme.
        p->front_end_https = -1;
    } else if (!strcmp(token, "connection-auth=off")) {
        p->connection_auth = 0;
    } else if (!strcmp(token, "connection-auth") || !strcmp(token, "connection-auth=on")) {
        p->connection_auth = 1;
    } else if (!strcmp(token, "connection-auth=auto")) {
        p->connection_auth = -1;
    } else {
        return 0;
    }
    return 1;
}

// Reads host, type, HTTP port and ICP port in that fixed order, then options in any order. The
// peer is put into the list by the last statements, after the whole line has been accepted, so the
// list holds only complete peers.
void
parse_peer(peer **head)
{
    peer *p = cbdataAlloc(peer);
    p->http_port = 3128;
    p->icp.port = 3130;
    p->weight = 1;
    p->stats.logged_state = 1;  /* alive */
    p->monitor.state = 1;
    p->monitor.interval = 300;
    p->test_fd = -1;
    /* Linked at once, so that a refused line leaves nothing unowned. */
    peer **tail = head;
    while (*tail)
        tail = &(*tail)->next;
    // Frees the peer if a refusal leaves the function by unwinding. Until the link at the end,
    // this guard is its only owner.
    struct Unfinished {
        peer *p;
        ~Unfinished()
        {
            if (p)
                cbdataFree(p);
        }
    } unfinished{p};
    char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        self_destruct();
    p->host = xstrdup(token);
    // The host serves as the name until a "name=" option replaces it. Two peers on one host
    // therefore need different names.
    p->name = xstrdup(token);
    if ((token = strtok(nullptr, w_space)) == nullptr)
        self_destruct();
    p->type = parseNeighborType(token);
    if (p->type == PEER_MULTICAST) {
        p->options.no_digest = 1;
        p->options.no_netdb_exchange = 1;
    }
    p->http_port = GetShort();
    // The HTTP port must not be 0. The ICP port is read the same way but may be 0.
    if (p->http_port == 0)
        self_destruct();
    p->icp.port = GetShort();
    // Auto is the default, and it has to be set before the options so that "connection-auth=" can
    // change it.
    p->connection_auth = -1;
    while ((token = strtok(nullptr, w_space)) != nullptr) {
        if (!parsePeerOption(p, token)) {
            debug(3, 0) ("parse_peer: token='%s'\n", configMaskSecrets(token));
            self_destruct();
        }
    }
    // Works because p is not in the list yet: peerFindByName can find only earlier peers. Linked
    // sooner, the peer could find itself and be refused. The check has to follow the options, as
    // "name=" may change the name.
    if (peerFindByName(p->name))
        fatalf("ERROR: cache_peer %s specified twice\n", p->name);
    // Zero and negative weights become 1.
    if (p->weight < 1)
        p->weight = 1;
    p->icp.version = 2;
    p->tcp_up = 10;
    p->test_fd = -1;
    // Built after the options for the same reason as in parse_https_port_list: certificate, key
    // and flags may come in any order.
    if (p->use_ssl)
        p->sslContext = sslCreateClientContext(p->sslcert, p->sslkey, p->sslversion, p->sslcipher, p->ssloptions,
                                               p->sslflags, p->sslcafile, p->sslcapath, p->sslcrlfile);
    // Ownership passes from the guard to the list here. Without clearing the guard, its destructor
    // would free a peer that the list still points at.
    unfinished.p = nullptr;
    *tail = p;
    Config.npeers++;
}

// Writes a "cache_peer" line for each peer, followed by the lines that add to it. That order is
// needed for reading back, because the parsers of those lines look the peer up by name.
void
dump_peer(StoreEntry *entry, const char *name, peer *p)
{
    for (; p; p = p->next) {
        storeAppendPrintf(entry, "%s %s %s %d %d", name, p->host, neighborTypeStr(p), (int)p->http_port,
                          (int)p->icp.port);
        dump_peer_options(entry, p);
        /* Domain lines name the peer by the name they are read with. */
        for (const peer_domain_t *d = p->peer_domain; d; d = d->next)
            storeAppendPrintf(entry, "cache_peer_domain %s %s%s\n", p->name, d->do_ping ? "" : "!", d->domain);
        if (p->access) {
            char access_name[128];
            snprintf(access_name, sizeof(access_name), "cache_peer_access %s", p->name);
            dump_acl_access(entry, access_name, p->access);
        }
        for (const peer_type_domain_t *t = p->typelist; t; t = t->next)
            storeAppendPrintf(entry, "neighbor_type_domain %s %s %s\n", p->name, peer_type_str(t->type), t->domain);
    }
}

void
free_peer(peer **head)
{
    while (peer *p = *head) {
        *head = p->next;
        aclDestroyAccessList(&p->access);
        cbdataFree(p);
    }
    // Kept in step with the list, which is now empty; parse_peer counts up from here on the next
    // read.
    Config.npeers = 0;
}

// Adds domains to a peer that an earlier line must have declared. Domains may be separated by
// commas or blanks. An unknown peer is reported once per domain and does not stop the read.
void
parse_hostdomain(void)
{
    char *host = strtok(nullptr, w_space);
    if (host == nullptr)
        self_destruct();
    char *domain;
    while ((domain = strtok(nullptr, list_sep)) != nullptr) {
        peer *p = peerFindByName(host);
        if (p == nullptr) {
            debug(15, 0) ("%s, line %d: No cache_peer '%s'\n", cfg_filename, config_lineno, host);
            continue;
        }
        peer_domain_t *l = static_cast<peer_domain_t *>(xcalloc(1, sizeof(*l)));
        l->do_ping = 1;
        // "!.edu" is stored as the domain ".edu" with do_ping 0; dump_peer puts the "!" back from
        // that flag.
        if (*domain == '!') {
            l->do_ping = 0;
            domain++;
        }
        l->domain = xstrdup(domain);
        listAppendTail(&p->peer_domain, l);
    }
}

// Gives a peer another type for the listed domains, for instance sibling for some domains of a
// parent. The peer is looked up inside the loop, so a line without domains does nothing, not even
// report an unknown peer.
void
parse_hostdomaintype(void)
{
    char *host = strtok(nullptr, w_space);
    if (host == nullptr)
        self_destruct();
    char *type = strtok(nullptr, w_space);
    if (type == nullptr)
        self_destruct();
    char *domain;
    while ((domain = strtok(nullptr, list_sep)) != nullptr) {
        peer *p = peerFindByName(host);
        if (p == nullptr) {
            debug(15, 0) ("%s, line %d: No cache_peer '%s'\n", cfg_filename, config_lineno, host);
            return;
        }
        peer_type_domain_t *l = static_cast<peer_type_domain_t *>(xcalloc(1, sizeof(*l)));
        // Goes through parseNeighborType, so an unknown type word becomes sibling with a warning,
        // once per domain.
        l->type = parseNeighborType(type);
        l->domain = xstrdup(domain);
        listAppendTail(&p->typelist, l);
    }
}

// Takes the peer's name off the line and leaves the rest to the ACL parser, which adds to this
// peer's own access list. If the peer is unknown, the rest of the line is left unread and the read
// goes on.
void
parse_peer_access(void)
{
    char *host = strtok(nullptr, w_space);
    if (host == nullptr)
        self_destruct();
    peer *p = peerFindByName(host);
    if (p == nullptr) {
        debug(15, 0) ("%s, line %d: No cache_peer '%s'\n", cfg_filename, config_lineno, host);
        return;
    }
    aclParseAccessLine(&p->access);
}
