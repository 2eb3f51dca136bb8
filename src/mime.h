/*
 * The MIME table: content types, icons and transfer modes by file name.
 * Read at start and on every reconfigure once the table reader is built.
 */
#ifndef TENVO_MIME_H
#define TENVO_MIME_H

void mimeInit(char *filename);

#endif
