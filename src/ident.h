/* Ident (RFC 1413) lookups of client connections. */
#ifndef TENVO_IDENT_H
#define TENVO_IDENT_H

void identInit(void);

#endif
