#include "store_dir.h"

/*
 * No cache directory can be configured yet, so there is no journal to
 * write.  The cache-directory layer replaces this with the walk over every
 * configured directory.
 */
int
storeDirWriteCleanLogs(int reopen)
{
    (void)reopen;
    return 0;
}

/* No cache directory can be configured yet, so nothing completes. */
int
storeDirCallback(void)
{
    return 0;
}

void
storeFsInit(void)
{
}

void
storeCreateSwapDirectories(void)
{
}

void
storeDirSync(void)
{
}

void
storeDirCloseSwapLogs(void)
{
}

void
storeDirOpenSwapLogs(void)
{
}

void
storeFsDone(void)
{
}
