#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <new>
#include <string>

#include <openssl/des.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipher/des.h"
#include "config/password_file.h"
#include "support/fsfault.h"
#include "support/tempdir.h"
#include "support/tracecapture.h"

namespace {

// An output buffer of the reader: 65 bytes for it to use and guard bytes behind them, all
// filled with a marker so that "left untouched" and "nothing written past" can be seen.
struct OutBuffer {
  std::array<char, 72> bytes;
  OutBuffer() {
    bytes.fill('U');
    bytes.back() = '\0';
  }
  char* data() { return bytes.data(); }
  std::string text() const { return bytes.data(); }
  bool untouched() const { return text() == std::string(71, 'U'); }
  bool guardIntact() const { return std::string(bytes.data() + 65, 6) == "UUUUUU"; }
};

// The password key of `id` on `host`, worked out here from desEncodeKey, not through SetUpDesKey.
DesKey keyOn(const std::string& host, const std::string& id) {
  const std::string text = id + "@" + host;
  DesKey key{};
  EXPECT_EQ(desEncodeKey(reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size()), &key),
            0);
  return key;
}

// The password key of `id` on this host.
DesKey expectedKey(const std::string& id) {
  char host[256] = {};
  EXPECT_EQ(gethostname(host, 255), 0);
  return keyOn(host, id);
}

// Deciphers whole blocks with libcrypto's DES-CBC and the initialisation vector "KKKKKKKK".
std::string decipherBlock(const std::string& block, const DesKey& key) {
  DES_cblock k;
  std::memcpy(k, key.data(), 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  DES_cblock iv;
  std::memset(iv, 'K', 8);
  std::string plain(block.size(), '\0');
  DES_ncbc_encrypt(reinterpret_cast<const unsigned char*>(block.data()),
                   reinterpret_cast<unsigned char*>(plain.data()), static_cast<long>(block.size()),
                   &ks, &iv, DES_DECRYPT);
  return plain;
}

TEST(PasswordFile, LayoutAndRoundTrip) {
  struct Row {
    std::string id;
    std::string password;
  };
  const Row rows[] = {
      {"admin", "secret"},
      {"admin", ""},
      {std::string(64, 'i'), std::string(64, 'p')},  // both at full width: no terminator inside
      {"", "pw"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id + " / " + r.password);
    vztest::ConfigDir dir;
    ASSERT_EQ(psWritePswdFile(r.id.c_str(), r.password.c_str()), 0);

    const std::string file = dir.read(kPasswordFileName);
    ASSERT_EQ(file.size(), r.id.size() + 65);
    EXPECT_EQ(file.substr(0, r.id.size() + 1), r.id + "\n");
    const DesKey key = expectedKey(r.id);
    DesKey derived{};
    SetUpDesKey(&derived, r.id.c_str());
    EXPECT_EQ(derived, key);
    std::string padded = r.password;
    padded.resize(64, '\0');
    EXPECT_EQ(decipherBlock(file.substr(r.id.size() + 1), key), padded);

    OutBuffer id;
    OutBuffer password;
    EXPECT_EQ(psReadPswdFile(id.data(), password.data()), 0);
    EXPECT_EQ(id.text(), r.id);
    EXPECT_EQ(password.text(), r.password);
    EXPECT_TRUE(id.guardIntact());
    EXPECT_TRUE(password.guardIntact());
  }
}

TEST(PasswordFile, BlockDependsOnId) {
  vztest::ConfigDir dir;
  ASSERT_EQ(psWritePswdFile("admin", "same"), 0);
  const std::string first = dir.read(kPasswordFileName).substr(6);
  ASSERT_EQ(psWritePswdFile("admin2", "same"), 0);
  const std::string second = dir.read(kPasswordFileName).substr(7);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_NE(first, second);
}

TEST(PasswordFile, ReaderEdgeCases) {
  // A real file for an ID cut to 64 characters, with six more ID characters put in front of its
  // line feed: the reader keeps the first 64 and must take the block from after the line feed.
  std::string longIdFile;
  {
    vztest::ConfigDir dir;
    ASSERT_EQ(psWritePswdFile(std::string(64, 'i').c_str(), "pw"), 0);
    longIdFile = dir.read(kPasswordFileName);
    longIdFile.insert(64, "jjjjjj");
  }
  std::string truncated;
  {
    vztest::ConfigDir dir;
    ASSERT_EQ(psWritePswdFile("admin", "pw"), 0);
    truncated = dir.read(kPasswordFileName).substr(0, 6 + 10);
  }
  const char* kUntouched = "<untouched>";
  struct Row {
    const char* name;
    const char* file;  // null: no file
    std::string bytes;
    int rc;
    std::string id;
    std::string password;  // kUntouched, the text, or "*" for any text
  };
  const Row rows[] = {
      {"no file", nullptr, "", -1, kUntouched, kUntouched},
      {"empty file", "", "", -1, kUntouched, kUntouched},
      {"ID line only", "admin\n", "", 1, "admin", kUntouched},
      {"ID without line feed", "admin", "", 1, "admin", kUntouched},
      {"cut block deciphers to something", "", truncated, 0, "admin", "*"},
      {"ID longer than 64 characters", "", longIdFile, 0, std::string(64, 'i'), "pw"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    vztest::ConfigDir dir;
    if (r.file != nullptr) dir.write(kPasswordFileName, std::string(r.file) + r.bytes);
    OutBuffer id;
    OutBuffer password;
    EXPECT_EQ(psReadPswdFile(id.data(), password.data()), r.rc);
    if (r.id == kUntouched) {
      EXPECT_TRUE(id.untouched());
    } else {
      EXPECT_EQ(id.text(), r.id);
    }
    if (r.password == kUntouched) {
      EXPECT_TRUE(password.untouched());
    } else if (r.password != "*") {
      EXPECT_EQ(password.text(), r.password);
    }
    EXPECT_TRUE(id.guardIntact());
    EXPECT_TRUE(password.guardIntact());
  }
}

// The file another host would write for `id` and `password`: the block enciphered with
// libcrypto's DES-CBC under the key of "id@host".
std::string fileWrittenOn(const std::string& host, const std::string& id,
                          const std::string& password) {
  const DesKey key = keyOn(host, id);
  DES_cblock k;
  std::memcpy(k, key.data(), 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  DES_cblock iv;
  std::memset(iv, 'K', 8);
  std::string plain = password;
  plain.resize(64, '\0');
  std::string block(64, '\0');
  DES_ncbc_encrypt(reinterpret_cast<const unsigned char*>(plain.data()),
                   reinterpret_cast<unsigned char*>(block.data()), 64, &ks, &iv, DES_ENCRYPT);
  return id + "\n" + block;
}

// Whether the stored password deciphers on this host: written here it does; written under
// another host name, or changed since, its block deciphers to bytes that are no password.
TEST(PasswordFile, CheckTellsAPasswordWrittenElsewhere) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, 255), 0);
  std::string changed = fileWrittenOn(host, "admin", "secret");
  changed[6 + 40] ^= 0x01;
  struct Row {
    const char* name;
    const char* file;  // null: no file
    std::string bytes;
    int rc;
    std::string id;
  };
  const Row rows[] = {
      {"written here", "", fileWrittenOn(host, "admin", "secret"), kPswdFileGood, "admin"},
      {"64 characters", "", fileWrittenOn(host, "admin", std::string(64, 'p')), kPswdFileGood,
       "admin"},
      {"another host", "", fileWrittenOn(std::string(host) + "-old", "admin", "secret"),
       kPswdFileForeign, "admin"},
      {"changed since", "", changed, kPswdFileForeign, "admin"},
      {"empty password", "", fileWrittenOn(host, "admin", ""), kPswdFileNoPassword, "admin"},
      {"ID line only", "admin\n", "", kPswdFileNoPassword, "admin"},
      {"cut block", "", fileWrittenOn(host, "admin", "secret").substr(0, 6 + 63), kPswdFileCut,
       "admin"},
      {"empty file", "", "", kPswdFileEmpty, ""},
      {"no file", nullptr, "", kPswdFileUnreadable, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    vztest::ConfigDir dir;
    if (r.file != nullptr) dir.write(kPasswordFileName, std::string(r.file) + r.bytes);
    OutBuffer id;
    EXPECT_EQ(psCheckPswdFile(id.data()), r.rc);
    EXPECT_EQ(id.text(), r.id);
    EXPECT_TRUE(id.guardIntact());
  }
}

TEST(PasswordFile, RefusedCredentialsWriteNothing) {
  struct Row {
    const char* name;
    std::string id;
    std::string password;
  };
  const Row rows[] = {
      {"LF in ID", "ad\nmin", "pw"},
      {"CR in ID", "admin\r", "pw"},
      {"ID of 65 characters", std::string(65, 'i'), "pw"},
      {"password of 65 characters", "admin", std::string(65, 'p')},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    vztest::ConfigDir dir;
    EXPECT_EQ(psWritePswdFile(r.id.c_str(), r.password.c_str()), -1);
    EXPECT_FALSE(dir.exists(kPasswordFileName));
    ASSERT_EQ(psWritePswdFile("old", "oldpw"), 0);
    const std::string before = dir.read(kPasswordFileName);
    EXPECT_EQ(utilUpdatePasswordFile(r.id.c_str(), r.password.c_str()), -1);
    EXPECT_EQ(dir.read(kPasswordFileName), before);
  }
}

TEST(PasswordFile, NewFileIsNotWorldReadableExistingKeepsModeAndOwner) {
  vztest::ConfigDir dir;
  const std::string path = dir.file(kPasswordFileName);
  const mode_t oldMask = umask(0);
  EXPECT_EQ(utilUpdatePasswordFile("admin", "pw"), 0);
  umask(oldMask);
  EXPECT_EQ(vztest::fileMode(path), 0640);

  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(path.c_str(), vztest::kNobody, vztest::kNobody), 0);
  }
  EXPECT_EQ(utilUpdatePasswordFile("admin", "pw2"), 0);
  EXPECT_EQ(vztest::fileMode(path), 0600);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, root ? vztest::kNobody : geteuid());
  EXPECT_EQ(st.st_gid, root ? vztest::kNobody : getegid());
}

TEST(PasswordFile, FailedUpdateKeepsOldCredentials) {
  vztest::ConfigDir dir;
  ASSERT_EQ(psWritePswdFile("admin", "old"), 0);
  {
    vztest::FileSizeLimit limit(30);
    EXPECT_EQ(utilUpdatePasswordFile("admin", "new"), -1);
  }
  OutBuffer id;
  OutBuffer password;
  EXPECT_EQ(psReadPswdFile(id.data(), password.data()), 0);
  EXPECT_EQ(password.text(), "old");
  // No temporary file is left; the writers' lock file stays for the next update.
  EXPECT_EQ(vztest::entriesOf(dir.path()),
            (std::vector<std::string>{kConfigLockName, kPasswordFileName}));
}

// Requests read the file while another process updates it: each finds one complete pair.
TEST(PasswordFile, ReaderDuringUpdatesAlwaysFindsCredentials) {
  vztest::ConfigDir dir;
  ASSERT_EQ(psWritePswdFile("alice", "one"), 0);
  int reads = 0;
  int bad = 0;
  const bool wrote = vztest::runWriter(
      false,
      [] {
        for (int i = 0; i < 200; ++i) {
          const bool ok = i % 2 ? utilUpdatePasswordFile("alice", "one") == 0
                                : utilUpdatePasswordFile("bob-the-admin", "two") == 0;
          if (!ok) return false;
        }
        return true;
      },
      [&] {
        OutBuffer id;
        OutBuffer password;
        const int rc = psReadPswdFile(id.data(), password.data());
        ++reads;
        const std::string pair = id.text() + "/" + password.text();
        if (rc != 0 || (pair != "alice/one" && pair != "bob-the-admin/two")) ++bad;
      });
  EXPECT_TRUE(wrote);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(bad, 0);
}

TEST(PasswordFile, TraceLinesCarryNoSecret) {
  vztest::ConfigDir dir;
  vztest::TraceCapture trace;
  OutBuffer id;
  OutBuffer password;
  EXPECT_EQ(psReadPswdFile(id.data(), password.data()), -1);
  EXPECT_EQ(psWritePswdFile("admin", "s3cr3t"), 0);
  EXPECT_EQ(psReadPswdFile(id.data(), password.data()), 0);
  EXPECT_EQ(psWritePswdFile("admin", ("s3cr3t" + std::string(64, 'x')).c_str()), -1);
  {
    vztest::FileSizeLimit limit(30);
    EXPECT_EQ(psWritePswdFile("admin", "s3cr3t-too"), -1);
  }
  const std::string openFailed =
      "(pssec, N) Unable to open options file " + dir.file(kPasswordFileName);
  EXPECT_EQ(trace.text(),
            openFailed +
                "(pssec, N) Proxy ID or password not valid, password file not written.\n" +
                openFailed);
}

// The holder of the credentials wipes both fields when it goes. It is placed in storage the test
// owns, so that its bytes can be read after its destructor ran.
TEST(PswdCredentials, WipesIdAndPasswordWhenItGoes) {
  alignas(PswdCredentials) unsigned char storage[sizeof(PswdCredentials)];
  auto* cred = new (storage) PswdCredentials;
  boundedCopy(cred->id, std::string(64, 'i'));
  boundedCopy(cred->password, std::string(64, 'p'));
  cred->~PswdCredentials();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(storage), sizeof storage),
            std::string(sizeof storage, '\0'));
}

TEST(PasswordFile, Delete) {
  vztest::ConfigDir dir;
  ASSERT_EQ(psWritePswdFile("admin", "pw"), 0);
  {
    vztest::TraceCapture trace;
    psDeletePswdFile();
    EXPECT_FALSE(dir.exists(kPasswordFileName));
    psDeletePswdFile();
    EXPECT_EQ(trace.text(), "");
  }
  ASSERT_EQ(mkdir(dir.file(kPasswordFileName).c_str(), 0755), 0);
  vztest::TraceCapture trace;
  psDeletePswdFile();
  EXPECT_EQ(trace.text(), "(pssec, N) Remove command failed!\n");
}

}  // namespace
