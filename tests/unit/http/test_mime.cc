/*
 * The MIME table: lookups by file name (through encoding suffixes, without
 * regard to case), the lines the reader skips, and the icons it stores as
 * internal objects, checked against the table and icons this project ships.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "HttpHdrCc.h"
#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "comm.h"
#include "comm_select.h"
#include "fd.h"
#include "globals.h"
#include "internal.h"
#include "mime.h"
#include "msg_test_support.h"
#include "rfc1123.h"
#include "store.h"
#include "store_test_util.h"
#include "test_files.h"
#include "tools.h"

namespace {

using msgtest::LogCapture;

// The shipped files are read from the source tree, three levels above the test sources, so a
// change to the table or the icons is tested without installing anything.
const std::string kShipped = std::string(TENVO_TEST_SRCDIR) + "/../../../share";

/* A row of the test tables: what each lookup answers for a name. */
struct Lookup {
    const char *name;
    const char *type;           /* null: none */
    const char *encoding;
    // The file name from the table's icon column, or null when that column holds "-" or no row
    // matches.
    const char *icon;
    // 'A' for an ascii row, 'I' for a binary one. 'I' is also the answer for a name that no row
    // matches.
    char mode;
    int download;
    int view;
};

// Building a std::string from a null pointer is undefined, so null becomes a visible word. Both
// sides of a comparison go through here, and a failure message stays readable.
std::string
orNull(const char *s)
{
    return s ? s : "(null)";
}

// Asks all six lookups for each name. The checks do not stop at a failure, so one run shows every
// wrong column, with the name in the trace.
void
expectLookups(const std::vector<Lookup> &cases)
{
    for (const Lookup &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orNull(mimeGetContentType(c.name)), orNull(c.type));
        EXPECT_EQ(orNull(mimeGetContentEncoding(c.name)), orNull(c.encoding));
        EXPECT_EQ(orNull(mimeGetIcon(c.name)), orNull(c.icon));
        EXPECT_EQ(mimeGetTransferMode(c.name), c.mode);
        EXPECT_EQ(mimeGetDownloadOption(c.name), c.download);
        EXPECT_EQ(mimeGetViewOption(c.name), c.view);
    }
}

/* The icon column of a table file, read here apart from the module's reader. */
std::set<std::string>
iconsNamedIn(const std::string &path)
{
    std::set<std::string> icons;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // Without a '#' find() gives npos and substr() keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string pattern, type, icon;
        // A blank or comment line has no third word and is passed over, and "-" means the row has
        // no icon. Rows that share an icon add it to the set once.
        if (words >> pattern >> type >> icon && icon != "-")
            icons.insert(icon);
    }
    return icons;
}

class MimeTest : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        msgtest::msgModulesInit();
        storeTestTableInit();
        // Another suite in the same process may have set up this pool already, so it is made only
        // when it is absent.
        if (MemPools[MEM_4K_BUFFER] == nullptr)
            memDataInit(MEM_4K_BUFFER, "4K Buffer", 4096, 0);
        comm_init();
        comm_select_init();
    }

    void SetUp() override
    {
        msgtest::msgConfigDefaults();
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/tenvo-mime-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        getCurrentTime();
        // Written in mixed case on purpose for the URL tests, which expect the host as
        // cache.example.
        Config.visible_hostname = (char *)"Cache.Example";
        Config.unique_hostname = nullptr;
        Config.short_icon_urls = 0;
        // A directory that does not exist: tables loaded only for their lookups may name icons,
        // and none of them gets stored.
        Config.icon_directory = (char *)"/nonexistent/tenvo-icons";
    }

    void TearDown() override
    {
        mimeFreeMemory();
        // This must run before the host name is cleared, because the icons are found by a URL that
        // contains it.
        releaseIcons();
        Config.visible_hostname = nullptr;
        Config.icon_directory = nullptr;
        (void)system(("rm -rf " + dir).c_str());
    }

    /* Reads text as the table. */
    void load(const std::string &text)
    {
        const std::string path = dir + "/mime.conf";
        writeFile(path, text);
        mimeInit(path.c_str());
    }

    // Finds an icon by the public key of a GET for its internal URL, the way it is stored. The
    // answer is null when no such entry exists.
    static StoreEntry *icon(const std::string &name)
    {
        return storeGetPublic(internalStoreUri(MIME_ICON_URL_DIR, name.c_str()), METHOD_GET);
    }

    /* Icon entries from this test go, so the next one loads its own. */
    void releaseIcons()
    {
        // The set may hold names whose icon was not stored; those lookups give null and are passed
        // over.
        for (const std::string &name : loaded)
            if (StoreEntry *e = icon(name))
                storeRelease(e);
        loaded.clear();
    }

    std::string dir;
    std::set<std::string> loaded;   /* icon names a test may have stored */
};

// The columns are pattern, content type, icon, encoding, transfer mode and options, with "-" for
// none. The modes are spelled in several cases on purpose.
const char *const kTable =
    "# compression suffixes: no type, an encoding\n"
    "\\.gz$      -            z.png     gzip      binary  +download\n"
    "\\.bz2$     -            z.png     bzip2     binary\n"
    "\\.txt$     text/plain   text.png  -         ascii   +view\n"
    "\\.html?$   text/html    html.png  -         TEXT    +view +download\n"
    "\\.tar$     application/x-tar  -   -         binary  +download\n"
    "^READ\\.ME$ text/plain   -         -         Ascii\n"
    "\\.png$     image/png    -         -         binary\n";

TEST_F(MimeTest, LookupsGoThroughEncodingSuffixesAndIgnoreCase)
{
    load(kTable);
    // Under an encoding suffix the download flag follows the document's row and the view flag the
    // suffix's row. So notes.txt.gz has download 0 although the .gz row says +download, while
    // Page.HTML.GZ has download 1 from .html and view 0 from .gz.
    expectLookups({
        {"notes.txt", "text/plain", nullptr, "text.png", 'A', 0, 1},
        /* the document's type and icon, the compression's encoding, mode and flags */
        {"notes.txt.gz", "text/plain", "gzip", "text.png", 'I', 0, 0},
        {"a.tar.bz2.gz", "application/x-tar", "gzip", nullptr, 'I', 1, 0},
        {"page.htm", "text/html", nullptr, "html.png", 'A', 1, 1},
        /* patterns ignore case; "TEXT" and "Ascii" are ascii modes */
        {"NOTES.TXT", "text/plain", nullptr, "text.png", 'A', 0, 1},
        {"Page.HTML.GZ", "text/html", "gzip", "html.png", 'I', 1, 0},
        {"read.me", "text/plain", nullptr, nullptr, 'A', 0, 0},
        /* an encoding suffix over a name no row knows, or with no dot left */
        {"blob.gz", nullptr, "gzip", nullptr, 'I', 0, 0},
        {"x.bz2", nullptr, "bzip2", nullptr, 'I', 0, 0},
        /* no row matches */
        {"archive.zip", nullptr, nullptr, nullptr, 'I', 0, 0},
        {"", nullptr, nullptr, nullptr, 'I', 0, 0},
    });
    // With 0 the row of the outermost suffix is returned, the same .gz row for both names. With 1
    // encoding rows are passed through: x.gz leaves x, which no row matches, so the answer is
    // null.
    EXPECT_EQ(mimeGetEntry("notes.txt.gz", 0), mimeGetEntry("x.gz", 0));
    EXPECT_EQ(mimeGetEntry("x.gz", 1), nullptr);
    EXPECT_EQ(mimeGetEntry(nullptr, 1), nullptr);
}

TEST_F(MimeTest, IconUrlsAreShortOrNameThisCache)
{
    load(kTable);
    Config.http_port = nullptr;
    http_port_list port{};
    // The port is kept in network byte order, as in any sockaddr_in, and must come out as 3128 in
    // the URL.
    port.s.sin_port = htons(3128);
    Config.http_port = &port;
    // The result is an empty string and not null, both when no row matches and when the row has no
    // icon.
    EXPECT_EQ(std::string(mimeGetIconURL("archive.zip")), "");
    EXPECT_EQ(std::string(mimeGetIconURL("a.tar")), "");
    EXPECT_EQ(std::string(mimeGetIconURL("x.txt")), "http://cache.example:3128/tenvo-internal-static/icons/text.png");
    Config.short_icon_urls = 1;
    EXPECT_EQ(std::string(mimeGetIconURL("x.HTML")), "/tenvo-internal-static/icons/html.png");
    EXPECT_EQ(std::string(mimeGetIconURL("x.zip")), "");
    // port lives on this test's stack, so the global pointer to it must be cleared before the test
    // returns.
    Config.http_port = nullptr;
}

TEST_F(MimeTest, BadLinesAreSkippedWithTheirMessages)
{
    LogCapture log(25, 5);
    // The line is longer than the reader takes at once, so it arrives in pieces. The first piece
    // has its five fields and makes a row. The rest is only letters and must not keep the .after
    // row from loading.
    const std::string overlong = "\\.long$ text/long - - ascii " + std::string(6000, 'x') + "\n";
    load("# a comment line\n"
         "\n"
         "\\.four$  text/four  -  -\n"                      /* four fields */
         "\\.flag$  text/flag  -  -  ascii  +view +fast\n"  /* unknown flag */
         "(\\.paren$  text/paren  -  -  ascii\n"            /* bad pattern */
         "\\.crlf$  text/crlf  -  -  ascii\r\n"
         "\\.hash$  text/hash  -  -  ascii # +view\n"
         "   \t \n" +
         overlong +
         "\\.after$  text/after  -  -  ascii\n");
    // A row needs five fields, so .four is dropped. An unknown option costs only itself: .flag
    // keeps its +view. The CR must not stick to "ascii", and the +view behind '#' in the .hash row
    // is a comment, hence view 0.
    expectLookups({
        {"x.four", nullptr, nullptr, nullptr, 'I', 0, 0},
        {"x.flag", "text/flag", nullptr, nullptr, 'A', 0, 1},
        {"x.paren", nullptr, nullptr, nullptr, 'I', 0, 0},
        {"x.crlf", "text/crlf", nullptr, nullptr, 'A', 0, 0},
        {"x.hash", "text/hash", nullptr, nullptr, 'A', 0, 0},
        /* the long line's first piece is a row; its unknown "flag" is dropped */
        {"x.long", "text/long", nullptr, nullptr, 'A', 0, 0},
        {"x.after", "text/after", nullptr, nullptr, 'A', 0, 0},
    });
    const std::string text = log.text();
    EXPECT_NE(text.find("mimeInit: parse error: '\\.four$  text/four  -  -'\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mimeInit: unknown option: '+fast' (\\.flag$  text/flag  -  -  ascii  +view +fast)\n"),
              std::string::npos);
    EXPECT_NE(text.find("mimeInit: regcomp error: '(\\.paren$  text/paren  -  -  ascii'\n"), std::string::npos);
    // A line of nothing but blanks is reported as a parse error, unlike the comment line, whose
    // text must not appear in the log at all.
    EXPECT_NE(text.find("mimeInit: parse error: '   \t '\n"), std::string::npos);
    EXPECT_NE(text.find("mimeInit: added '\\.after$  text/after  -  -  ascii'\n"), std::string::npos);
    EXPECT_EQ(text.find("comment"), std::string::npos);
    EXPECT_NE(text.find("Loaded Icons.\n"), std::string::npos);
}

TEST_F(MimeTest, MissingTableKeepsTheTableItHas)
{
    load(kTable);
    LogCapture log(25, 1);
    const std::string missing = dir + "/none.conf";
    // Neither a file that cannot be opened nor a null path may empty the table. Error 2 is ENOENT,
    // and a.txt must still be answered from kTable.
    mimeInit(missing.c_str());
    mimeInit(nullptr);
    EXPECT_NE(log.text().find("mimeInit: " + missing + ": (2) No such file or directory\n"), std::string::npos) << log.text();
    EXPECT_STREQ(mimeGetContentType("a.txt"), "text/plain");
    mimeFreeMemory();
    // With the table freed, lookups answer as for an unknown name: no type, and binary mode.
    EXPECT_EQ(mimeGetContentType("a.txt"), nullptr);
    EXPECT_EQ(mimeGetTransferMode("a.txt"), 'I');
}

TEST_F(MimeTest, ShippedTableKnowsTheUsualSuffixes)
{
    mimeInit((kShipped + "/mime.conf").c_str());
    // The shipped table has a default row, which changes two results from the small table above: a
    // name with no known suffix gets the unknown icon and download 1, and so does blob.gz once .gz
    // is passed through. pkg.tgz gets both a type and an encoding from one suffix.
    expectLookups({
        {"index.html", "text/html", nullptr, "icon-html.png", 'A', 0, 1},
        {"README.TXT", "text/plain", nullptr, "icon-text.png", 'A', 0, 1},
        {"paper.pdf", "application/pdf", nullptr, "icon-document.png", 'I', 1, 0},
        {"Photo.JPG", "image/jpeg", nullptr, "icon-image.png", 'I', 0, 1},
        {"song.mp3", "audio/mpeg", nullptr, "icon-sound.png", 'I', 1, 0},
        {"clip.mp4", "video/mp4", nullptr, "icon-movie.png", 'I', 1, 0},
        {"src.tar.gz", "application/x-tar", "gzip", "icon-archive.png", 'I', 1, 0},
        {"notes.txt.bz2", "text/plain", "bzip2", "icon-text.png", 'I', 0, 0},
        {"old.tar.Z", "application/x-tar", "compress", "icon-archive.png", 'I', 1, 0},
        {"pkg.tgz", "application/x-tar", "gzip", "icon-archive.png", 'I', 1, 0},
        {"main.c", "text/plain", nullptr, "icon-text.png", 'A', 0, 1},
        /* the default row: no type, the unknown icon, binary */
        {"data.xyz", nullptr, nullptr, "icon-unknown.png", 'I', 1, 0},
        {"blob.gz", nullptr, "gzip", "icon-unknown.png", 'I', 1, 0},
        {"internal-dir", nullptr, nullptr, "icon-dir.png", 'A', 0, 0},
        {"internal-unknown", nullptr, nullptr, "icon-unknown.png", 'I', 0, 0},
    });
    /* every name the gateways ask for has its icon */
    for (const char *name : {"internal-dirup", "internal-dir", "internal-link", "internal-view", "internal-download",
                             "internal-menu", "internal-text", "internal-index", "internal-binary", "internal-telnet",
                             "internal-image", "internal-movie", "internal-sound", "internal-unknown"}) {
        const char *i = mimeGetIcon(name);
        // Asserted, not expected, because the next line builds a std::string from the pointer. For
        // internal-dirup the icon must be icon-dirup.png.
        ASSERT_NE(i, nullptr) << name;
        EXPECT_EQ(std::string(i), "icon-" + std::string(name + strlen("internal-")) + ".png");
    }
}

TEST_F(MimeTest, EveryShippedIconIsStoredWithItsHeaders)
{
    const std::string table = kShipped + "/mime.conf";
    const std::string icons = kShipped + "/icons";
    std::set<std::string> named = iconsNamedIn(table);
    // Set before the table is read, so TearDown releases the icons even when an assertion ends
    // this test early.
    loaded = named;
    // Guards against a table that was not read: with an empty set the loop below would check
    // nothing and pass.
    ASSERT_GE(named.size(), 10u);
    Config.icon_directory = (char *)icons.c_str();
    LogCapture log(25, 3);
    mimeInit(table.c_str());
    const std::string text = log.text();
    // Messages of this kind report an icon that could not be loaded, and with the shipped files
    // there must be none.
    EXPECT_EQ(text.find("mimeLoadIconFile"), std::string::npos) << text;
    for (const std::string &name : named) {
        SCOPED_TRACE(name);
        const std::string path = icons + "/" + name;
        struct stat sb;
        ASSERT_EQ(stat(path.c_str(), &sb), 0);
        StoreEntry *e = icon(name);
        ASSERT_NE(e, nullptr);
        const std::string url = internalStoreUri(MIME_ICON_URL_DIR, name.c_str());
        EXPECT_EQ(url, "internal://cache.example/tenvo-internal-static/icons/" + name);
        /* once per icon, however many rows name it */
        const std::string line = "Loaded icon " + url + "\n";
        // Equal first and last positions mean the line occurs at most once. They are also equal
        // when it is missing, so the next check is needed too.
        EXPECT_EQ(text.find(line), text.rfind(line));
        EXPECT_NE(text.find(line), std::string::npos);

        EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_SPECIAL));
        EXPECT_FALSE(EBIT_TEST(e->flags, KEY_PRIVATE));
        EXPECT_FALSE(EBIT_TEST(e->flags, RELEASE_REQUEST));
        EXPECT_EQ(e->store_status, STORE_OK);
        // The loader has let go of its lock; the entry must stay in the store without one.
        EXPECT_EQ(e->lock_count, 0);
        EXPECT_EQ(e->lastmod, sb.st_mtime);
        // The entry has no expiry time of its own and the reply no Expires header. The lifetime is
        // given by the max-age checked below, 86400 seconds or one day.
        EXPECT_EQ(e->expires, -1);
        EXPECT_EQ(e->timestamp, tenvo_curtime);
        ASSERT_NE(e->mem_obj, nullptr);
        /* kept in memory, its request let go when it was unlocked */
        EXPECT_EQ(e->mem_status, IN_MEMORY);

        /* the entry holds the packed reply and then the file's bytes */
        const HttpReply *rep = e->mem_obj->reply;
        EXPECT_EQ(rep->sline.status, 200);
        EXPECT_EQ(rep->sline.version.major, 1u);
        EXPECT_EQ(rep->sline.version.minor, 0u);
        EXPECT_STREQ(httpHeaderGetStr(&rep->header, HDR_CONTENT_TYPE), "image/png");
        EXPECT_EQ(httpHeaderGetSize(&rep->header, HDR_CONTENT_LENGTH), (int64_t)sb.st_size);
        EXPECT_EQ(httpHeaderGetTime(&rep->header, HDR_LAST_MODIFIED), sb.st_mtime);
        EXPECT_FALSE(httpHeaderHas(&rep->header, HDR_EXPIRES));
        // The parsed directives belong to the caller and are destroyed below; the cast there only
        // undoes the const given here.
        const HttpHdrCc *cc = httpHeaderGetCc(&rep->header);
        ASSERT_NE(cc, nullptr);
        EXPECT_EQ(cc->max_age, 86400);
        httpHdrCcDestroy(const_cast<HttpHdrCc *>(cc));

        // inmem_hi is the end of the data in memory, so the buffer takes the whole object, head
        // and body, in one copy.
        std::string object((size_t)e->mem_obj->inmem_hi, '\0');
        ASSERT_EQ(stmemCopy(&e->mem_obj->data, 0, object.data(), object.size()), (ssize_t)object.size());
        ASSERT_GT(rep->hdr_sz, 0);
        const std::string head = object.substr(0, (size_t)rep->hdr_sz);
        // 17 is the length of the status line with its CR and LF.
        EXPECT_EQ(head.compare(0, 17, "HTTP/1.0 200 OK\r\n"), 0) << head;
        EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
        EXPECT_NE(head.find("\r\nLast-Modified: " + std::string(mkrfc1123(sb.st_mtime)) + "\r\n"), std::string::npos);
        EXPECT_NE(head.find("\r\nCache-Control: max-age=86400\r\n"), std::string::npos);
        // hdr_sz is the boundary: everything behind it must equal the file byte for byte.
        EXPECT_EQ(object.substr((size_t)rep->hdr_sz), readFile(path));
        EXPECT_EQ(objectLen(e), rep->hdr_sz + (int64_t)sb.st_size);
    }
    EXPECT_NE(text.find("Loaded Icons.\n"), std::string::npos);

    /* a reconfigure reads the table again and keeps the stored icons */
    std::map<std::string, StoreEntry *> before;
    for (const std::string &name : named)
        before[name] = icon(name);
    LogCapture again(25, 3);
    mimeInit(table.c_str());
    // No icon is loaded a second time, and the pointers compared below show that the entries
    // themselves were kept and not replaced by equal ones.
    EXPECT_EQ(again.text().find("Loaded icon "), std::string::npos);
    for (const std::string &name : named)
        EXPECT_EQ(icon(name), before[name]) << name;
}

TEST_F(MimeTest, EveryShippedIconFileIsNamedByTheTable)
{
    std::set<std::string> named = iconsNamedIn(kShipped + "/mime.conf");
    std::set<std::string> files;
    const std::string listing = kShipped + "/icons";
    // The deleter closes the directory on every way out, the failed assertion included; a null
    // pointer is not passed to it.
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(listing.c_str()), closedir);
    ASSERT_NE(d, nullptr);
    while (struct dirent *de = readdir(d.get()))
        if (de->d_name[0] != '.')
            files.insert(de->d_name);
    // Comparing the sets works in both directions: a file that no row names fails, and so does a
    // named icon without a file.
    EXPECT_EQ(files, named);
}

TEST_F(MimeTest, IconsThatCannotBeReadAreSkipped)
{
    const std::string icons = dir + "/icons";
    ASSERT_EQ(mkdir(icons.c_str(), 0755), 0);
    writeFile(icons + "/here.png", "PNGDATA");
    Config.icon_directory = (char *)icons.c_str();
    loaded = {"here.png", "gone.png", "long.png"};
    LogCapture log(25, 0);
    // The ^gone$ and ^here$ rows have no content type. An icon's type is looked up by its own file
    // name, which is why the .png row is needed for here.png to load.
    load("^gone$  -  gone.png  -  binary\n"
         "^here$  -  here.png  -  binary\n"
         "\\.png$  image/png  -  -  binary\n");
    EXPECT_NE(log.text().find("mimeLoadIconFile: " + icons + "/gone.png: (2) No such file or directory\n"),
              std::string::npos);
    EXPECT_EQ(icon("gone.png"), nullptr);
    ASSERT_NE(icon("here.png"), nullptr);
    // The seven bytes of PNGDATA.
    EXPECT_EQ(icon("here.png")->mem_obj->reply->content_length, 7);

    /* a path too long for its buffer is not cut down to another file's name */
    const std::string deep = std::string(255, 'd');
    // The directory's 255 letters, a slash and long.png make a path of 264 characters. Error 36 is
    // ENAMETOOLONG on Linux.
    Config.icon_directory = (char *)deep.c_str();
    LogCapture log2(25, 0);
    load("^long$  -  long.png  -  binary\n"
         "\\.png$  image/png  -  -  binary\n");
    EXPECT_NE(log2.text().find("mimeLoadIconFile: " + deep + "/long.png: (36) File name too long\n"), std::string::npos) << log2.text();
    EXPECT_EQ(icon("long.png"), nullptr);
}

TEST_F(MimeTest, IconWithoutContentTypeStopsTheProcess)
{
    // EXPECT_DEATH runs the load in a child process, so this one keeps running. folder.bmp matches
    // no row with a type, and the process must end with this message on stderr.
    EXPECT_DEATH(load("^internal-dir$  -  folder.bmp  -  ascii\n"
                      "\\.png$  image/png  -  -  binary\n"),
                 "Unknown icon format while reading mime.conf");
}

} // namespace
