/*
 * Cache directories as a whole: the calls other modules make on every
 * configured cache directory at once.
 */
#ifndef TENVO_STORE_DIR_H
#define TENVO_STORE_DIR_H

/*
 * Writes a clean journal for every cache directory; with reopen set the
 * journals are opened again afterwards.  Returns the number of entries
 * written.
 */
int storeDirWriteCleanLogs(int reopen);

/*
 * Runs the cache directories' completion work; called at the start of every
 * select pass.  Returns the number of completions handled.
 */
int storeDirCallback(void);

/*
 * The cache-directory layer's start-up, journal and shutdown steps; they do
 * nothing until cache directories exist.
 */
void storeFsInit(void);
void storeCreateSwapDirectories(void);
void storeDirSync(void);
void storeDirCloseSwapLogs(void);
void storeDirOpenSwapLogs(void);
void storeFsDone(void);

#endif
