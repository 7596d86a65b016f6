/*
 * Tests the per-user credential store: each web user name is escaped into one plain file name
 * under vozarudu.users, written there with fixed modes, read back, listed, decoded and deleted,
 * while the shared file stays byte-for-byte the same. listTree snapshots the whole config
 * directory so each test can prove that nothing else was created. Further tests cover names
 * refused before any file is touched, strict decoding of foreign file names, and the environment
 * variables that choose the credentials mode and the admin users.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "config/config_file.h"
#include "config/password_file.h"
#include "config/user_credentials.h"
#include "support/tempdir.h"

namespace {

// Every entry under `dir`, as paths relative to it, with directories descended into.
void listTree(const std::string& dir, const std::string& prefix, std::set<std::string>& out) {
  // A directory that cannot be opened, such as one never created, adds nothing, so the set stays
  // empty.
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out.insert(prefix + name);
    struct stat st;
    // lstat does not follow symlinks, so only real subdirectories are descended into.
    if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      listTree(dir + "/" + name, prefix + name + "/", out);
    }
  }
  closedir(d);
}

// `what` only labels the row in SCOPED_TRACE output; `name` is the raw user name under test.
struct HostileName {
  const char* what;
  std::string name;
};

// Names that would leave the directory, hide a file, meet the lock or the shared file, or
// carry bytes a file name should not, if they were used as they are.
const std::vector<HostileName> kHostileNames = {
    {"parent", ".."},
    {"dot", "."},
    {"slash", "/"},
    {"climb out", "../../etc/passwd"},
    {"absolute", "/tmp/x"},
    {"leading dot", ".hidden"},
    {"the shared file's name", ".zvtpswd"},
    {"the lock's name", ".vozarudu.lock"},
    {"the users' directory", "vozarudu.users"},
    {"control bytes", std::string("a\nb\r\x01\x7f", 6)},
    {"an encoded-looking name", "%2E%2E"},
    {"non-ASCII", "J\xc3\xbcrgen \xe2\x82\xac"},
    {"bytes that are no UTF-8", "\xff\xfe"},
    {"longest that fits", std::string(kMaxReplaceableName / 3, '.')},
    {"DOMAIN\\user", "CORP\\alice"},
};

TEST(UserCredentials, HostileNamesStayInsideTheDirectoryAndComeBack) {
  vztest::ConfigDir config;
  ASSERT_EQ(psWritePswdFile("SHARED", "SHAREDPW"), 0);
  const std::string sharedBefore = config.read(".zvtpswd");

  // The lock and the users' directory are expected because the first write creates them; each
  // encoded user file is added as its row passes.
  std::set<std::string> expected = {".zvtpswd", "vozarudu.users", "vozarudu.users/.vozarudu.lock"};
  std::vector<std::string> names;
  for (const HostileName& row : kHostileNames) {
    SCOPED_TRACE(row.what);
    const std::string encoded = encodeWebUserName(row.name);
    // One plain file name: only the kept characters and percent signs.
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789_-%"),
              std::string::npos)
        << encoded;
    std::string decoded;
    ASSERT_TRUE(decodeWebUserName(encoded, &decoded));
    EXPECT_EQ(decoded, row.name);

    // Each row gets its own id ("ID0", "ID1", ...), so two names that mapped to the same file
    // would be caught when the first is read back or listed.
    const std::string id = "ID" + std::to_string(names.size());
    ASSERT_EQ(psUpdateUserPswdFile(row.name.c_str(), "", "", id.c_str(), "PW"), 0);
    char gotId[65] = "";
    char gotPassword[65] = "";
    ASSERT_EQ(psReadUserPswdFile(row.name.c_str(), gotId, gotPassword), 0);
    EXPECT_STREQ(gotId, id.c_str());
    EXPECT_STREQ(gotPassword, "PW");
    struct stat st;
    // lstat makes a symlink planted at that path fail the regular-file check instead of passing
    // through it.
    ASSERT_EQ(lstat(config.file("vozarudu.users/" + encoded).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    expected.insert("vozarudu.users/" + encoded);
    names.push_back(row.name);
  }

  // Nothing but the users' files was written, and the shared file is as it was.
  std::set<std::string> tree;
  // The whole tree must match exactly, so any stray temporary or escaped path fails here.
  listTree(config.path(), "", tree);
  EXPECT_EQ(tree, expected);
  EXPECT_EQ(config.read(".zvtpswd"), sharedBefore);
  struct stat dirSt;
  ASSERT_EQ(stat(config.file("vozarudu.users").c_str(), &dirSt), 0);
  EXPECT_EQ(dirSt.st_mode & 07777, 0750u);

  // The expected names are sorted because the listing is compared as a sorted vector of decoded
  // names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listWebUsers(), names);

  for (const std::string& name : names) EXPECT_EQ(psDeleteUserPswdFile(name.c_str()), 0);
  EXPECT_TRUE(listWebUsers().empty());
  EXPECT_EQ(config.read(".zvtpswd"), sharedBefore);
}

TEST(UserCredentials, NamesTooLongForAFileOrEmptyAreRefusedAndNothingIsWritten) {
  vztest::ConfigDir config;
  // The encoded length decides each case. Dots and slashes are escaped to three characters each,
  // as the "longest that fits" row relies on, so kMaxReplaceableName / 3 + 1 slashes run past the
  // limit. Kept letters stay one character each, so kMaxReplaceableName + 1 'x' is one over, while
  // exactly kMaxReplaceableName is accepted.
  const struct {
    std::string name;
    int rc;
  } kRows[] = {
      {std::string(300, 'a'), kUserPathTooLong},
      {std::string(kMaxReplaceableName / 3 + 1, '/'), kUserPathTooLong},
      {std::string(kMaxReplaceableName + 1, 'x'), kUserPathTooLong},
      {"", kUserPathEmpty},
  };
  // Update, write and read must all refuse with the same code.
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name.size());
    EXPECT_EQ(psUpdateUserPswdFile(row.name.c_str(), "", "", "ID", "PW"), row.rc);
    EXPECT_EQ(psWriteUserPswdFile(row.name.c_str(), "ID", "PW"), row.rc);
    char id[65] = "";
    char password[65] = "";
    EXPECT_EQ(psReadUserPswdFile(row.name.c_str(), id, password), row.rc);
  }
  std::set<std::string> tree;
  listTree(config.path(), "", tree);
  // Not even the users' directory may exist after a refused name.
  EXPECT_TRUE(tree.empty());
  // The longest name that fits is taken.
  EXPECT_EQ(psWriteUserPswdFile(std::string(kMaxReplaceableName, 'x').c_str(), "ID", "PW"), 0);
}

TEST(UserCredentials, FileNamesTheEncoderDidNotMakeAreNotWebUsers) {
  std::string user;
  // These are names the encoder never produces: empty, a dot or space left bare, a cut-off or
  // non-hex escape, lowercase hex, or an escaped character that is normally kept.
  for (const char* name : {"", ".x", "a%2", "a%zz", "%41", "%2e", "a.b", "a b"}) {
    EXPECT_FALSE(decodeWebUserName(name, &user)) << name;
  }
}

TEST(UserCredentials, ModeAndAdminUsersComeFromTheEnvironment) {
  const struct {
    const char* value;  // null: unset
    bool valid;
    UserCredentialsMode mode;
  } kModes[] = {
      {nullptr, true, UserCredentialsMode::kOff},  {"", true, UserCredentialsMode::kOff},
      {"off", true, UserCredentialsMode::kOff},    {"prefer", true, UserCredentialsMode::kPrefer},
      {"require", true, UserCredentialsMode::kRequire},
      {"REQUIRE", false, {}}, {"on", false, {}}, {"prefer ", false, {}}, {"0", false, {}},
  };
  for (const auto& row : kModes) {
    SCOPED_TRACE(row.value != nullptr ? row.value : "(unset)");
    if (row.value != nullptr) {
      setenv("VOZARUDU_USER_CREDENTIALS", row.value, 1);
    } else {
      unsetenv("VOZARUDU_USER_CREDENTIALS");
    }
    // Starting from kPrefer shows that a valid unset or empty value really writes kOff; rows with
    // invalid values leave the mode unchecked.
    UserCredentialsMode mode = UserCredentialsMode::kPrefer;
    EXPECT_EQ(userCredentialsMode(&mode), row.valid);
    if (row.valid) {
      EXPECT_EQ(mode, row.mode);
    }
  }
  unsetenv("VOZARUDU_USER_CREDENTIALS");

  // Entries are trimmed of spaces and empty entries are skipped, but matching stays exact and
  // case-sensitive, as the rows below check.
  setenv("VOZARUDU_ADMIN_USERS", " alice , carol,,", 1);
  EXPECT_TRUE(isAdminWebUser("alice"));
  EXPECT_TRUE(isAdminWebUser("carol"));
  for (const char* user : {"bob", "alic", "alice ", "", "Alice"}) {
    EXPECT_FALSE(isAdminWebUser(user)) << user;
  }
  EXPECT_FALSE(isAdminWebUser(nullptr));
  unsetenv("VOZARUDU_ADMIN_USERS");
  // Once the variable is unset, no user is an admin.
  EXPECT_FALSE(isAdminWebUser("alice"));
}

}  // namespace
