/*
 * A bitmap of the file numbers in use in one cache directory.
 */
#ifndef TENVO_FS_UFS_FILEMAP_H
#define TENVO_FS_UFS_FILEMAP_H

#include <cstdint>

#define FILEMAP_MAX_SIZE (1 << 24)

struct fileMap {
    int max_n_files;    /* capacity in file numbers */
    int n_files_in_map; /* bits set */
    int nwords;         /* max_n_files / 32 */
    uint32_t *file_map;
};

fileMap *file_map_create(void);
void file_map_grow(fileMap *fm);
int file_map_bit_set(fileMap *fm, int file_number);
void file_map_bit_reset(fileMap *fm, int file_number);
int file_map_bit_test(const fileMap *fm, int file_number);
/* A free number, searching from the suggestion; grows the map when full, -1 when it cannot. */
int file_map_allocate(fileMap *fm, int suggestion);
void filemapFreeMemory(fileMap *fm);

#endif
