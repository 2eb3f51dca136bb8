/*
 * The MIME table: for a file name, its content type, content encoding, FTP
 * transfer mode, download and view links and icon, from the rows of the
 * "mime_table" file.  Every icon the table names is stored as a public,
 * special object under an internal URL, so that listing pages can link to
 * icons the cache serves itself.
 */
#ifndef TENVO_MIME_H
#define TENVO_MIME_H

#include <regex.h>

/* One row of the table, in file order; texts are "-" for none. */
struct MimeTableEntry {
    char *pattern;
    regex_t compiled_pattern;
    char *icon;
    char *content_type;
    char *content_encoding;
    char transfer_mode;         /* 'A' (ascii) or 'I' (binary) */
    unsigned int view : 1;
    unsigned int download : 1;
    MimeTableEntry *next;
};

/* The URL path under which the icons are served. */
#define MIME_ICON_URL_DIR "/tenvo-internal-static/icons/"

/* Reads the table (null: nothing) and stores the icons not stored yet. */
void mimeInit(const char *filename);
void mimeFreeMemory(void);
/* The first matching row, or null; skip_encodings looks through encoding suffixes. */
const MimeTableEntry *mimeGetEntry(const char *filename, int skip_encodings);
/* The row's text, or null for no row or "-". */
const char *mimeGetContentType(const char *filename);
const char *mimeGetContentEncoding(const char *filename);
const char *mimeGetIcon(const char *filename);
/* "" when the name has no icon; otherwise a URL in a buffer the next call overwrites. */
const char *mimeGetIconURL(const char *filename);
/* 'I' when no row matches. */
char mimeGetTransferMode(const char *filename);
int mimeGetDownloadOption(const char *filename);
int mimeGetViewOption(const char *filename);

#endif
