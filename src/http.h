/*
 * The server side of HTTP: what the store needs of it so far.  Forwarding
 * adds the rest of the module.
 */
#ifndef TENVO_HTTP_H
#define TENVO_HTTP_H

struct HttpReply;
struct request_t;

/*
 * Builds the request's Vary mark from the reply's Vary list: for each
 * listed header name, lower-cased, the name and, when the request has that
 * header, ="value" with the value escaped as a URL part; joined by ",".
 * The request keeps the Vary list (vary_hdr) and the mark (vary_headers),
 * replacing earlier ones.  Returns the mark, or null when the reply varies
 * on "*" or names nothing.
 */
const char *httpMakeVaryMark(request_t *request, const HttpReply *reply);

#endif
