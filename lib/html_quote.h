/* Quoting of text placed in HTML pages. */
#ifndef TENVO_LIB_HTML_QUOTE_H
#define TENVO_LIB_HTML_QUOTE_H

/* A copy of the text with < > " & ' written as character entities, in a
 * growing static buffer that the next call overwrites. */
char *html_quote(const char *string);

#endif
