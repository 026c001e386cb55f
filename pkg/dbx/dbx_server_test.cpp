// The club database connection against a MariaDB server of the test's own,
// started with TLS certificates that the test makes with openssl and with
// an empty sql_mode (a server that would store a value cut short): the TLS
// modes of roomsub_db_tls, and the strict sql_mode of every connection.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/dbx/dbx.h"
#include "platform/base/format.h"
#include "platform/sql/testing/sqltest.h"

namespace dbx {
namespace {

// Certificates made once for the whole test program: two CAs, the server's
// certificate (for the address 127.0.0.1 alone) and a client certificate,
// both signed by the first CA.
class Certificates {
 public:
  // The first call runs openssl and later calls return the same object, even when `ok` is false: a
  // failure is not retried within the program.
  static const Certificates& Get() {
    static const Certificates* c = new Certificates();
    return *c;
  }
  std::string dir, right_ca, wrong_ca, server_cert, server_key, client_cert, client_key;
  // Stays false when the directory cannot be made or a step of the script fails; the fixture
  // checks it before it uses any path.
  bool ok = false;

 private:
  Certificates() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/dbx-tls-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    right_ca = dir + "/ca1.pem";
    wrong_ca = dir + "/ca2.pem";
    server_cert = dir + "/server.pem";
    server_key = dir + "/server.key";
    client_cert = dir + "/client.pem";
    client_key = dir + "/client.key";
    const std::string script = base::Sprintf(
        "set -e; cd %s; "
        "for ca in ca1 ca2; do openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=$ca-test-ca "
        "-keyout $ca.key -out $ca.pem; done; "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=roomsub-test-server -keyout server.key -out server.csr; "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext; "
        "openssl x509 -req -in server.csr -CA ca1.pem -CAkey ca1.key -CAcreateserial -days 2 -extfile server.ext "
        "-out server.pem; "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=roomsub-test-client -keyout client.key -out client.csr; "
        "openssl x509 -req -in client.csr -CA ca1.pem -CAkey ca1.key -CAcreateserial -days 2 -out client.pem; "
        "chmod a+r *.pem *.key",
        dir);
    // The parentheses run the script in a subshell, so the one redirection catches the output of
    // all its commands in the log that SetUp points to.
    ok = std::system(("( " + script + " ) >" + dir + "/openssl.log 2>&1").c_str()) == 0;
  }
};

constexpr char kPassword[] = "dbx-server-test";

class DbxServerTest : public ::testing::Test {
 protected:
  // Reports no failure itself: whatever goes wrong leaves env_ or server_ null, and SetUp turns
  // that into a failure of each test, with the stored text where there is one.
  static void SetUpTestSuite() {
    const Certificates& c = Certificates::Get();
    if (!c.ok) return;
    auto env = sqltest::FromEnv();
    if (env.err) return;
    env_ = new sqltest::Env(env.value);
    auto s = sqltest::PrivateServer::Start(
        env_->servers_script, kPassword,
        {"--ssl-ca=" + c.right_ca, "--ssl-cert=" + c.server_cert, "--ssl-key=" + c.server_key, "--sql-mode="});
    if (s.err) {
      start_error_ = new std::string(s.err.text());
      return;
    }
    // The suite owns the server from here on, through a raw pointer that TearDownTestSuite
    // deletes.
    server_ = s.value.release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp makes the framework skip the test body but still run TearDown,
    // which therefore has to cope with an unset ClubDB.
    ASSERT_TRUE(Certificates::Get().ok) << "openssl failed; see " << Certificates::Get().dir << "/openssl.log";
    ASSERT_NE(env_, nullptr) << "no TEST_MYSQL_* settings";
    ASSERT_NE(server_, nullptr) << (start_error_ ? *start_error_ : "");
    auto db = sqltest::TempDatabase::Create(server_->config(), "dbxserver", env_->schema_file);
    ASSERT_FALSE(db.err) << db.err.text();
    db_ = std::move(db.value);
    // Starts without a handle and without TLS settings, so neither an earlier test nor the
    // caller's environment decides the outcome.
    ClubDB.reset();
    for (const char* name : kTlsVariables) ::unsetenv(name);
  }
  // ClubDB belongs to the whole process, so a handle left here would reach the next test. db_ is
  // destroyed after TearDown, by which time the pool that used its database is closed.
  void TearDown() override {
    if (ClubDB) ClubDB->Close();
    ClubDB.reset();
    for (const char* name : kTlsVariables) ::unsetenv(name);
  }

  base::Error Connect(const std::string& host, const std::string& user = "root",
                      const std::string& password = kPassword) {
    return ConnMySQL(base::Sprintf("%s:%d", host, server_->config().port), db_->name(), user, password, 2, 4);
  }
  // The cipher of ClubDB's session; empty without TLS.
  static std::string Cipher() {
    std::string name, value;
    // The statement returns a row of two columns, the variable's name and its value; the name is
    // read just to reach the value.
    base::Error err = ClubDB->DB->QueryRow("SHOW SESSION STATUS LIKE 'Ssl_cipher'").Scan(&name, &value);
    EXPECT_FALSE(err) << err.text();
    return value;
  }

  static constexpr const char* kTlsVariables[] = {"roomsub_db_tls", "roomsub_db_tls_ca", "roomsub_db_tls_cert",
                                                  "roomsub_db_tls_key"};
  static inline sqltest::Env* env_ = nullptr;
  static inline sqltest::PrivateServer* server_ = nullptr;
  static inline std::string* start_error_ = nullptr;
  std::unique_ptr<sqltest::TempDatabase> db_;
};

// Each row sets the TLS variables, connects, and expects either a ClubDB whose session is
// encrypted as the mode demands, or an error with ClubDB still empty.
TEST_F(DbxServerTest, EachTlsModeChecksWhatItSays) {
  const Certificates& c = Certificates::Get();
  // A user that must show a client certificate signed by the server's CA.
  ASSERT_FALSE(
      db_->pool().Exec("CREATE OR REPLACE USER 'dbx_x509'@'127.0.0.1' IDENTIFIED BY 'x509pw' REQUIRE X509").err);
  ASSERT_FALSE(db_->pool().Exec("GRANT ALL ON *.* TO 'dbx_x509'@'127.0.0.1'").err);
  struct Case {
    const char* name;
    const char* mode;  // null: unset
    std::string ca, cert, key;
    const char* host;
    bool x509_user;
    bool connects;
  };
  // "localhost" reaches the same server but is missing from its certificate: verify_ca accepts it
  // and verify_identity refuses it, which tells the two modes apart. "verify-full" is no known
  // mode and so exercises the fallback to verify_identity.
  const Case cases[] = {
      {"unset: plain text", nullptr, "", "", "", "127.0.0.1", false, true},
      {"required, no CA", "required", "", "", "", "127.0.0.1", false, true},
      {"required checks a CA that is given", "required", c.wrong_ca, "", "", "127.0.0.1", false, false},
      {"verify_ca, right CA, another name", "verify_ca", c.right_ca, "", "", "localhost", false, true},
      {"verify_ca, wrong CA", "verify_ca", c.wrong_ca, "", "", "127.0.0.1", false, false},
      {"verify_identity, right CA", "verify_identity", c.right_ca, "", "", "127.0.0.1", false, true},
      {"verify_identity, wrong CA", "verify_identity", c.wrong_ca, "", "", "127.0.0.1", false, false},
      {"verify_identity, right CA, another name", "verify_identity", c.right_ca, "", "", "localhost", false, false},
      {"verify_identity, no CA: the system's do not know it", "verify_identity", "", "", "", "127.0.0.1", false, false},
      {"a bad mode is verify_identity, right CA", "verify-full", c.right_ca, "", "", "127.0.0.1", false, true},
      {"a bad mode is verify_identity, another name", "verify-full", c.right_ca, "", "", "localhost", false, false},
      {"files without a mode are verify_identity", nullptr, c.wrong_ca, "", "", "127.0.0.1", false, false},
      {"client certificate", "verify_identity", c.right_ca, c.client_cert, c.client_key, "127.0.0.1", true, true},
      {"no client certificate", "verify_identity", c.right_ca, "", "", "127.0.0.1", true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // An earlier row may have set the mode, so a null one has to be unset. The file variables are
    // set to empty strings instead, which TlsSetting treats like missing ones.
    if (k.mode) ::setenv("roomsub_db_tls", k.mode, 1);
    else ::unsetenv("roomsub_db_tls");
    ::setenv("roomsub_db_tls_ca", k.ca.c_str(), 1);
    ::setenv("roomsub_db_tls_cert", k.cert.c_str(), 1);
    ::setenv("roomsub_db_tls_key", k.key.c_str(), 1);
    base::Error err = k.x509_user ? Connect(k.host, "dbx_x509", "x509pw") : Connect(k.host);
    EXPECT_EQ(!err, k.connects) << err.text();
    EXPECT_EQ(ClubDB != nullptr, k.connects);
    if (ClubDB) {
      // Of the rows that connect, the first alone expects no cipher; the others must name one.
      EXPECT_EQ(Cipher().empty(), k.mode == nullptr && k.ca.empty()) << "TLS on or off against the mode";
      // A failed ConnMySQL leaves ClubDB unchanged, so a handle kept from this row would make the
      // next failing row look connected.
      ClubDB->Close();
      ClubDB.reset();
    }
  }
}

TEST_F(DbxServerTest, EveryModeFailsAgainstAServerWithoutTls) {
  const Certificates& c = Certificates::Get();
  // The shared test server runs without certificates.
  const std::string host = env_->server.host + ":" + std::to_string(env_->server.port);
  // Connects without TLS first, which shows that the server answers and the credentials work; the
  // failures below then come from the TLS modes.
  ASSERT_FALSE(ConnMySQL(host, "", env_->server.user, env_->server.password, 1, 1)) << "the server is not there";
  ClubDB->Close();
  ClubDB.reset();
  const std::pair<const char*, std::string> cases[] = {
      {"required", ""}, {"required", c.right_ca}, {"verify_ca", c.right_ca}, {"verify_identity", c.right_ca}};
  for (const auto& [mode, ca] : cases) {
    SCOPED_TRACE(std::string(mode) + " " + ca);
    ::setenv("roomsub_db_tls", mode, 1);
    ::setenv("roomsub_db_tls_ca", ca.c_str(), 1);
    base::Error err = ConnMySQL(host, "", env_->server.user, env_->server.password, 1, 1);
    EXPECT_TRUE(err);
    EXPECT_EQ(ClubDB, nullptr) << "connected in plain text";
    if (ClubDB) {
      ClubDB->Close();
      ClubDB.reset();
    }
  }
}

TEST_F(DbxServerTest, AnOverLongValueFailsForGoodAndIsNeverStoredCutShort) {
  const std::string long_name(300, 'g');  // game_name holds 255 bytes
  const char* insert = "INSERT INTO pre_authorization_info (uuid, game_name) VALUES (?, ?)";
  // The server's own mode is lax: a connection that keeps it stores the value cut short.
  auto lax = db_->pool().Exec(insert, {"lax", long_name});
  // The control case: the 300 bytes must go in and come back as 255. Otherwise the server itself
  // would refuse the value and the strict half of the test would prove nothing.
  ASSERT_FALSE(lax.err) << "the server is not lax: " << lax.err.text();
  int64_t stored = -1;
  ASSERT_FALSE(
      db_->pool().QueryRow("SELECT LENGTH(game_name) FROM pre_authorization_info WHERE uuid = 'lax'").Scan(&stored));
  ASSERT_EQ(stored, 255);

  ASSERT_FALSE(Connect("127.0.0.1"));
  std::string mode;
  ASSERT_FALSE(ClubDB->DB->QueryRow("SELECT @@SESSION.sql_mode").Scan(&mode));
  EXPECT_EQ(mode, kStrictSqlMode);
  for (int attempt = 0; attempt < 3; ++attempt) {  // on fresh connections and on kept ones alike
    SCOPED_TRACE(attempt);
    auto strict = ClubDB->DB->Exec(insert, {"strict", long_name});
    ASSERT_TRUE(strict.err);
    // The same insert can never succeed, so the failure must not be classed as one worth retrying.
    EXPECT_EQ(strict.err.failure_class(), base::FailureClass::kPermanent) << strict.err.text();
    // The text has to name the column, which ties the error to the long value and not to some
    // other fault of the insert.
    EXPECT_NE(strict.err.text().find("game_name"), std::string::npos) << strict.err.text();
  }
  int64_t rows = -1;
  // Counted through the lax pool, independently of the connection under test: a shortened row
  // would show up here as 1.
  ASSERT_FALSE(db_->pool().QueryRow("SELECT COUNT(*) FROM pre_authorization_info WHERE uuid = 'strict'").Scan(&rows));
  EXPECT_EQ(rows, 0);
}

}  // namespace
}  // namespace dbx
