/*
 * The "null" cache-directory type: a directory that never stores an
 * object and whose rebuild completes at once.
 */
#ifndef TENVO_FS_NULL_STORE_NULL_H
#define TENVO_FS_NULL_STORE_NULL_H

#include "store_dir.h"

void storeFsSetup_null(storefs_entry *fs);

#endif
