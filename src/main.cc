/*
 * The process: command line, start-up in its fixed order, the main loop,
 * and the reconfigure, rotation and shutdown that signals ask for.  Signal
 * handlers only set flags; the loop acts on them between select passes.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "HttpHeader.h"
#include "HttpReply.h"
#include "access_log.h"
#include "asn.h"
#include "authenticate.h"
#include "cache_cf.h"
#include "cache_manager.h"
#include "carp.h"
#include "cbdata.h"
#include "client_db.h"
#include "client_side.h"
#include "comm.h"
#include "comm_select.h"
#include "debug.h"
#include "delay_pools.h"
#include "disk.h"
#include "dns_internal.h"
#include "errorpage.h"
#include "event.h"
#include "external_acl.h"
#include "fd.h"
#include "forward.h"
#include "fqdncache.h"
#include "globals.h"
#include "htcp.h"
#include "icmp.h"
#include "icp_v2.h"
#include "ident.h"
#include "ipcache.h"
#include "main.h"
#include "mem.h"
#include "mime.h"
#include "neighbors.h"
#include "net_db.h"
#include "pconn.h"
#include "peer_monitor.h"
#include "peer_select.h"
#include "peer_sourcehash.h"
#include "peer_userhash.h"
#include "redirect.h"
#include "refresh.h"
#include "send_announce.h"
#include "snmp_core.h"
#include "stat.h"
#include "store.h"
#include "store_dir.h"
#include "store_log.h"
#include "tools.h"
#include "unlinkd.h"
#include "url.h"
#include "util.h"
#include "wccp.h"
#include "wccp2.h"

/* Signal flags; the main loop acts on them between select passes. */
static volatile sig_atomic_t do_reconfigure = 0;
static volatile sig_atomic_t do_rotate = 0;
// Set to 1 by SIGTERM, which lets connections finish for up to Config.shutdown_lifetime, and to -1
// by SIGINT, which skips that wait. The main loop clears it and sets shutting_down instead.
static volatile sig_atomic_t do_shutdown = 0;

#define DEFAULT_ICP_PORT 3130
#ifdef TENVO_SELECT_LOOP
#define LOOP_FEATURE "select-loop"
#else
#define LOOP_FEATURE "epoll-loop"
#endif
#define BUILD_FEATURES \
    LOOP_FEATURE " maxfd=8192 icmp htcp truncate ufs null delay-pools lru heap snmp ssl"

/* The descriptor of the cache-log stream as registered in the table. */
static int cacheLogFd = -1;

// Does not return, so callers in the option parser need no error path after it.
static void
usage(void)
{
    fprintf(stderr,
            "Usage: %s [-hvzCDFNRYX] [-d level] [-s | -l facility] [-f config-file] [-u port] [-k signal]\n"
            "       -d level  Write debugging to stderr also.\n"
            "       -f file   Use given config-file instead of\n"
            "                 %s\n"
            "       -h        Print help message.\n"
            "       -k reconfigure|rotate|shutdown|interrupt|kill|debug|check|parse\n"
            "                 Parse configuration file, then send signal to \n"
            "                 running copy (except -k parse) and exit.\n"
            "       -s | -l facility\n"
            "                 Enable logging to syslog.\n"
            "       -u port   Specify ICP port number (default: %d), disable with 0.\n"
            "       -v        Print version.\n"
            "       -z        Create swap directories\n"
            "       -C        Do not catch fatal signals.\n"
            "       -D        Disable initial DNS tests.\n"
            "       -F        Don't serve any requests until store is rebuilt.\n"
            "       -N        No daemon mode.\n"
            "       -R        Do not set REUSEADDR on port.\n"
            "       -S        Double-check swap during rebuild.\n"
            "       -X        Force full debugging.\n"
            "       -Y        Only return UDP_HIT or UDP_MISS_NOFETCH during fast reload.\n",
            appname, DefaultConfigFile, DEFAULT_ICP_PORT);
    exit(1);
}

/* The first keyword of which the word is a prefix; the word's own length counts. */
static void
parseSignalWord(const char *word)
{
    // Order decides between keywords that share a prefix: "r" gives reconfigure, and "ro" is the
    // shortest word that gives rotate. For "check" the signal is 0, with which kill only tests
    // that the process can be signalled.
    static const struct {
        const char *keyword;
        int sig;
    } words[] = {
        {"reconfigure", SIGHUP}, {"rotate", SIGUSR1}, {"debug", SIGUSR2}, {"shutdown", SIGTERM},
        {"interrupt", SIGINT},   {"kill", SIGKILL},   {"check", 0},
    };
    size_t len = strlen(word);
    // An empty word would be a prefix of the first keyword and so ask for a reconfigure.
    if (len == 0)
        usage();
    for (const auto &w : words) {
        if (strncmp(word, w.keyword, len) == 0 && len <= strlen(w.keyword)) {
            opt_send_signal = w.sig;
            return;
        }
    }
    // No signal is chosen here; main sees the flag after reading the configuration and returns the
    // result as the exit status.
    if (strncmp(word, "parse", len) == 0 && len <= strlen("parse")) {
        opt_parse_cfg_only = 1;
        return;
    }
    usage();
}

// Options act in the order given, so a later -f replaces an earlier one, and -s uses the facility
// known at that point. Except for those that end the process, they mostly set globals that main
// and mainInitialize read later.
static void
mainParseOptions(int argc, char *argv[])
{
    int c;
    while ((c = getopt(argc, argv, "CDFNRSYXd:f:hk:m::sl:u:vz?")) != -1) {
        switch (c) {
        case 'C':
            opt_catch_signals = 0;
            break;
        case 'D':
            opt_dns_tests = 0;
            break;
        case 'F':
            opt_foreground_rebuild = 1;
            break;
        case 'N':
            opt_no_daemon = 1;
            break;
        case 'R':
            opt_reuseaddr = 0;
            break;
        case 'S':
            opt_store_doublecheck = 1;
            break;
        case 'X':
            /* full debugging while the configuration is read */
            sigusr2_handle(SIGUSR2);
            debugToggleCheck();
            break;
        case 'Y':
            opt_reload_hit_only = 1;
            break;
        case 'd':
            opt_debug_stderr = atoi(optarg);
            break;
        case 'f':
            xfree(ConfigFile);
            ConfigFile = xstrdup(optarg);
            break;
        case 'k':
            parseSignalWord(optarg);
            break;
        case 'm':
            if (optarg)
                fatal("Need to add -DMALLOC_DBG when compiling to use -mX option");
            fatal("Need to configure --enable-xmalloc-debug-trace to use -m option");
        case 's':
            _db_set_syslog(opt_syslog_facility);
            break;
        case 'l':
            xfree(opt_syslog_facility);
            opt_syslog_facility = xstrdup(optarg);
            _db_set_syslog(opt_syslog_facility);
            break;
        case 'u':
            // atoi turns text that is not a number into 0, and negative numbers are raised to 0,
            // so both disable ICP just as -u 0 does.
            icpPortNumOverride = atoi(optarg);
            if (icpPortNumOverride < 0)
                icpPortNumOverride = 0;
            break;
        case 'v':
            printf("Tenvo Cache: Version %s\nconfigure options: %s\n", version_string, BUILD_FEATURES);
            exit(0);
        case 'z':
            opt_create_swap_dirs = 1;
            break;
        case 'h':
        case '?':
        default:
            usage();
        }
    }
}

/* Signal handlers: flags only. */
static void
rotate_logs(int)
{
    do_rotate = 1;
}

static void
reconfigure(int)
{
    do_reconfigure = 1;
}

// Runs as a signal handler, so it only records the request and resets two dispositions; the main
// loop does the actual work.
void
shut_down(int sig)
{
    do_shutdown = (sig == SIGINT) ? -1 : 1;
    /* a second such signal ends the process at once */
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
}

/* (Re)opens the cache log and keeps its descriptor in the table. */
static void
mainOpenCacheLog(void)
{
    // The old table entry is removed before the log is opened again, since the new stream may come
    // back on the same descriptor number.
    if (cacheLogFd >= 0) {
        fd_close(cacheLogFd);
        cacheLogFd = -1;
    }
    _db_init(Config.cache_log, Config.debug_options);
    // A log that goes to stderr is not registered here, because main enters descriptor 2 in the
    // table itself.
    if (debug_log && debug_log != stderr) {
        cacheLogFd = fileno(debug_log);
        fd_open(cacheLogFd, FD_LOG, Config.cache_log);
    }
}

// A directory that cannot be entered is reported but not fatal: the process stays where it is and
// logs that place. A null or "none" coredump_dir goes straight to that report.
static void
mainSetCwd(void)
{
    char pathbuf[260];
    if (Config.coredump_dir && strcmp(Config.coredump_dir, "none") != 0) {
        if (chdir(Config.coredump_dir) == 0) {
            debug(0, 1) ("Set Current Directory to %s\n", Config.coredump_dir);
            return;
        }
        debug(50, 0) ("chdir: %s: %s\n", Config.coredump_dir, xstrerror());
    }
    if (getcwd(pathbuf, sizeof(pathbuf)) == nullptr)
        debug(50, 0) ("WARNING: Can't find current directory, getcwd: %s\n", xstrerror());
    else
        debug(0, 1) ("Current Directory is %s\n", pathbuf);
}

// Runs at start-up and again in each reconfigure, after the configuration has been read, so the
// sockets follow the current settings.
void
serverConnectionsOpen(void)
{
    clientOpenListenSockets();
    icpConnectionsOpen();
    htcpInit();
    snmpConnectionOpen();
    wccpConnectionOpen();
    wccp2ConnectionOpen();
    clientdbInit();
    icmpOpen();
    netdbInit();
    asnInit();
    peerSelectInit();
    carpInit();
    peerSourceHashInit();
    peerUserHashInit();
    peerMonitorInit();
}

// The caller must set shutting_down or reconfiguring first, or the assertion fails. ICP, HTCP and
// SNMP are only shut down here; mainReconfigure and TenvoShutdown finish them with separate close
// calls.
void
serverConnectionsClose(void)
{
    tassert(shutting_down || reconfiguring);
    clientHttpConnectionsClose();
    icpConnectionShutdown();
    htcpSocketShutdown();
    icmpClose();
    snmpConnectionShutdown();
    wccpConnectionClose();
    wccp2ConnectionClose();
    asnFreeMemory();
}

// Works in two halves around parseConfigFile: what depends on the old settings is closed before
// it, and the same parts are started again from the new ones after it. A part added to one half
// normally needs its counterpart in the other.
static void
mainReconfigure(void)
{
    debug(1, 1) ("Reconfiguring Tenvo Cache (version %s)...\n", version_string);
    // Must be set before serverConnectionsClose, which asserts it.
    reconfiguring = 1;
    serverConnectionsClose();
    icpConnectionClose();
    htcpSocketClose();
    snmpConnectionClose();
    idnsShutdown();
    redirectShutdown();
    locationRewriteShutdown();
    authenticateShutdown();
    externalAclShutdown();
    storeDirCloseSwapLogs();
    storeLogClose();
    accessLogClose();
    errorClean();
    enter_suid();
    parseConfigFile(ConfigFile);
    setUmask((mode_t)Config.umask);
    mainOpenCacheLog();
    // The address caches restart before parseEtcHosts so that the hosts-file entries are installed
    // into the restarted caches. mainInitialize keeps the same order.
    ipcache_restart();
    authenticateUserCacheRestart();
    fqdncache_restart();
    parseEtcHosts();
    errorInitialize();
    accessLogInit();
    storeLogOpen();
    idnsInit();
    redirectInit();
    locationRewriteInit();
    authenticateInit(&Config.auth_param);
    externalAclInit();
    wccpInit();
    wccp2Init();
    serverConnectionsOpen();
    neighbors_init();
    storeDirOpenSwapLogs();
    mimeInit(Config.mime_table);
    if (Config.onoff_announce) {
        // The event may still be queued from before the reconfigure. Looking for it first avoids a
        // second announcement chain, and turning the option off removes the queued one.
        if (!eventFind(start_announce, nullptr))
            eventAdd("start_announce", start_announce, nullptr, 3600.0, 1);
    } else if (eventFind(start_announce, nullptr)) {
        eventDelete(start_announce, nullptr);
    }
    eventCleanup();
    writePidFile();
    debug(1, 1) ("Ready to serve requests.\n");
    reconfiguring = 0;
    // serverConnectionsOpen already called this while reconfiguring was still set; this call runs
    // with the flag cleared.
    peerMonitorInit();
}

// ICMP and the helpers are stopped before any log moves and are started again only when all the
// logs have been rotated. Unlike a reconfigure, this leaves the listening sockets and the
// configuration alone.
static void
mainRotate(void)
{
    icmpClose();
    redirectShutdown();
    locationRewriteShutdown();
    authenticateShutdown();
    externalAclShutdown();
    _db_rotate_log();
    /* the rotation reopened the cache log on a new descriptor */
    if (cacheLogFd >= 0) {
        fd_close(cacheLogFd);
        cacheLogFd = -1;
    }
    if (debug_log && debug_log != stderr) {
        cacheLogFd = fileno(debug_log);
        fd_open(cacheLogFd, FD_LOG, Config.cache_log);
    }
    // The clean swap logs are written and synced before the store log and the access logs rotate.
    storeDirWriteCleanLogs(1);
    storeDirSync();
    storeLogRotate();
    accessLogRotate();
    icmpOpen();
    redirectInit();
    locationRewriteInit();
    authenticateInit(&Config.auth_param);
    externalAclInit();
}

// Reached as an event once the shutdown wait is over, or directly from the main loop on
// COMM_SHUTDOWN. Network and helper parts close first, then the store state is written, and the
// descriptor table and memory pools go last because the earlier steps still use them.
[[noreturn]] void
TenvoShutdown(void *)
{
    debug(1, 1) ("Shutting down...\n");
    idnsShutdown();
    redirectShutdown();
    externalAclShutdown();
    locationRewriteShutdown();
    icpConnectionClose();
    htcpSocketClose();
    snmpConnectionClose();
    wccpConnectionClose();
    wccp2ConnectionClose();
    releaseServerSockets();
    commCloseAllSockets();
    authenticateShutdown();
    unlinkdClose();
    storeDirSync();
    storeDirWriteCleanLogs(0);
    PrintRusage();
    dumpMallocStats();
    storeDirSync();
    storeLogClose();
    accessLogClose();
    storeDirSync();
    storeFsDone();
    // The PID file is removed between enter_suid and leave_suid. It stays in place until the store
    // has been closed, so a new copy started meanwhile still finds this process.
    if (Config.pid_filename && strcmp(Config.pid_filename, "none") != 0) {
        enter_suid();
        safeunlink(Config.pid_filename, 0);
        leave_suid();
    }
    if (opt_no_daemon) {
        fd_close(0);
        fd_close(1);
        fd_close(2);
    }
    // Only the table entry goes here, ahead of fdDumpOpen. The stream itself stays open for the
    // final message and is closed after it.
    if (cacheLogFd >= 0) {
        fd_close(cacheLogFd);
        cacheLogFd = -1;
    }
    comm_select_shutdown();
    fdDumpOpen();
    fdFreeMemory();
    memClean();
    debug(1, 1) ("Tenvo Cache (Version %s): Exiting normally.\n", version_string);
    if (debug_log && debug_log != stderr)
        fclose(debug_log);
    debug_log = nullptr;
    exit(0);
}

/* 1 when the PID file names a live process. */
static int
checkRunningPid(void)
{
    if (Config.pid_filename == nullptr || strcmp(Config.pid_filename, "none") == 0) {
        debug(0, 1) ("No pid_filename specified. Trusting you know what you are doing.\n");
        return 0;
    }
    pid_t pid = readPidFile();
    // Numbers below 2 cannot name another running copy. They must not reach kill either, where 0
    // and negative values address process groups.
    if (pid < 2)
        return 0;
    if (kill(pid, 0) < 0)
        return 0;
    debug(0, 0) ("Tenvo is already running!  Process ID %ld\n", (long)pid);
    return 1;
}

// Ends the process with status 0 when the signal was delivered and 1 when it was not, so scripts
// can test the result of -k.
[[noreturn]] static void
sendSignal(void)
{
    // This short-lived process reports to the terminal rather than to the running copy's cache
    // log.
    debug_log = stderr;
    pid_t pid = readPidFile();
    if (pid <= 1) {
        fprintf(stderr, "%s: ERROR: No running copy\n", appname);
        exit(1);
    }
    if (kill(pid, opt_send_signal) == 0)
        exit(0);
    // The first fprintf may change errno, so the value from kill is kept and put back before
    // xstrerror reads it.
    int err = errno;
    /* "check" against a copy that exists but may not be signalled still
     * found it running; a process that is gone is a failure. */
    if (opt_send_signal == 0 && err == EPERM)
        exit(0);
    fprintf(stderr, "%s: ERROR: Could not send ", appname);
    errno = err;
    fprintf(stderr, "signal %d to process %d: %s\n", opt_send_signal, (int)pid, xstrerror());
    exit(1);
}

// Brings the parts up in dependency order, after main has read the configuration and set up the
// descriptor layer. The cache log opens early so that later steps can report to it, and the
// sockets open only when the modules that serve them are ready.
static void
mainInitialize(void)
{
    // With -C these two signals keep their default action instead of going through death.
    if (opt_catch_signals) {
        tenvo_signal(SIGSEGV, death, 0);
        tenvo_signal(SIGBUS, death, 0);
    }
    // Without this, writing to a connection the other side has closed would kill the process; now
    // the write fails with EPIPE.
    tenvo_signal(SIGPIPE, SIG_IGN, 0);
    tenvo_signal(SIGCHLD, sig_child, 0);
    // An override of 1 leaves the configured port in place. Other values replace it, including 0.
    if (icpPortNumOverride != 1)
        Config.icp_port = (unsigned short)icpPortNumOverride;
    mainOpenCacheLog();
    debug(1, 0) ("Starting Tenvo Cache version %s for %s...\n", version_string, "x86_64-pc-linux-gnu");
    debug(1, 1) ("Process ID %d\n", (int)getpid());
    debug(1, 1) ("With %d file descriptors available\n", Tenvo_MaxFD);
    comm_select_postinit();
    disk_init();
    ipcache_init();
    fqdncache_init();
    parseEtcHosts();
    idnsInit();
    redirectInit();
    locationRewriteInit();
    errorMapInit();
    authenticateInit(&Config.auth_param);
    externalAclInit();
    httpHeaderInitModule();
    httpReplyInitModule();
    errorInitialize();
    accessLogInit();
    identInit();
    snmpInit();
    unlinkdInit();
    urlInitialize();
    cachemgrInit();
    statInit();
    storeInit();
    mainSetCwd();
    mimeInit(Config.mime_table);
    pconnInit();
    refreshInit();
    delayPoolsInit();
    fwdInit();
    wccpInit();
    wccp2Init();
    serverConnectionsOpen();
    neighbors_init();
    // Comes after serverConnectionsOpen, so the listening sockets are already open when no_suid
    // runs.
    if (Config.chroot)
        no_suid();
    writePidFile();
    // Installed last, when everything the main loop touches for these signals has been
    // initialised. Before this point they keep the action the process started with.
    tenvo_signal(SIGUSR1, rotate_logs, 0);
    tenvo_signal(SIGUSR2, sigusr2_handle, 0);
    tenvo_signal(SIGHUP, reconfigure, 0);
    tenvo_signal(SIGTERM, shut_down, 0);
    tenvo_signal(SIGINT, shut_down, 0);
    memCheckInit();
    debug(1, 1) ("Ready to serve requests.\n");
    eventAdd("storeMaintain", storeMaintainSwapSpace, nullptr, 1.0, 1);
    if (Config.onoff_announce)
        eventAdd("start_announce", start_announce, nullptr, 3600.0, 1);
    // Queued once here; ipcache_purgelru queues its own next run.
    eventAdd("ipcache_purgelru", ipcache_purgelru, nullptr, 10.0, 1);
    eventAdd("fqdncache_purgelru", fqdncache_purgelru, nullptr, 15.0, 1);
    configured_once = 1;
}

// Returns only for -k parse and -z; sending a signal exits from sendSignal, and a normal run stays
// in the loop until TenvoShutdown ends the process.
int
main(int argc, char **argv)
{
    int errcount = 0;
    sbrk_start = sbrk(0);
    // Messages go to stderr until mainInitialize opens the cache log.
    debug_log = stderr;
    local_addr.s_addr = inet_addr(localhost);
    any_addr.s_addr = INADDR_ANY;
    no_addr.s_addr = INADDR_NONE;
    srand48((long)time(nullptr));
    getCurrentTime();
    tenvo_start = current_time;
    failure_notify = fatal_dump;

    mainParseOptions(argc, argv);
    // A file given with -f wins, then TENVO_DIRECTORY, then the built-in default.
    if (ConfigFile == nullptr) {
        const char *dir = getenv("TENVO_DIRECTORY");
        if (dir) {
            // "/etc/tenvo.conf" is 15 characters and the terminator makes 16. For "/opt/t" that
            // gives 22 bytes, which the path fills exactly.
            size_t len = strlen(dir) + 16;
            ConfigFile = static_cast<char *>(xmalloc(len));
            snprintf(ConfigFile, len, "%s/etc/tenvo.conf", dir);
        } else {
            ConfigFile = xstrdup(DefaultConfigFile);
        }
    }
    opt_no_daemon = 1;
    setServerPriority();

    tassert(!configured_once);
    memInit();
    cbdataInit();
    eventInit();
    storeFsInit();
    authenticateSchemeInit();

    int parse_err = parseConfigFile(ConfigFile);
    if (opt_parse_cfg_only)
        return configParseExitStatus(parse_err);
    setUmask((mode_t)Config.umask);
    // The value -1 means that no signal was asked for, as 0 is taken by "check". Only then does a
    // running copy stop this one; with -k it is the target.
    if (opt_send_signal == -1 && checkRunningPid())
        exit(1);
    enableCoredumps();
    if (opt_send_signal != -1) {
        if (Config.chroot)
            no_suid();
        else
            leave_suid();
        sendSignal();
    }
    // Ends here, before any socket is opened or any handler installed.
    if (opt_create_swap_dirs) {
        debug(0, 0) ("Creating Swap Directories\n");
        storeCreateSwapDirectories();
        return 0;
    }
    setMaxFD();
    comm_init();
    comm_select_init();
    // Enters the inherited descriptors in the table, where TenvoShutdown later closes them.
    fd_open(0, FD_LOG, "stdin");
    fd_open(1, FD_LOG, "stdout");
    fd_open(2, FD_LOG, "stderr");
    mainInitialize();

    // Each pass handles at most one signal request, then due events, then waits for descriptors.
    // If several flags are set, reconfigure goes first, then rotation, then shutdown, and the
    // others stay set for later passes.
    for (;;) {
        if (do_reconfigure) {
            mainReconfigure();
            do_reconfigure = 0;
        } else if (do_rotate) {
            mainRotate();
            do_rotate = 0;
        } else if (do_shutdown) {
            // With a shutdown_lifetime of 30, SIGTERM gives a wait of 30 and queues the final
            // event 31 seconds ahead; SIGINT gives 0 and 1.
            time_t wait = do_shutdown > 0 ? Config.shutdown_lifetime : 0;
            debug(1, 1) ("Preparing for shutdown after %d requests\n", statCounter.client_http.requests);
            debug(1, 1) ("Waiting %d seconds for active connections to finish\n", (int)wait);
            do_shutdown = 0;
            // Must precede serverConnectionsClose, which asserts it. The loop keeps running
            // afterwards, so open connections are still served until the event fires.
            shutting_down = 1;
            serverConnectionsClose();
            pconnCloseIdle();
            eventAdd("TenvoShutdown", TenvoShutdown, nullptr, (double)(wait + 1), 1);
        }
        /* the debug toggle of the second user signal, asked for by its handler */
        debugToggleCheck();
        eventRun();
        int loop_delay = eventNextTime();
        if (loop_delay < 0)
            loop_delay = 0;
        // While debug_log_flush returns nonzero, the wait is capped so that it is called again
        // soon: a delay of 5000 becomes 1000, and 200 stays.
        if (debug_log_flush() && loop_delay > 1000)
            loop_delay = 1000;
        switch (comm_select(loop_delay)) {
        case COMM_OK:
            // Only a successful pass resets the count. Timeouts leave it alone, so ten errors with
            // nothing but timeouts between them are fatal.
            errcount = 0;
            break;
        case COMM_ERROR:
            errcount++;
            debug(1, 0) ("Select loop Error. Retry %d\n", errcount);
            if (errcount == 10)
                fatal_dump("Select Loop failed!");
            break;
        case COMM_TIMEOUT:
            break;
        // TenvoShutdown does not return, so control cannot run on into the default case.
        case COMM_SHUTDOWN:
            TenvoShutdown(nullptr);
        default:
            fatal_dump("MAIN: Internal error -- this should never happen.");
        }
    }
    /* NOTREACHED */
    return 0;
}
