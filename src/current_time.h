/*
 * The current time, defined in globals.cc.  Only getCurrentTime (tools.h)
 * writes it.  Kept apart from globals.h so that the base layer (the memory
 * pools' meters) can read the clock without the settings records.
 */
#ifndef TENVO_CURRENT_TIME_H
#define TENVO_CURRENT_TIME_H

#include <ctime>
#include <sys/time.h>

extern struct timeval current_time;
extern double current_dtime;
extern time_t tenvo_curtime;

#endif
