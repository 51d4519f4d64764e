// tagsmith-cli pool status | import, with the ledger named by --ledger: a
// local file or the test server's database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/LedgerSettings.h"
#include "ledger/Sha256.h"
#include "tests/ledger/LedgerFixture.h"

namespace ts {
namespace {

std::string Quote(const std::string& s) { return "'" + s + "'"; }

template <class Kind>
class PoolCommandTest : public test::AnyLedgerFixture<Kind> {
protected:
    void SetUp() override {
        test::AnyLedgerFixture<Kind>::SetUp();
        if (this->IsSkipped()) return;
        test::InstallApp(app.Path(), {"tagsmith-cli", "tagsmith.cfg"});
        listPath = this->dir.Dir() + "b7.ids";
        test::WriteFile(listPath, "L1\r\nL2\r\nL3\r\nL2\r\n");
        std::string error;
        ASSERT_TRUE(Sha256OfFile(listPath, &sha, &error)) << error;
    }

    std::string Location() const {
        if constexpr (std::is_same_v<Kind, test::PgKind>) {
            return this->kind.db.Url();
        } else {
            return this->kind.path;
        }
    }

    int Run(const std::string& args, const std::string& ledger = "") {
        const std::string errPath = this->dir.Dir() + "stderr.txt";
        const int rc = test::RunCommand(Quote(app.Dir() + "tagsmith-cli") + " --ledger " +
                                            Quote(ledger.empty() ? Location() : ledger) + " " +
                                            args + " 2>" + Quote(errPath),
                                        &out);
        err = test::ReadFile(errPath);
        return rc;
    }

    test::TempDir app;
    std::string listPath, sha, out, err;
};
TYPED_TEST_SUITE(PoolCommandTest, test::LedgerKinds, test::LedgerKindNames);

TYPED_TEST(PoolCommandTest, ImportThenStatusPerStation) {
    ASSERT_EQ(this->Run("pool import " + Quote(this->listPath)), 0) << this->err;
    EXPECT_EQ(this->out, "imported " + this->listPath + " (sha256 " + this->sha + "): 4 entries\n");
    ASSERT_EQ(this->Run("pool import " + Quote(this->listPath)), 0) << this->err;
    EXPECT_EQ(this->out.rfind("already in the ledger: ", 0), 0u) << this->out;

    {
        auto st1 = this->Open("line-1");
        auto st2 = this->Open("line-2");
        ASSERT_TRUE(st1 && st2);
        Reservation r;
        auto fromList = [&](const char16_t* id) {
            return this->Write(id, "E", IdSource::FromFile(this->sha, "b7.ids", 1));
        };
        ASSERT_TRUE(st1->Reserve(fromList(u"L1"), false, &r).ok());
        ASSERT_TRUE(st1->MarkWritten(r).ok());
        ASSERT_TRUE(st2->Reserve(fromList(u"L2"), false, &r).ok());
        ASSERT_TRUE(st2->Release(r, 1).ok());
        ASSERT_TRUE(st2->Reserve(fromList(u"L2"), false, &r).ok());
        std::optional<std::u16string> v;
        ASSERT_TRUE(st2->NextCounter(u"AB", u"CD", false, u"F", &v).ok());
        ASSERT_TRUE(st2->Reserve(this->Write(u"AB" + *v + u"CD", "F",
                                             IdSource::FromCounter(u"AB", u"CD", false)),
                                 false, &r)
                        .ok());
        ASSERT_TRUE(st2->MarkVerified(r).ok());
    }
    const std::string listLines = "list b7.ids (sha256 " + this->sha +
                                  "): 4 entries, 1 free\n"
                                  "  station  reserved   written  verified    failed  in doubt\n"
                                  "  line-1          0         1         0         0         0\n"
                                  "  line-2          1         0         0         1         0\n";
    ASSERT_EQ(this->Run("pool status " + Quote(this->listPath)), 0) << this->err;
    EXPECT_EQ(this->out, "ledger: " + LedgerDisplayName(this->Location()) + "\n" + listLines);
    ASSERT_EQ(this->Run("pool status"), 0) << this->err;
    EXPECT_EQ(this->out, "ledger: " + LedgerDisplayName(this->Location()) + "\n" + listLines +
                             "counter AB<hex>CD up: next 10\n"
                             "  station  reserved   written  verified    failed  in doubt\n"
                             "  line-2          0         0         1         0         0\n");

    // The other ledger commands take --ledger too.
    ASSERT_EQ(this->Run("ledger status"), 0) << this->err;
    EXPECT_EQ(
        this->out.rfind("ledger: " + LedgerDisplayName(this->Location()) +
                            "\nreserved: 1\nwritten: 1\nverified: 1\nreleased: 0\nin doubt: 0\nreplaced: 0\n",
                        0),
        0u)
        << this->out;
    ASSERT_EQ(this->Run("journal --csv -"), 0) << this->err;
    EXPECT_NE(this->out.find(",line-2,write,file," + this->sha + ",b7.ids,1,,,,L2,,,,,E,,0,0\n"),
              std::string::npos)
        << this->out;

    // A list never imported is counted from the file itself.
    const std::string other = this->dir.Dir() + "other.ids";
    test::WriteFile(other, "L1\nL9\n");
    ASSERT_EQ(this->Run("pool status " + Quote(other)), 0) << this->err;
    EXPECT_NE(this->out.find("list other.ids (sha256 "), std::string::npos) << this->out;
    EXPECT_NE(this->out.find("2 entries, 1 free\n  no station has taken an ID from it\n"),
              std::string::npos)
        << this->out;
}

TYPED_TEST(PoolCommandTest, Refusals) {
    struct Case {
        std::string args;
        std::string ledger;  // empty: the kind's
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"pool status", "", 1, "no ledger at"},  // never made by a status
        {"pool", "", 2, "usage: tagsmith-cli pool status [FILE]"},
        {"pool import", "", 2, "usage"},
        {"pool status a b", "", 2, "usage"},
        {"pool status " + this->dir.Dir() + "missing.ids", "", 1, "missing.ids: not loaded"},
        {"pool import " + this->dir.Dir(), "", 1, "not loaded: a folder"},
        {"pool status", "off", 1, "the ledger is off (--ledger off)"},
        {"pool status", "postgresql://u:secret@localhost:1/x", 1,
         "postgresql://***@localhost:1/x: cannot be opened: the server cannot be reached"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(this->Run(c.args, c.ledger), c.status) << c.args;
        EXPECT_NE(this->err.find(c.says), std::string::npos) << c.args << ": " << this->err;
        EXPECT_EQ(this->err.find("secret"), std::string::npos) << this->err;
    }
}

}  // namespace
}  // namespace ts
