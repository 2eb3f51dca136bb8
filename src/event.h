/*
 * The event queue: named callbacks due at a time, run by the main loop.
 */
#ifndef TENVO_EVENT_H
#define TENVO_EVENT_H

struct StoreEntry;

typedef void event_callback(void *arg);
typedef event_callback EVH;

struct event_entry {
    event_callback *func;
    void *arg;
    const char *name;
    double when;
    event_entry *next;
    int weight;
    int id;
};

void eventInit(void);
void eventAdd(const char *name, EVH *func, void *arg, double delay, int weight);
void eventAddIsh(const char *name, EVH *func, void *arg, double delay, int weight);
void eventDelete(EVH *func, void *arg);
int eventFind(EVH *func, void *arg);
void eventRun(void);
int eventNextTime(void);
void eventCleanup(void);
void eventFreeMemory(void);
void eventDump(StoreEntry *e);

#endif
