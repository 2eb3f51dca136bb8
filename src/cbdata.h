/*
 * Callback data: objects with a hidden header holding a validity flag and a
 * lock count, so that a pending operation never calls back an owner that
 * went away.
 */
#ifndef TENVO_CBDATA_H
#define TENVO_CBDATA_H

#include <cstddef>
#include <type_traits>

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
/* The object behind callback data, when it is of this type (see cbdataCast). */
void *cbdataInternalCast(void *p, cbdata_type type, const char *file, int line);
void *cbdataInternalFree(void *p);
void cbdataLock(const void *p);
void cbdataUnlock(const void *p);
int cbdataValid(const void *p);
int cbdataLocked(const void *p);
void cbdataDump(StoreEntry *e);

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
