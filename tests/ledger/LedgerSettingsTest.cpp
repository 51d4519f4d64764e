#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ledger/LedgerSettings.h"
#include "platform/LocalSystem.h"
#include "tests/support/TestSupport.h"

namespace ts {
namespace {

TEST(LedgerSettingsTest, KeysOfTheConfiguration) {
    test::TempDir dir;
    const std::string app = dir.Dir();
    const std::string host = HostName();
    struct Case {
        const char* cfg;
        bool off;
        std::string location;
        bool verify;
        std::string station;
    };
    const std::vector<Case> cases = {
        {"", false, app + "tagsmith.ledger", false, host},
        {"[Option]\r\nledger=\r\nverify=0\r\nstation=\r\n", false, app + "tagsmith.ledger", false,
         host},
        {"[Option]\r\nledger=off\r\nverify=1\r\n", true, "", true, host},
        {"[Option]\r\nLEDGER = OFF\r\n", true, "", false, host},
        {"[Option]\r\nledger=data/line3.ledger\r\nstation=line 3\r\n", false,
         app + "data/line3.ledger", false, "line 3"},
        {"[Option]\r\nledger=/srv/ledgers/a.ledger\r\nverify=7\r\n", false, "/srv/ledgers/a.ledger",
         true, host},
        {"[Option]\r\nledger=postgresql://u:pw@db/line\r\n", false, "postgresql://u:pw@db/line",
         false, host},
    };
    for (const auto& c : cases) {
        test::WriteFile(dir.Path() / "tagsmith.cfg", c.cfg);
        const LedgerSettings s = ReadLedgerSettings(app + "tagsmith.cfg", app);
        EXPECT_EQ(s.off, c.off) << c.cfg;
        if (!c.off) {
            EXPECT_EQ(s.location, c.location) << c.cfg;
        }
        EXPECT_EQ(s.verify, c.verify) << c.cfg;
        EXPECT_EQ(s.station, c.station) << c.cfg;
    }
    EXPECT_FALSE(host.empty());
}

TEST(LedgerSettingsTest, OpeningFromTheSettings) {
    test::TempDir dir;
    LedgerSettings s;
    s.off = true;
    std::unique_ptr<IdLedger> l;
    EXPECT_TRUE(OpenLedger(s, {}, &l).ok());
    EXPECT_FALSE(l) << "off: no ledger, and no error";

    s.off = false;
    s.location = dir.Dir() + "x.ledger";
    s.station = "line 3";
    bool created = false;
    ASSERT_TRUE(OpenLedger(s, {}, &l, &created).ok());
    ASSERT_TRUE(l);
    EXPECT_TRUE(created);
    EXPECT_EQ(l->Station(), "line 3");
    EXPECT_EQ(l->Describe(), dir.Dir() + "x.ledger");

    // A shared ledger whose server is not there (nothing listens on port 1),
    // and a kind of ledger this program does not know: clear statuses, no
    // credentials in the message.
    struct Case {
        const char* location;
        LedgerStatus status;
        const char* shows;
    };
    const std::vector<Case> cases = {
        {"postgresql://tagsmith:s3cret@localhost:1/line?password=other", LedgerStatus::Offline,
         "postgresql://***@localhost:1/line: cannot be opened: the server cannot be reached"},
        {"POSTGRES://tagsmith:s3cret@localhost:1/line", LedgerStatus::Offline,
         "POSTGRES://***@localhost:1/line"},
        {"mysql://tagsmith:s3cret@db.local:5432/line?password=other", LedgerStatus::Unsupported,
         "mysql://***@db.local:5432/line: not a kind of ledger"},
    };
    for (const auto& c : cases) {
        s.location = c.location;
        const LedgerResult r = OpenLedger(s, {}, &l);
        EXPECT_EQ(r.status, c.status) << c.location << ": " << r.message;
        EXPECT_FALSE(l);
        EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("other"), std::string::npos) << r.message;
        EXPECT_NE(r.message.find(c.shows), std::string::npos) << r.message;
    }
}

TEST(LedgerSettingsTest, DisplayNameHidesCredentials) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/srv/a.ledger", "/srv/a.ledger"},
        {"postgresql://db/line", "postgresql://db/line"},
        {"postgresql://u:p@db/line", "postgresql://***@db/line"},
        {"postgresql://u:p@w@db", "postgresql://***@db"},
        {"postgres://db/line?sslmode=require&password=x", "postgres://db/line"},
        {"postgresql://u:p@db#frag", "postgresql://***@db"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(LedgerDisplayName(in), out) << in;
}

}  // namespace
}  // namespace ts
