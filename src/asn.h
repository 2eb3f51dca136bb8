/*
 * AS-number tables for the "dst_as" and "src_as" ACLs.  The tables and their
 * whois lookups come with the access-control module, which fills these in.
 */
#ifndef TENVO_ASN_H
#define TENVO_ASN_H

void asnInit(void);
void asnFreeMemory(void);

#endif
