/*
 * File-number bitmap: bit (n mod 32) of word (n / 32) is set while number n
 * is in use.  Allocation searches forward from a suggestion and skips whole
 * full words, so it stays cheap while the map fills.
 */
#include "fs/ufs/filemap.h"

#include <cstring>

#include "debug.h"
#include "util.h"

fileMap *
file_map_create(void)
{
    fileMap *fm = static_cast<fileMap *>(xcalloc(1, sizeof(fileMap)));
    // 16384 numbers take 512 words, or 2 KB. The capacity doubles from here, so it stays a
    // multiple of 32.
    fm->max_n_files = 16384;
    fm->nwords = fm->max_n_files >> 5;
    debug(8, 3) ("file_map_create: creating space for %d files\n", fm->max_n_files);
    fm->file_map = static_cast<uint32_t *>(xcalloc((size_t)fm->nwords, sizeof(uint32_t)));
    return fm;
}

void
file_map_grow(fileMap *fm)
{
    int old_sz = fm->nwords * (int)sizeof(uint32_t);
    uint32_t *old_map = fm->file_map;
    // Doubles the capacity. The old words are copied to the front and xcalloc leaves the new half
    // zero, so each added number is free.
    fm->max_n_files <<= 1;
    tassert(fm->max_n_files <= FILEMAP_MAX_SIZE);
    fm->nwords = fm->max_n_files >> 5;
    debug(8, 3) ("file_map_grow: creating space for %d files\n", fm->max_n_files);
    fm->file_map = static_cast<uint32_t *>(xcalloc((size_t)fm->nwords, sizeof(uint32_t)));
    memcpy(fm->file_map, old_map, (size_t)old_sz);
    xfree(old_map);
}

int
file_map_bit_set(fileMap *fm, int file_number)
{
    tassert_or_return_val(file_number >= 0 && file_number < FILEMAP_MAX_SIZE, -1);
    while (file_number >= fm->max_n_files)
        file_map_grow(fm);
    fm->file_map[file_number >> 5] |= (1U << (file_number & 0x1f));
    // The count rises whatever the bit held before, so a caller should set only a number that is
    // free.
    fm->n_files_in_map++;
    return file_number;
}

void
file_map_bit_reset(fileMap *fm, int file_number)
{
    tassert_or_return(file_number >= 0 && file_number < fm->max_n_files);
    // Number 70, for example, is bit 6 of word 2 (70 >> 5 is 2, 70 & 31 is 6).
    fm->file_map[file_number >> 5] &= ~(1U << (file_number & 0x1f));
    fm->n_files_in_map--;
}

int
file_map_bit_test(const fileMap *fm, int file_number)
{
    // A number past the capacity counts as free, not as an error.
    if (file_number < 0 || file_number >= fm->max_n_files)
        return 0;
    return (fm->file_map[file_number >> 5] & (1U << (file_number & 0x1f))) ? 1 : 0;
}

// Finds a number but doesn't mark it: the caller must call file_map_bit_set before the next
// search, or the same number can come back.
int
file_map_allocate(fileMap *fm, int suggestion)
{
    for (;;) {
        if (suggestion < 0 || suggestion >= fm->max_n_files)
            suggestion = 0;
        if (!file_map_bit_test(fm, suggestion))
            return suggestion;
        int word = suggestion >> 5;
        for (int count = 0; count < fm->nwords; count++) {
            if (fm->file_map[word] != ~0U)
                break;
            word = (word + 1) % fm->nwords;
        }
        for (int bit = 0; bit < 32; bit++) {
            suggestion = (word << 5) | bit;
            if (!(fm->file_map[word] & (1U << bit)))
                return suggestion;
        }
        /* every number is in use */
        if (fm->max_n_files >= FILEMAP_MAX_SIZE)
            return -1;
        debug(8, 3) ("growing from file_map_allocate\n");
        // The first number of the half about to be added, so the next pass returns it at once.
        suggestion = fm->max_n_files;
        file_map_grow(fm);
    }
}

void
filemapFreeMemory(fileMap *fm)
{
    if (!fm)
        return;
    xfree(fm->file_map);
    xfree(fm);
}
