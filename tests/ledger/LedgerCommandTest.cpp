// tagsmith-cli ledger and journal, on a private application folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ledger/SqliteLedger.h"
#include "tests/support/TestSupport.h"

namespace ts {
namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

class LedgerCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::InstallApp(app.Path(), {"tagsmith-cli", "tagsmith.cfg"});
        // Two stations wrote into this ledger; st1 left A3 reserved.
        for (const char* station : {"st1", "st2"}) {
            LedgerOpenOptions o;
            o.station = station;
            o.clockMs = [this] { return now += 1000; };
            std::unique_ptr<SqliteLedger> l;
            ASSERT_TRUE(SqliteLedger::Open(Ledger(), o, &l).ok());
            for (int i = 1; i <= 3; ++i) {
                Attempt a;
                a.id = (station[2] == '1' ? u"A" : u"B") + std::u16string(1, u'0' + i);
                a.source = IdSource::FromFile(std::string(64, 'c'), "b7.ids", i);
                a.device.port = "E";
                Reservation r;
                ASSERT_TRUE(l->Reserve(a, false, &r).ok());
                if (station[2] == '1' && i == 3) continue;
                ASSERT_TRUE((i == 2 ? l->Release(r, 1) : l->MarkWritten(r)).ok());
            }
        }
    }

    std::string Ledger() const { return app.Dir() + "tagsmith.ledger"; }

    int Run(const std::string& args) {
        const std::string errPath = (dir.Path() / "stderr.txt").string();
        const int rc = test::RunCommand(
            Quote(app.Dir() + "tagsmith-cli") + " " + args + " 2>" + Quote(errPath), &out);
        err = test::ReadFile(errPath);
        return rc;
    }

    test::TempDir app, dir;
    std::string out, err;
    int64_t now = 1700000000000;  // 2023-11-14T22:13:20Z
};

TEST_F(LedgerCommandTest, StatusCountsByStateAndListsReservations) {
    ASSERT_EQ(Run("ledger status"), 0) << err;
    EXPECT_EQ(out,
              "ledger: " + Ledger() +
                  "\nreserved: 1\nwritten: 3\nverified: 0\nreleased: 2\nin doubt: 0\nreplaced: 0\n"
                  "reserved IDs (check the device, then: tagsmith-cli ledger confirm ID if "
                  "it holds it, else tagsmith-cli ledger release ID):\n"
                  "  A3  2023-11-14T22:13:25.000Z  station st1  device port E\n");
}

// A reservation of a run that is alive is being written now: listed as
// such, and neither released nor confirmed.
TEST_F(LedgerCommandTest, ALiveRunsReservationIsNotSettled) {
    LedgerOpenOptions o;
    o.station = "st3";
    std::unique_ptr<SqliteLedger> run;
    ASSERT_TRUE(SqliteLedger::Open(Ledger(), o, &run).ok());
    Attempt a;
    a.id = u"C1";
    a.device.port = "F";
    Reservation r;
    ASSERT_TRUE(run->Reserve(a, false, &r).ok());
    ASSERT_EQ(Run("ledger status"), 0) << err;
    EXPECT_NE(out.find("  C1  "), std::string::npos) << out;
    EXPECT_NE(out.find("station st3  device port F  (being written now)\n"), std::string::npos)
        << out;
    for (const char* op : {"release", "confirm"}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(Run(std::string("ledger ") + op + " C1"), 1);
        EXPECT_NE(err.find("ID C1 is being written now by a run of station st3 that is alive"),
                  std::string::npos)
            << err;
    }
    run.reset();
    EXPECT_EQ(Run("ledger release C1"), 0) << err;
}

// The operator's two answers to A3, each on the same starting ledger; then
// neither changes an ID that is not reserved.
TEST_F(LedgerCommandTest, ReleaseOrConfirmAReservedIdOnly) {
    struct Outcome {
        const char* args;
        const char* says;
        const char* counts;     // in `ledger status` afterwards
        const char* journal;    // the operator's row in the CSV journal
        const char* refusedAs;  // A3's state in the refusals afterwards
    };
    const std::vector<Outcome> outcomes = {
        {"ledger release A3",
         "released A3 (reserved 2023-11-14T22:13:25.000Z, station st1, device port E)\n",
         "reserved: 0\nwritten: 3\nverified: 0\nreleased: 3\nin doubt: 0\nreplaced: 0\n",
         ",release,,,,,,,,A3,port E,,,,,0,0,0\n", "released"},
        {"ledger confirm A3",
         "confirmed as written A3 (reserved 2023-11-14T22:13:25.000Z, station st1, device port E)"
         "\n",
         "reserved: 0\nwritten: 4\nverified: 0\nreleased: 2\nin doubt: 0\nreplaced: 0\n",
         ",confirm,,,,,,,,A3,port E,,,,,0,0,0\n", "written"},
    };
    const std::string start = test::ReadFile(Ledger());
    for (const Outcome& o : outcomes) {
        SCOPED_TRACE(o.args);
        test::WriteFile(Ledger(), start);
        ASSERT_EQ(Run(o.args), 0) << err;
        EXPECT_EQ(out, o.says);
        ASSERT_EQ(Run("ledger status"), 0) << err;
        EXPECT_NE(out.find(o.counts), std::string::npos) << out;
        EXPECT_EQ(out.find("reserved IDs"), std::string::npos) << out;
        ASSERT_EQ(Run("journal --csv -"), 0) << err;
        EXPECT_NE(out.find(o.journal), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8) << out;

        struct Case {
            std::string args;
            int status;
            std::string says;
        };
        const std::vector<Case> cases = {
            {"ledger release A3", 1, "A3 is not reserved (it is " + std::string(o.refusedAs) + ")"},
            {"ledger confirm A3", 1, "A3 is not reserved (it is " + std::string(o.refusedAs) + ")"},
            {"ledger release A1", 1, "A1 is not reserved (it is written)"},
            {"ledger confirm A1", 1, "A1 is not reserved (it is written)"},
            {"ledger confirm A2", 1, "A2 is not reserved (it is released)"},
            {"ledger release ZZ", 1, "ZZ is not reserved (not in the ledger)"},
            {"ledger confirm ZZ", 1, "ZZ is not reserved (not in the ledger)"},
            {"ledger release", 2, "usage"},
            {"ledger confirm", 2, "usage"},
            {"ledger release A1 A2", 2, "usage"},
            {"ledger confirm A1 A2", 2, "usage"},
            {"ledger", 2, "usage"},
            {"ledger forget A1", 2, "usage"},
        };
        std::string before;
        ASSERT_EQ(Run("journal --csv -"), 0) << err;
        before = out;
        for (const auto& c : cases) {
            EXPECT_EQ(Run(c.args), c.status) << c.args;
            EXPECT_NE(err.find(c.says), std::string::npos) << c.args << ": " << err;
            EXPECT_TRUE(out.empty()) << c.args << ": " << out;
        }
        ASSERT_EQ(Run("journal --csv -"), 0) << err;
        EXPECT_EQ(out, before) << "a refusal changes nothing";
        ASSERT_EQ(Run("ledger status"), 0) << err;
        EXPECT_NE(out.find(o.counts), std::string::npos) << out;
    }
}

TEST_F(LedgerCommandTest, JournalAsCsvAndAsLines) {
    ASSERT_EQ(Run("journal --csv -"), 0) << err;
    const std::string all = out;
    EXPECT_EQ(all.rfind("time,station,mode,", 0), 0u) << all;
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 7);
    EXPECT_NE(all.find("\n2023-11-14T22:13:21.000Z,st1,write,file," + std::string(64, 'c') +
                       ",b7.ids,1,,,,A1,,,,,E,0,"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find(",A3,,,,,E,,0,0\n"), std::string::npos) << "unfinished: no result\n" << all;

    ASSERT_EQ(Run("journal --since 2023-11-14T22:13:25 --csv -"), 0) << err;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;

    const std::string file = (dir.Path() / "journal.csv").string();
    test::WriteFile(file, "an earlier export");
    ASSERT_EQ(Run("journal --csv " + Quote(file)), 0) << err;
    EXPECT_EQ(test::ReadFile(file), all);
    EXPECT_NE(err.find("6 attempts written"), std::string::npos) << err;

    ASSERT_EQ(Run("journal"), 0) << err;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6);
    EXPECT_NE(out.find("2023-11-14T22:13:23.000Z  st1  write  A2  file b7.ids:2  port E  result 1"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  A3  file b7.ids:3  port E  unfinished"), std::string::npos) << out;
}

TEST_F(LedgerCommandTest, JournalUsageAndOutputErrors) {
    struct Case {
        const char* args;
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"journal --since yesterday", 2, "not a time: yesterday"},
        {"journal --since", 2, "usage"},
        {"journal --csv", 2, "usage"},
        {"journal --csv - --csv -", 2, "usage"},
        {"journal --verbose x", 2, "usage"},
        {"journal --csv /nonexistent-folder/j.csv", 1, "cannot write /nonexistent-folder/j.csv"},
        {"journal --csv - >/dev/full", 1, "standard output"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run(c.args), c.status) << c.args;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.args << ": " << err;
    }
}

// The export replaces a regular file only, never the ledger it reads (under
// any name) nor a file of the application folder; a FIFO or a character
// device gets the CSV as a stream and stays what it is.
TEST_F(LedgerCommandTest, JournalCsvNeverReplacesTheLedgerOrTheApplicationFolder) {
    ASSERT_EQ(Run("journal --csv -"), 0) << err;
    const std::string all = out;
    const std::string other = dir.Dir() + "other.ledger";
    fs::copy_file(Ledger(), other);
    fs::create_symlink(Ledger(), dir.Path() / "link.ledger");
    fs::create_hard_link(Ledger(), dir.Path() / "hard.ledger");
    const std::string viaParent =
        dir.Dir() + "../" + app.Path().filename().string() + "/tagsmith.ledger";

    struct Case {
        std::string args;
        std::string target;
        const char* says;
    };
    const std::vector<Case> refused = {
        {"", Ledger(), "is the ledger"},
        {"", viaParent, "is the ledger"},
        {"", dir.Dir() + "link.ledger", "is the ledger"},
        {"", dir.Dir() + "hard.ledger", "is the ledger"},
        {"", Ledger() + "-wal", "is the ledger or one of its files"},
        {"", Ledger() + "-journal", "is the ledger or one of its files"},
        {"--ledger " + Quote(other) + " ", other, "is the ledger"},
        {"--ledger " + Quote(other) + " ", other + "-shm", "is the ledger or one of its files"},
        {"", app.Dir() + "tagsmith.cfg", "application folder"},
        {"", app.Dir() + "tagsmith-cli", "application folder"},
        {"", app.Dir() + "sn.txt", "application folder"},
        {"", dir.Dir(), "is a folder"},
    };
    const std::string ledgerBytes = test::ReadFile(Ledger());
    const std::string otherBytes = test::ReadFile(other);
    const std::string cfg = test::ReadFile(app.Path() / "tagsmith.cfg");
    const auto cliSize = fs::file_size(app.Path() / "tagsmith-cli");
    for (const Case& c : refused) {
        SCOPED_TRACE(c.args + c.target);
        const bool existed = fs::exists(fs::symlink_status(c.target));
        EXPECT_EQ(Run(c.args + "journal --csv " + Quote(c.target)), 1) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(test::ReadFile(Ledger()), ledgerBytes);
        EXPECT_EQ(test::ReadFile(other), otherBytes);
        EXPECT_EQ(test::ReadFile(app.Path() / "tagsmith.cfg"), cfg);
        EXPECT_EQ(fs::file_size(app.Path() / "tagsmith-cli"), cliSize);
        if (!existed) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(c.target)));
        }
        EXPECT_EQ(Run("ledger status"), 0) << "the ledger still opens: " << err;
    }
    EXPECT_TRUE(fs::is_symlink(dir.Path() / "link.ledger"));

    // A CSV file in the application folder is fine.
    ASSERT_EQ(Run("journal --csv " + Quote(app.Dir() + "journal.csv")), 0) << err;
    EXPECT_EQ(test::ReadFile(app.Path() / "journal.csv"), all);

    // A FIFO that a program reads gets the CSV and stays a FIFO; one that no
    // program reads is refused at once instead of waited on.
    const std::string fifo = dir.Dir() + "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string got = dir.Dir() + "got.csv";
    const int status =
        test::RunCommand("timeout 20 cat " + Quote(fifo) + " >" + Quote(got) + " & " +
                         Quote(app.Dir() + "tagsmith-cli") + " journal --csv " + Quote(fifo) +
                         " 2>/dev/null; " + "s=$?; wait; exit $s");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::ReadFile(got), all);
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(Run("journal --csv " + Quote(fifo)), 1);
    EXPECT_NE(err.find("no program reads from it"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_fifo(fifo));

    // A device node of its own (a null device), where the system lets the
    // test make one.
    const std::string node = dir.Dir() + "null";
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        EXPECT_EQ(Run("journal --csv " + Quote(node)), 0) << err;
        EXPECT_TRUE(fs::is_character_file(node));
    }
}

// Text from stations, devices and files reaches the terminal escaped as the
// other commands print it, and the CSV keeps a spreadsheet from taking it
// for a formula.
TEST_F(LedgerCommandTest, HostileTextIsEscapedOnTheTerminalAndInertInTheCsv) {
    LedgerOpenOptions o;
    o.station = "=HYPERLINK(\"http://x\")\xE2\x80\xAE\xE2\x81\xA6";  // U+202E U+2066
    o.clockMs = [this] { return now += 1000; };
    {
        std::unique_ptr<SqliteLedger> l;
        ASSERT_TRUE(SqliteLedger::Open(Ledger(), o, &l).ok());
        Attempt a;
        a.id = u"C1";
        a.device.node = "@dev\xE2\x80\xA8x";  // U+2028
        a.device.usbSerial = "-1+1";
        Reservation r;
        ASSERT_TRUE(l->Reserve(a, false, &r).ok());
    }
    const std::string station = "=HYPERLINK(\"http://x\")\\u{202E}\\u{2066}";
    ASSERT_EQ(Run("journal"), 0) << err;
    EXPECT_NE(out.find("  " + station + "  write  C1  "), std::string::npos) << out;
    EXPECT_NE(out.find("@dev\\u{2028}x"), std::string::npos) << out;
    ASSERT_EQ(Run("ledger status"), 0) << err;
    EXPECT_NE(out.find("station " + station + "  device @dev\\u{2028}x serial -1+1\n"),
              std::string::npos)
        << out;
    for (const char* raw : {"\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x80\xA8"}) {
        ASSERT_EQ(Run("journal"), 0);
        EXPECT_EQ(out.find(raw), std::string::npos) << out;
        ASSERT_EQ(Run("ledger status"), 0);
        EXPECT_EQ(out.find(raw), std::string::npos) << out;
    }
    ASSERT_EQ(Run("journal --csv -"), 0) << err;
    EXPECT_NE(out.find(",\"'=HYPERLINK(\"\"http://x\"\")\xE2\x80\xAE\xE2\x81\xA6\",write,"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(",C1,'@dev\xE2\x80\xA8x,'-1+1,"), std::string::npos) << out;
}

TEST_F(LedgerCommandTest, LedgerThatCannotBeUsed) {
    struct Case {
        const char* name;
        std::string cfgExtra;     // appended to the installation's configuration
        std::string ledgerBytes;  // replaces the ledger; empty: keep
        bool removeLedger;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"off", "ledger=off\r\n", "", false, "the ledger is off (ledger=off in tagsmith.cfg)"},
        {"missing", "", "", true, "no ledger at"},
        {"named elsewhere and missing", "ledger=other.ledger\r\n", "", false, "no ledger at"},
        {"garbage", "", std::string(5000, '\x5A'), false, "not a ledger"},
        {"shared, server away", "ledger=postgresql://u:secret@localhost:1/line\r\n", "", false,
         "postgresql://***@localhost:1/line: cannot be opened: the server cannot be reached"},
        {"unknown kind", "ledger=mysql://u:secret@db/line\r\n", "", false, "not a kind of ledger"},
    };
    const std::string cfg = test::ReadFile(app.Path() / "tagsmith.cfg");
    const std::string ledgerBytes = test::ReadFile(Ledger());
    for (const auto& c : cases) {
        test::WriteFile(
            app.Path() / "tagsmith.cfg",
            cfg + (cfg.find("[Option]") == std::string::npos ? "[Option]\r\n" : "") + c.cfgExtra);
        test::WriteFile(Ledger(), c.ledgerBytes.empty() ? ledgerBytes : c.ledgerBytes);
        if (c.removeLedger) fs::remove(Ledger());
        for (const char* cmd :
             {"ledger status", "ledger release A3", "ledger confirm A3", "journal --csv -"}) {
            EXPECT_EQ(Run(cmd), 1) << c.name << ": " << cmd;
            EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << cmd << ": " << err;
            EXPECT_EQ(err.find("secret"), std::string::npos) << err;
        }
        EXPECT_EQ(fs::exists(Ledger()), !c.removeLedger) << c.name << ": never made here";
        EXPECT_FALSE(fs::exists(app.Path() / "other.ledger")) << c.name;
        if (!c.removeLedger) {
            EXPECT_EQ(test::ReadFile(Ledger()), c.ledgerBytes.empty() ? ledgerBytes : c.ledgerBytes)
                << c.name;
        }
    }
}

}  // namespace
}  // namespace ts
