/* Builds DNS messages byte by byte, for replies the tests hand the codec and the resolver. */
#ifndef TENVO_TEST_DNS_WIRE_H
#define TENVO_TEST_DNS_WIRE_H

#include <arpa/inet.h>
#include <initializer_list>
#include <string>
#include <vector>

/* Appends each field to `bytes` in network byte order and returns the object, so calls chain in
   the order the message is laid out: header, question, then records. The caller must pass header
   counts that match what follows, since nothing here checks or updates them. Without a header it
   yields bare records, which `replyTo` appends after a question. */
struct DnsWire {
    std::vector<unsigned char> bytes;

    DnsWire &u16(unsigned v)
    {
        bytes.push_back((v >> 8) & 0xff);
        bytes.push_back(v & 0xff);
        return *this;
    }
    DnsWire &u32(unsigned v)
    {
        u16(v >> 16);
        return u16(v & 0xffff);
    }
    DnsWire &raw(std::initializer_list<unsigned char> b)
    {
        bytes.insert(bytes.end(), b);
        return *this;
    }
    DnsWire &header(unsigned id, unsigned flags, unsigned qd, unsigned an)
    {
        return u16(id).u16(flags).u16(qd).u16(an).u16(0).u16(0);
    }
    /* labels as given, no compression */
    DnsWire &name(const std::string &n)
    {
        /* "one.test" becomes 3 one 4 test 0. An empty name gives just the closing 0, and a
           trailing dot adds no extra label. */
        size_t start = 0;
        while (start < n.size()) {
            size_t dot = n.find('.', start);
            if (dot == std::string::npos)
                dot = n.size();
            /* One byte holds the length; above 63 a reader no longer sees a plain label. */
            bytes.push_back((unsigned char)(dot - start));
            bytes.insert(bytes.end(), n.begin() + start, n.begin() + dot);
            start = dot + 1;
        }
        bytes.push_back(0);
        return *this;
    }
    DnsWire &question(const std::string &n, unsigned type)
    {
        return name(n).u16(type).u16(1);
    }
    DnsWire &a(const std::string &owner, unsigned ttl, const char *addr)
    {
        struct in_addr in;
        inet_aton(addr, &in);
        /* `s_addr` is already in network order, so its bytes are copied as they lie. */
        const unsigned char *p = reinterpret_cast<const unsigned char *>(&in.s_addr);
        name(owner).u16(1).u16(1).u32(ttl).u16(4);
        bytes.insert(bytes.end(), p, p + 4);
        return *this;
    }
    DnsWire &cname(const std::string &owner, unsigned ttl, const std::string &target)
    {
        name(owner).u16(5).u16(1).u32(ttl);
        /* Encoded aside because its length must be written before it. */
        DnsWire t;
        t.name(target);
        u16((unsigned)t.bytes.size());
        bytes.insert(bytes.end(), t.bytes.begin(), t.bytes.end());
        return *this;
    }
    DnsWire &ptr(const std::string &owner, unsigned ttl, const std::string &target)
    {
        name(owner).u16(12).u16(1).u32(ttl);
        DnsWire t;
        t.name(target);
        /* The length covers label lengths and the closing zero: 10 for "one.test". */
        u16((unsigned)t.bytes.size());
        bytes.insert(bytes.end(), t.bytes.begin(), t.bytes.end());
        return *this;
    }
};

#endif
