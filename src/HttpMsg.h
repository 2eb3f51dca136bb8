/* What requests and replies share beyond their headers: the keep-alive decision. */
#ifndef TENVO_HTTPMSG_H
#define TENVO_HTTPMSG_H

#include "HttpStatusLine.h"

struct HttpHeader;

/*
 * Whether the connection may stay open after a message with these headers.
 * A message without a "keep-alive" connection directive is not persistent,
 * whatever its version; the version does not enter the decision.
 */
int httpMsgIsPersistent(HttpVersion http_ver, const HttpHeader *hdr);

#endif
