// The password file (module pssec). Layout: the ID (0 to 64 characters), a line feed, and a
// 64-byte block holding the password padded with zero bytes, enciphered with DES-CBC under a key
// derived from "ID@hostname" and the fixed initialisation vector.
//
// Every buffer that holds the password, the key or the key text is wiped before it is released.
#include "config/password_file.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include "base/bounded_copy.h"
#include "base/secret.h"
#include "base/trace.h"
#include "config/config_file.h"

static constexpr const char* kTraceModule = "pssec";

namespace {

// Characters the file holds for the ID and for the password.
constexpr std::size_t kMaxText = 64;
// The enciphered password block.
constexpr int kBlockSize = 64;
// A new password file is readable by its owner and group only, whatever the umask.
constexpr mode_t kNewPasswordFileMode = 0640;
// gethostname is offered this many bytes; one more keeps the name terminated.
constexpr std::size_t kHostNameSize = 255;

// Reads the ID line: everything up to the first line feed, of which the first 64 characters are
// kept in `id` (NUL-terminated) and the rest skipped. False when the file holds no byte at all.
bool readIdLine(FILE* f, std::array<char, kMaxText + 1>& id) {
  std::size_t kept = 0;
  bool readAny = false;
  int c;
  while ((c = std::getc(f)) != EOF) {
    readAny = true;
    if (c == '\n') break;
    if (kept < kMaxText) id[kept++] = static_cast<char>(c);
  }
  id[kept] = '\0';
  return readAny;
}

// Opens a cipher handle for the password key of `id`; null when none could be made.
DesKeyPtr openPasswordKey(const char* id) {
  Wiped<DesKey> key;
  SetUpDesKey(&*key, id);
  DesKeyHandle handle = nullptr;
  if (desOpenKey(*key, &handle) != 0) return nullptr;
  return DesKeyPtr(handle);
}

}  // namespace

void SetUpDesKey(DesKey* key, const char* id) {
  key->fill(0);
  if (id == nullptr) return;
  Wiped<std::array<char, kHostNameSize + 1>> host;
  if (gethostname(host->data(), kHostNameSize) != 0) return;
  // Room for a 64-character ID, "@" and the whole host name; a longer ID would be cut, which
  // would make a different key, so none is derived for it.
  Wiped<std::array<char, kMaxText + 1 + kHostNameSize + 1>> text;
  if (boundedFormat(*text, "%s@%s", id, host->data()) != kCopyWhole) return;
  const std::size_t length = std::strlen(text->data());
  (void)desEncodeKey(reinterpret_cast<const unsigned char*>(text->data()),
                     static_cast<int>(length), key);
}

int psReadPswdFile(char* id, char* password) {
  return psReadPswdFileAt(configPath(kPasswordFileName), id, password);
}

int psReadPswdFileAt(const std::string& path, char* id, char* password) {
  FILE* f = openConfigForRead(path);
  if (f == nullptr) {
    VZ_TRACE("Unable to open options file %s", path.c_str());
    return -1;
  }
  std::array<char, kMaxText + 1> idText{};
  if (!readIdLine(f, idText)) {
    std::fclose(f);
    return -1;
  }
  boundedCopy(std::span<char>(id, kMaxText + 1), idText.data());

  // One byte more than the block, so that a 64-character password stays terminated.
  Wiped<std::array<unsigned char, kBlockSize + 1>> block;
  const std::size_t got = std::fread(block->data(), 1, kBlockSize, f);
  std::fclose(f);
  if (got == 0) return 1;
  // A short block (a cut file) is deciphered with zero bytes for the missing ones.

  DesKeyPtr handle = openPasswordKey(idText.data());
  if (!handle) {
    VZ_TRACE("Out of memory!\n");
    return -1;
  }
  desEncodeData(handle.get(), kDesDecipher, kDesIv, block->data(), kBlockSize);
  const char* plain = reinterpret_cast<const char*>(block->data());
  boundedCopy(std::span<char>(password, kMaxText + 1),
              std::string_view(plain, strnlen(plain, kBlockSize)));
  return 0;
}

int psCheckPswdFile(char* id) { return psCheckPswdFileAt(configPath(kPasswordFileName), id); }

int psCheckPswdFileAt(const std::string& path, char* id) {
  id[0] = '\0';
  FILE* f = openConfigForRead(path);
  if (f == nullptr) return kPswdFileUnreadable;
  std::array<char, kMaxText + 1> idText{};
  if (!readIdLine(f, idText)) {
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    return failed ? kPswdFileUnreadable : kPswdFileEmpty;
  }
  boundedCopy(std::span<char>(id, kMaxText + 1), idText.data());
  Wiped<std::array<unsigned char, kBlockSize>> block;
  const std::size_t got = std::fread(block->data(), 1, kBlockSize, f);
  std::fclose(f);
  if (got == 0) return kPswdFileNoPassword;
  if (got < static_cast<std::size_t>(kBlockSize)) return kPswdFileCut;
  DesKeyPtr handle = openPasswordKey(idText.data());
  if (!handle) return kPswdFileUnreadable;
  desEncodeData(handle.get(), kDesDecipher, kDesIv, block->data(), kBlockSize);
  // Printable text (bytes from 0x80 on count as text), then nothing but zero bytes.
  std::size_t length = 0;
  while (length < static_cast<std::size_t>(kBlockSize) && (*block)[length] != 0) {
    const unsigned char c = (*block)[length];
    if (c < 0x20 || c == 0x7f) return kPswdFileForeign;
    ++length;
  }
  for (std::size_t i = length; i < static_cast<std::size_t>(kBlockSize); ++i) {
    if ((*block)[i] != 0) return kPswdFileForeign;
  }
  // Nothing but zero bytes: an empty password was stored.
  return length == 0 ? kPswdFileNoPassword : kPswdFileGood;
}

int psWritePswdFile(const char* id, const char* password) {
  return psWritePswdFileAt(configPath(kPasswordFileName), id, password);
}

int psWritePswdFileAt(const std::string& path, const char* id, const char* password) {
  if (id == nullptr || password == nullptr) return -1;
  const std::size_t idLength = strnlen(id, kMaxText + 1);
  const std::size_t passwordLength = strnlen(password, kMaxText + 1);
  // The file holds 64 characters of each, and the ID ends at the first line feed; a carriage
  // return would come back as part of the ID from a file edited elsewhere.
  if (idLength > kMaxText || passwordLength > kMaxText ||
      std::string_view(id, idLength).find_first_of("\r\n") != std::string_view::npos) {
    VZ_TRACE("Proxy ID or password not valid, password file not written.\n");
    return -1;
  }

  // The whole file is built here first, so that nothing reaches the disk when the key fails.
  Wiped<std::array<unsigned char, kMaxText + 1 + kBlockSize>> file;
  std::memcpy(file->data(), id, idLength);
  (*file)[idLength] = '\n';
  unsigned char* block = file->data() + idLength + 1;
  std::memcpy(block, password, passwordLength);

  DesKeyPtr handle = openPasswordKey(id);
  if (!handle) {
    VZ_TRACE("Out of memory!\n");
    return -1;
  }
  desEncodeData(handle.get(), kDesEncipher, kDesIv, block, kBlockSize);

  const std::span<const unsigned char> bytes(file->data(), idLength + 1 + kBlockSize);
  if (replaceConfigFile(path, bytes, kNewPasswordFileMode) != 0) {
    VZ_TRACE("Unable to open options file %s", path.c_str());
    return -1;
  }
  return 0;
}

void psDeletePswdFile() {
  if (removeConfigFile(configPath(kPasswordFileName)) != 0) {
    const int err = errno;  // the caller reports why
    VZ_TRACE("Remove command failed!\n");
    errno = err;
  }
}
