/*
 * Histograms: counts of samples in a fixed number of bins over a value
 * range, on a linear or logarithmic scale.
 */
#ifndef TENVO_STATHIST_H
#define TENVO_STATHIST_H

struct StoreEntry;

typedef double hbase_f(double);
typedef void StatHistBinDumper(StoreEntry *e, int idx, double val, double size, int count);

struct StatHist {
    int *bins;
    int capacity;
    double min;
    double max;
    double scale;
    hbase_f *val_in;       /* e.g. log() for the logarithmic scale */
    hbase_f *val_out;      /* the inverse of val_in */
};

void statHistInit(StatHist *H, int capacity, hbase_f *val_in, hbase_f *val_out, double min, double max);
void statHistLogInit(StatHist *H, int capacity, double min, double max);
void statHistEnumInit(StatHist *H, int last_enum);
void statHistIntInit(StatHist *H, int n);
void statHistClean(StatHist *H);
void statHistCount(StatHist *H, double val);
void statHistCopy(StatHist *Dest, const StatHist *Orig);
void statHistSafeCopy(StatHist *Dest, const StatHist *Orig);
int statHistBin(const StatHist *H, double v);
double statHistVal(const StatHist *H, int bin);
double statHistDeltaMedian(const StatHist *A, const StatHist *B);
void statHistDump(const StatHist *H, StoreEntry *sentry, StatHistBinDumper *bd);
StatHistBinDumper statHistBinDumper;
StatHistBinDumper statHistEnumDumper;
StatHistBinDumper statHistIntDumper;

#endif
