// The configuration file and path resolution, reached from inside the
// library, and the exported lookup as this process sees it.

#include "config-file.h"
#include "paths.h"
#include "qnplatform-config.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace qnplatform
{
namespace
{

using OptStr = std::optional<std::string>;

// One input for parseConfig. The app and content fields are compared only when ok is true.
struct ParseCase {
    const char *name;
    std::string text;
    bool ok;
    OptStr app;
    OptStr content;
};

// The NUL row passes its length, 18, because a string built from the bare literal would stop after
// "/a", at 15 characters, and so test ordinary text instead.
const ParseCase parse_cases[] = {
    {"empty file", "", true, {}, {}},
    {"comments and blank lines", "# platform paths\n\n   \n\t# more\n", true, {}, {}},
    {"both keys", "user_app_dir=/srv/apps\nuser_content_dir=/srv/content\n", true, "/srv/apps",
     "/srv/content"},
    {"spaces around key and value",
     "  user_app_dir \t=  /srv/my apps  \n",
     true,
     "/srv/my apps",
     {}},
    {"CRLF line ends", "user_content_dir=/srv/c\r\n", true, {}, "/srv/c"},
    {"no final newline", "user_app_dir=~/apps", true, "~/apps", {}},
    {"later line wins", "user_app_dir=/a\nuser_app_dir=/b\n", true, "/b", {}},
    {"unknown keys ignored", "user_cache_dir=/x\nuser_app_dir=/a\n", true, "/a", {}},
    {"value may hold '='", "user_app_dir=/a=b\n", true, "/a=b", {}},
    {"line without '='", "user_app_dir /a\n", false, {}, {}},
    {"empty key", "=/a\n", false, {}, {}},
    {"empty value", "user_app_dir=\n", false, {}, {}},
    {"NUL byte", std::string("user_app_dir=/a\0b\n", 18), false, {}, {}},
};

TEST(ParseConfig, Table)
{
    for (const ParseCase &c : parse_cases) {
        SCOPED_TRACE(c.name);
        const auto got = parseConfig(c.text);
        // An ASSERT returns from the test body, so a mismatch here also skips the rows after it.
        ASSERT_EQ(got.has_value(), c.ok);
        if (!got)
            continue;
        EXPECT_EQ(got->user_app_dir, c.app);
        EXPECT_EQ(got->user_content_dir, c.content);
    }
}

struct ExpandCase {
    const char *value;
    OptStr home;
    OptStr want;
};

// Only a leading "/" or "~/" is accepted, so "~" and "~apps" resolve to nothing even with a home.
// An absolute value needs no home at all.
const ExpandCase expand_cases[] = {
    {"/srv/apps", "/home/owner", "/srv/apps"},
    {"/srv/apps", {}, "/srv/apps"},
    {"~/apps_rw", "/home/owner", "/home/owner/apps_rw"},
    {"~/apps_rw", "/home/owner/", "/home/owner/apps_rw"},
    {"~/apps_rw", "/", "/apps_rw"},
    {"~/apps_rw", {}, {}},
    {"apps_rw", "/home/owner", {}},
    {"~apps", "/home/owner", {}},
    {"~", "/home/owner", {}},
    {"./apps", "/home/owner", {}},
};

TEST(ExpandPath, Table)
{
    for (const ExpandCase &c : expand_cases) {
        // A missing home is spelled out as "(none)" so that the trace of a failing row can tell it
        // from a real one.
        SCOPED_TRACE(std::string(c.value) + " with home " + c.home.value_or("(none)"));
        EXPECT_EQ(expandPath(c.value, c.home), c.want);
    }
}

TEST(ResolvePaths, DefaultsLiveUnderHome)
{
    const Paths p = resolvePaths({ConfigStatus::absent, {}}, "/home/owner");
    EXPECT_EQ(p.user_app_dir, "/home/owner/apps_rw");
    EXPECT_EQ(p.user_content_dir, "/home/owner/content");
}

TEST(ResolvePaths, FileOverridesEachKeyOnItsOwn)
{
    // Only one key is set, so the other has to fall back to its default under the home directory.
    Overrides o;
    o.user_content_dir = "/srv/media";
    const Paths p = resolvePaths({ConfigStatus::loaded, o}, "/home/owner");
    EXPECT_EQ(p.user_app_dir, "/home/owner/apps_rw");
    EXPECT_EQ(p.user_content_dir, "/srv/media");
}

TEST(ResolvePaths, NothingWithoutHomeOrWithAnUnusableFile)
{
    // The absolute override survives a missing home, while the content path falls back to
    // "~/content", which cannot be expanded without one.
    Overrides o;
    o.user_app_dir = "/srv/apps";
    const Paths no_home = resolvePaths({ConfigStatus::loaded, o}, std::nullopt);
    EXPECT_EQ(no_home.user_app_dir, "/srv/apps");
    EXPECT_EQ(no_home.user_content_dir, std::nullopt);

    // The same absolute override is passed again: the unusable status must win over values that
    // would otherwise resolve.
    const Paths unusable = resolvePaths({ConfigStatus::unusable, o}, "/home/owner");
    EXPECT_EQ(unusable.user_app_dir, std::nullopt);
    EXPECT_EQ(unusable.user_content_dir, std::nullopt);
}

struct TrustCase {
    const char *name;
    mode_t mode;
    uid_t uid;
    bool trusted;
};

// Each refused row breaks one condition. 0664 sets only the group write bit and 0646 only the
// world write bit, so both bits are tested separately; the directory and the FIFO fail on file
// type alone.
const TrustCase trust_cases[] = {
    {"root, 0644", S_IFREG | 0644, 0, true},
    {"root, 0600", S_IFREG | 0600, 0, true},
    {"root, 0444", S_IFREG | 0444, 0, true},
    {"root, group-writable", S_IFREG | 0664, 0, false},
    {"root, world-writable", S_IFREG | 0646, 0, false},
    {"another owner", S_IFREG | 0644, 1000, false},
    {"a directory", S_IFDIR | 0755, 0, false},
    {"a FIFO", S_IFIFO | 0644, 0, false},
};

TEST(ConfigTrusted, Table)
{
    for (const TrustCase &c : trust_cases) {
        SCOPED_TRACE(c.name);
        // The braces zero the other fields, so the verdict rests on the mode and owner set below.
        struct stat st {
        };
        st.st_mode = c.mode;
        st.st_uid = c.uid;
        EXPECT_EQ(configTrusted(st), c.trusted);
    }
}

TEST(LoadConfig, MissingFileMeansDefaults)
{
    EXPECT_EQ(loadConfig("/nonexistent-dir/qnplatform.conf").status, ConfigStatus::absent);
}

TEST(Getenv, UnknownIdsAreNull)
{
    // The list includes the direct neighbours of the two known ids, 71 and 75.
    for (int id : {-1, 0, 1, 70, 72, 74, 76, 1000}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(qnplatform_getenv(id), nullptr);
    }
}

TEST(Getenv, KnownIdsAreStableAndMatchTheResolution)
{
    const char *config = std::getenv("QNPLATFORM_TEST_CONFIG_FILE");
    // The library's own file path is fixed when it is built. This variable has to name that same
    // file, or one that resolves alike, for the comparison below to hold.
    ASSERT_NE(config, nullptr);
    const Paths want = resolvePaths(loadConfig(config), realUserHome());

    const char *app = qnplatform_getenv(QNPLATFORM_USER_APP_DIR);
    const char *content = qnplatform_getenv(QNPLATFORM_USER_CONTENT_DIR);
    // A null result becomes an empty optional, because a std::string must not be built from a null
    // pointer.
    EXPECT_EQ(app ? OptStr(app) : std::nullopt, want.user_app_dir);
    EXPECT_EQ(content ? OptStr(content) : std::nullopt, want.user_content_dir);
    // Callers keep the pointers: later calls hand out the same strings.
    EXPECT_EQ(qnplatform_getenv(QNPLATFORM_USER_APP_DIR), app);
    // EXPECT_EQ on two char pointers compares addresses, not text, so an equal string at another
    // place would fail.
    EXPECT_EQ(qnplatform_getenv(QNPLATFORM_USER_CONTENT_DIR), content);
}

} // namespace
} // namespace qnplatform
