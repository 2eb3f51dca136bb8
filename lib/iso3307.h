/* The compact time of ISO 3307, as FTP servers answer MDTM. */
#ifndef TENVO_LIB_ISO3307_H
#define TENVO_LIB_ISO3307_H

#include <ctime>

/* The local time (daylight saving off) of "YYYYMMDDHHMMSS", leading blanks
 * and tabs skipped; anything after the fourteen digits is ignored.  0 when
 * fewer than fourteen characters remain. */
time_t parse_iso3307_time(const char *buf);

#endif
