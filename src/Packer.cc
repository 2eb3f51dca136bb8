/*
 * Routes output through a Packer's two function pointers, so one caller can write to a store entry
 * or a MemBuf. An init function binds both pointers and the handle, packerAppend and packerPrintf
 * call through them, and packerClean unbinds.
 */
#include "Packer.h"

#include "MemBuf.h"
#include "debug.h"
#include "store_report.h"

/* The two bindings: append and vprintf of a store entry, or of a MemBuf. */

static void
store_append(void *handle, const char *buf, int size)
{
    storeAppend((StoreEntry *)handle, buf, size);
}

static void
store_vprintf(void *handle, const char *fmt, va_list args)
{
    storeAppendVPrintf((StoreEntry *)handle, fmt, args);
}

static void
memBuf_append(void *handle, const char *buf, int size)
{
    memBufAppend((MemBuf *)handle, buf, size);
}

static void
memBuf_vprintf(void *handle, const char *fmt, va_list args)
{
    memBufVPrintf((MemBuf *)handle, fmt, args);
}

void
packerToStoreInit(Packer *p, StoreEntry *e)
{
    tassert_or_return(p && e);
    // These functions cast the handle back to StoreEntry, so all three fields must change
    // together.
    p->append = store_append;
    p->packer_vprintf = store_vprintf;
    p->real_handle = e;
}

void
packerToMemInit(Packer *p, MemBuf *mb)
{
    tassert_or_return(p && mb);
    p->append = memBuf_append;
    p->packer_vprintf = memBuf_vprintf;
    p->real_handle = mb;
}

void
packerClean(Packer *p)
{
    tassert_or_return(p);
    // Drops the binding without freeing the target; the null fields then fail the checks in
    // packerAppend and packerPrintf until another init.
    p->append = nullptr;
    p->packer_vprintf = nullptr;
    p->real_handle = nullptr;
}

void
packerAppend(Packer *p, const char *buf, int size)
{
    tassert_or_return(p);
    tassert_or_return(p->real_handle && p->append);
    p->append(p->real_handle, buf, size);
}

void
packerPrintf(Packer *p, const char *fmt, ...)
{
    tassert_or_return(p);
    tassert_or_return(p->real_handle && p->packer_vprintf);
    va_list args;
    va_start(args, fmt);
    // The callee uses up args, so a second pass would need its own va_copy.
    p->packer_vprintf(p->real_handle, fmt, args);
    va_end(args);
}
