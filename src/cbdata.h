/*
 * Callback data: objects with a hidden header holding a validity flag and a
 * lock count, so that a pending operation never calls back an owner that
 * went away.
 */
#ifndef TENVO_CBDATA_H
#define TENVO_CBDATA_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "debug.h"

struct StoreEntry;

typedef int cbdata_type;
typedef void FREE_CBDATA(void *);

enum {
    CBDATA_UNKNOWN = 0,
    CBDATA_acl_access,
    CBDATA_aclCheck_t,
    CBDATA_clientHttpRequest,
    CBDATA_ConnStateData,
    CBDATA_ErrorState,
    CBDATA_FwdState,
    CBDATA_generic_cbdata,
    CBDATA_helper,
    CBDATA_helper_server,
    CBDATA_statefulhelper,
    CBDATA_helper_stateful_server,
    CBDATA_HttpStateData,
    CBDATA_peer,
    CBDATA_ps_state,
    CBDATA_RemovalPolicy,
    CBDATA_RemovalPolicyWalker,
    CBDATA_RemovalPurgeWalker,
    CBDATA_store_client,
    CBDATA_FIRST_CUSTOM_TYPE
};

extern int cbdataCount;
extern int cbdata_types;

void cbdataInit(void);
void cbdataInitType(cbdata_type type, const char *name, size_t size, FREE_CBDATA *free_func);
cbdata_type cbdataAddType(cbdata_type type, const char *name, size_t size, FREE_CBDATA *free_func);
void *cbdataInternalAlloc(cbdata_type type);
/* cbdataInternalAlloc for a record of this size: the type's pool must have been made for it. */
void *cbdataInternalAllocRecord(cbdata_type type, size_t size);
void *cbdataInternalFree(void *p);
int cbdataLocked(const void *p);
void cbdataDump(StoreEntry *e);

/*
 * The hidden header in front of every object.  Its size is a multiple of
 * the strictest fundamental alignment, so the object behind it is aligned
 * for any record.  It is declared here only so that the checks every
 * callback makes run in line below; cbdata.cc alone writes it.
 */
struct alignas(alignof(std::max_align_t)) cbdata {
    int32_t valid;
    int32_t locks;
    int32_t type;
    uint32_t y; /* cookie: the user pointer's address XOR 0xdeadbeef */
};

/* The cookie of a user pointer: a foreign or overwritten pointer fails it. */
#define CBDATA_COOKIE(p) ((uint32_t)((uintptr_t)(p) ^ (uintptr_t)0xdeadbeefU))
/* From a user pointer to its header. */
#define CBDATA_HDR(p) ((cbdata *)((char *)const_cast<void *>(static_cast<const void *>(p)) - sizeof(cbdata)))

/*
 * Lock, unlock, validity and the typed cast run on every callback: their
 * usual case is made in line, and anything else (a failed check, a debug
 * level that prints, the last unlock of a freed object) goes to the whole
 * function in cbdata.cc, which reports it from there.
 */
void cbdataInternalLock(const void *p);
void cbdataInternalUnlock(const void *p);
int cbdataInternalValid(const void *p);
[[noreturn]] void cbdataInternalCastFailed(void *p, cbdata_type type, const char *file, int line);

inline void
cbdataLock(const void *p)
{
    if (p == nullptr)
        return;
    cbdata *c = CBDATA_HDR(p);
    if (c->y == CBDATA_COOKIE(p) && (c->locks || c->valid) && !do_debug(45, 3)) {
        c->locks++;
        return;
    }
    cbdataInternalLock(p);
}

inline void
cbdataUnlock(const void *p)
{
    if (p == nullptr)
        return;
    cbdata *c = CBDATA_HDR(p);
    /* the object outlives this unlock */
    if (c->y == CBDATA_COOKIE(p) && (c->locks > 1 || (c->locks == 1 && c->valid)) && !do_debug(45, 3)) {
        c->locks--;
        return;
    }
    cbdataInternalUnlock(p);
}

inline int
cbdataValid(const void *p)
{
    if (p == nullptr)
        return 1;
    const cbdata *c = CBDATA_HDR(p);
    if (c->y == CBDATA_COOKIE(p) && c->locks > 0 && !do_debug(45, 3))
        return c->valid;
    return cbdataInternalValid(p);
}

/* The object behind callback data, when it is of this type (see cbdataCast). */
inline void *
cbdataInternalCast(void *p, cbdata_type type, const char *file, int line)
{
    if (p != nullptr && CBDATA_HDR(p)->type == type)
        return p;
    cbdataInternalCastFailed(p, type, file, line);
}

/* A module's run-time type id, 0 until its first registration. */
#define CBDATA_TYPE(type) static cbdata_type CBDATA_##type = 0
#define CBDATA_GLOBAL_TYPE(type) cbdata_type CBDATA_##type
#define CBDATA_INIT_TYPE(type) \
    (CBDATA_##type = cbdataAddType(CBDATA_##type, #type, sizeof(type), NULL))
#define CBDATA_INIT_TYPE_FREECB(type, free_func) \
    (CBDATA_##type = cbdataAddType(CBDATA_##type, #type, sizeof(type), free_func))
/*
 * A record of a type registered without its size cannot be allocated, and
 * one whose size differs from the size the type was registered with is
 * refused: either would hand out storage the caller overruns.
 */
#define cbdataAlloc(type) (static_cast<type *>(cbdataInternalAllocRecord(CBDATA_##type, sizeof(type))))
/*
 * Callback data back from a `void *`, checked against the type recorded in
 * its header.  A null pointer or an object of another type ends the process
 * through fatal at this line, also while shutting down (where an assertion
 * would return), because going on would use the object as a record it is
 * not.  Whether the owner has freed it meanwhile is not asked: a holder's
 * callback may still be handed an object that is no longer valid.
 */
#define cbdataCast(type, p) (static_cast<type *>(cbdataInternalCast((p), CBDATA_##type, __FILE__, __LINE__)))
/* The owner's free; clears the variable (which may be a reference). */
#define cbdataFree(var) ((var) = (std::remove_reference_t<decltype(var)>)cbdataInternalFree(var))

/* "generic_cbdata": one pointer, for callers that need callback data around a plain value. */
struct generic_cbdata {
    void *data;
};

#endif
