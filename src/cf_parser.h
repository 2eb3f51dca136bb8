/*
 * The directive table: every configuration directive with its value type,
 * its place in Config and its default.  Each operation walks the table in
 * its order.
 */
#ifndef TENVO_CF_PARSER_H
#define TENVO_CF_PARSER_H

struct StoreEntry;

/* One logical line: 1 when handled (or empty), 0 when no directive has its name. */
int parse_line(char *line);
/* One default line, read as if it came from the file. */
int default_line(const char *text);
void default_all(void);
void defaults_if_none(void);
void dump_config(StoreEntry *entry);
void free_all(void);

/* A row as the tests that walk the whole table see it. */
struct cf_directive_info {
    const char *name;
    const char *type;           /* the value type: parse_TYPE, dump_TYPE, free_TYPE */
    bool staged;                /* the type is not built yet: its lines are refused */
};
int cf_directive_count(void);
/* Row i in table order, from 0; all null past the end. */
cf_directive_info cf_directive_at(int i);

#endif
