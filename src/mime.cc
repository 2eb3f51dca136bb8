/*
 * The MIME table and its icons.  The table is read line by line; each row
 * holds a pattern matched against whole file names without regard to case,
 * and the first row that matches decides.  Rows for encoding suffixes
 * (no type, an encoding) let a lookup that wants the document's own type
 * cut the suffix off and try again.
 */
#include "mime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HttpHdrCc.h"
#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "debug.h"
#include "disk.h"
#include "globals.h"
#include "internal.h"
#include "mem.h"
#include "store.h"
#include "tools.h"
#include "util.h"

// Answers questions about a file name (type, encoding, icon, transfer mode, download and view
// options) from one linked list of rows, and puts the icons those rows name into the store.
// mimeInit builds the list through mimeParseLine and then loads the icons in a second pass. The
// lookups all go through mimeGetEntry and differ in whether they look past an encoding suffix and
// in what they return when no row matches. A field holding "-" counts as absent, and valueOrNull
// turns it into null for callers.
static MimeTableEntry *MimeTable = nullptr;
// Address of the null link at the end of the list, where the next row is hung. Appending keeps the
// rows in file order, which decides between two patterns that match the same name.
static MimeTableEntry **MimeTableTail = &MimeTable;

/* A physical line is read in pieces of this size less one. */
#define MIME_LINE_SIZE 5120
/* "icon_directory/icon" must fit with its terminator. */
#define MIME_ICON_PATH_SIZE 260

static int
isDash(const char *text)
{
    return strcmp(text, dash_str) == 0;
}

/* The row's text, or null for "-". */
static const char *
valueOrNull(const char *text)
{
    return isDash(text) ? nullptr : text;
}

// Each pass runs the patterns over the name from the first row on. With skip_encodings set,
// "paper.ps.gz" may match a row with type "-" and encoding "x-gzip"; the name becomes "paper.ps"
// and the search restarts. Every pass shortens the name by at least its last dot, so the loop
// ends.
const MimeTableEntry *
mimeGetEntry(const char *filename, int skip_encodings)
{
    if (filename == nullptr)
        return nullptr;
    std::string name(filename);
    for (;;) {
        const MimeTableEntry *m = MimeTable;
        while (m && regexec(&m->compiled_pattern, name.c_str(), 0, nullptr, 0) != 0)
            m = m->next;
        // A row with neither type nor encoding is a final answer too; only one that has an
        // encoding but no type sends the search round again.
        if (m == nullptr || !skip_encodings || !isDash(m->content_type) || isDash(m->content_encoding))
            return m;
        /* an encoding suffix: look again at the name without it */
        const size_t dot = name.rfind('.');
        // Nothing is left to cut, so no row gives the document's own type.
        if (dot == std::string::npos)
            return nullptr;
        name.resize(dot);
    }
}

// Null means either that no row matched or that the matching row has "-" as its type.
const char *
mimeGetContentType(const char *filename)
{
    const MimeTableEntry *m = mimeGetEntry(filename, 1);
    return m ? valueOrNull(m->content_type) : nullptr;
}

// Encodings are not skipped here, since the suffix row is the very one that holds the answer.
const char *
mimeGetContentEncoding(const char *filename)
{
    const MimeTableEntry *m = mimeGetEntry(filename, 0);
    return m ? valueOrNull(m->content_encoding) : nullptr;
}

const char *
mimeGetIcon(const char *filename)
{
    const MimeTableEntry *m = mimeGetEntry(filename, 1);
    return m ? valueOrNull(m->icon) : nullptr;
}

// Gives null_string, not null, when there is no icon. A short URL lives in a static string, so the
// pointer holds only until the next call that builds one.
const char *
mimeGetIconURL(const char *filename)
{
    const char *icon = mimeGetIcon(filename);
    if (icon == nullptr)
        return null_string;
    if (Config.short_icon_urls) {
        static std::string buf;
        buf = std::string(MIME_ICON_URL_DIR) + icon;
        return buf.c_str();
    }
    return internalLocalUri(MIME_ICON_URL_DIR, icon);
}

// The row for the full name decides, so an encoding suffix brings its own mode; a name without a
// row gets 'I'.
char
mimeGetTransferMode(const char *filename)
{
    const MimeTableEntry *m = mimeGetEntry(filename, 0);
    return m ? m->transfer_mode : 'I';
}

int
mimeGetDownloadOption(const char *filename)
{
    const MimeTableEntry *m = mimeGetEntry(filename, 1);
    return m ? m->download : 0;
}

int
mimeGetViewOption(const char *filename)
{
    const MimeTableEntry *m = mimeGetEntry(filename, 0);
    return m ? m->view : 0;
}

// Leaves an empty, usable table. The tail must go back to the head, as it would otherwise point
// into a released row.
void
mimeFreeMemory(void)
{
    while (MimeTableEntry *m = MimeTable) {
        MimeTable = m->next;
        xfree(m->pattern);
        regfree(&m->compiled_pattern);
        xfree(m->icon);
        xfree(m->content_type);
        xfree(m->content_encoding);
        xfree(m);
    }
    MimeTableTail = &MimeTable;
}

/* One line of the table, comments and line ends already cut off. */
static void
mimeParseLine(const char *line)
{
    char chop[MIME_LINE_SIZE];
    xstrncpy(chop, line, sizeof(chop));
    char *save = nullptr;
    // Each token is asked for only if the one before it was found, so testing mode alone proves
    // that all five required fields are there.
    char *pattern = strtok_r(chop, w_space, &save);
    char *type = pattern ? strtok_r(nullptr, w_space, &save) : nullptr;
    char *icon = type ? strtok_r(nullptr, w_space, &save) : nullptr;
    char *encoding = icon ? strtok_r(nullptr, w_space, &save) : nullptr;
    char *mode = encoding ? strtok_r(nullptr, w_space, &save) : nullptr;
    if (mode == nullptr) {
        debug(25, 1) ("mimeInit: parse error: '%s'\n", line);
        return;
    }
    int download = 0;
    int view = 0;
    while (char *option = strtok_r(nullptr, w_space, &save)) {
        if (strcmp(option, "+download") == 0)
            download = 1;
        else if (strcmp(option, "+view") == 0)
            view = 1;
        else
            debug(25, 1) ("mimeInit: unknown option: '%s' (%s)\n", option, line);
    }
    // Compiled before the row is allocated, so a bad pattern leaves nothing to release. On success
    // the row takes over the compiled form, and mimeFreeMemory frees it.
    regex_t re;
    if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB | REG_ICASE) != 0) {
        debug(25, 1) ("mimeInit: regcomp error: '%s'\n", line);
        return;
    }
    MimeTableEntry *m = (MimeTableEntry *)xcalloc(1, sizeof(MimeTableEntry));
    m->pattern = xstrdup(pattern);
    m->compiled_pattern = re;
    m->content_type = xstrdup(type);
    m->icon = xstrdup(icon);
    m->content_encoding = xstrdup(encoding);
    // Any word other than "ascii" or "text", in either case, means 'I'.
    m->transfer_mode = (strcasecmp(mode, "ascii") == 0 || strcasecmp(mode, "text") == 0) ? 'A' : 'I';
    m->download = download;
    m->view = view;
    *MimeTableTail = m;
    MimeTableTail = &m->next;
    debug(25, 5) ("mimeInit: added '%s'\n", line);
}

static void mimeLoadIconFile(const char *icon);

void
mimeInit(const char *filename)
{
    if (filename == nullptr)
        return;
    FILE *fp = fopen(filename, "r");
    if (fp == nullptr) {
        debug(25, 1) ("mimeInit: %s: %s\n", filename, xstrerror());
        return;
    }
    // The old table goes only once the new file is open, so a failed open keeps the rows in use.
    mimeFreeMemory();
    char buf[MIME_LINE_SIZE];
    while (fgets(buf, sizeof(buf), fp)) {
        // A '#' starts a comment anywhere in the line, so a pattern cannot contain one.
        buf[strcspn(buf, "#")] = '\0';
        buf[strcspn(buf, "\r")] = '\0';
        buf[strcspn(buf, "\n")] = '\0';
        if (buf[0] == '\0')
            continue;
        mimeParseLine(buf);
    }
    fclose(fp);
    // Icons wait until the whole table is read, because an icon's own type is looked up in it and
    // its row may come later.
    for (const MimeTableEntry *m = MimeTable; m; m = m->next)
        if (!isDash(m->icon))
            mimeLoadIconFile(m->icon);
    debug(25, 1) ("Loaded Icons.\n");
}

/* Fills the entry from an open icon file: reply headers, then the bytes. */
static void
mimeStoreIcon(StoreEntry *e, int fd, const struct stat &sb, const char *type)
{
    HttpReply *reply = e->mem_obj->reply;
    httpReplyReset(reply);
    httpReplySetHeaders(reply, httpBuildVersion(1, 0), 200, nullptr, type, (int64_t)sb.st_size,
                        sb.st_mtime, -1);
    reply->cache_control = httpHdrCcCreate();
    // One day, in seconds.
    httpHdrCcSetMaxAge(reply->cache_control, 86400);
    // The field must be in the header before the swap-out below writes it.
    httpHeaderPutCc(&reply->header, reply->cache_control);
    /* the entry's own reply: swap-out writes it and sets its header size */
    httpReplySwapOut(reply, e);
    char *buf = (char *)memAllocate(MEM_4K_BUFFER);
    for (;;) {
        // The read size matches the 4 KB pool buffer.
        ssize_t n = read(fd, buf, 4096);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        storeAppend(e, buf, (int)n);
    }
    memFree(buf, MEM_4K_BUFFER);
}

// Loads one icon under its internal URL. The type comes from the icon's own file name through the
// table, and an icon without one is fatal.
static void
mimeLoadIconFile(const char *icon)
{
    const char *type = mimeGetContentType(icon);
    if (type == nullptr)
        fatal("Unknown icon format while reading mime.conf\n");
    static char url[4096];
    xstrncpy(url, internalStoreUri(MIME_ICON_URL_DIR, icon), sizeof(url));
    // Many rows may name the same icon; only the first loads it.
    if (storeGetPublic(url, METHOD_GET))
        return;
    char path[MIME_ICON_PATH_SIZE];
    const int len = snprintf(path, sizeof(path), "%s/%s", Config.icon_directory, icon);
    /* a cut path would name another file */
    if (len < 0 || (size_t)len >= sizeof(path)) {
        errno = ENAMETOOLONG;
        debug(25, 0) ("mimeLoadIconFile: %s/%s: %s\n", Config.icon_directory, icon, xstrerror());
        return;
    }
    const int fd = file_open(path, O_RDONLY);
    if (fd < 0) {
        debug(25, 0) ("mimeLoadIconFile: %s: %s\n", path, xstrerror());
        return;
    }
    struct stat sb;
    if (fstat(fd, &sb) < 0) {
        debug(25, 0) ("mimeLoadIconFile: FD %d: fstat: %s\n", fd, xstrerror());
        file_close(fd);
        return;
    }
    RequestFlags flags = null_request_flags;
    flags.cachable = 1;
    StoreEntry *e = storeCreateEntry(url, url, flags, METHOD_GET);
    EBIT_SET(e->flags, ENTRY_SPECIAL);
    storeSetPublicKey(e);
    storeBuffer(e);
    // The parser gets a copy, so url stays whole for the message at the end.
    char parse_url[sizeof(url)];
    xstrncpy(parse_url, url, sizeof(parse_url));
    request_t *r = urlParse(METHOD_GET, parse_url);
    if (r == nullptr)
        fatal("mimeLoadIcon: cannot parse internal URL");
    e->mem_obj->request = requestLink(r);
    mimeStoreIcon(e, fd, sb, type);
    file_close(fd);
    storeBufferFlush(e);
    storeComplete(e);
    storeTimestampsSet(e);
    debug(25, 3) ("Loaded icon %s\n", url);
    storeUnlockObject(e);
}
