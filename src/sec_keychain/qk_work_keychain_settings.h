// qk_work_keychain_settings.h: the fixed inputs of the work keychain's password derivation, with
// their built-in values and the deployment file that may replace them (private to
// src/sec_keychain/).
#ifndef QKCORE_SRC_SEC_KEYCHAIN_QK_WORK_KEYCHAIN_SETTINGS_H_
#define QKCORE_SRC_SEC_KEYCHAIN_QK_WORK_KEYCHAIN_SETTINGS_H_

#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace qkwork {

struct Settings {
  std::vector<uint32_t> vector;     // "Vector": genVec's sequence, repeated as needed
  std::vector<uint32_t> mpiVector;  // "MPIVector": genMPIVector's sequence
  std::vector<uint8_t> salt;        // "Salt": genS's bytes
  std::string alphabet;             // "Alphabet": the 62 digits and Latin letters, in order
  uint32_t firstOffset = 0;         // "FirstOffset"
  uint32_t secondOffset = 0;        // "SecondOffset"
  uint32_t passCount = 0;           // "PassCount"
};

// The built-in values.
Settings builtIn();

// The inputs in force: read once (the deployment file over the built-in values). NULL, after one
// core error line, when the file is malformed or cannot be read.
const Settings *settings();

// Parses a deployment file's text over the built-in values. False with the reason in why.
bool parse(const std::string &text, Settings *out, std::string *why);

// Why a file described by st may not decide the work keychain's password, or "": it must be a
// regular file owned by this user or root that others cannot change.
std::string untrustedFile(const struct stat &st);

// Writes random inputs (both sequences, the salt, the offsets and the alphabet's order) to the
// deployment file, mode 0600, when there is none; *path gets its path. kFileExists leaves a file
// that is there as it is; kWriteFailed comes with the reason in why. After kWrote the next
// settings() reads the new file.
enum Written { kWrote, kFileExists, kWriteFailed };
Written writeRandom(std::string *path, std::string *why);

// Removes the file the last kWrote of writeRandom in this process put at path, when that file
// is still there (nothing another process put there since); the next settings() reads again.
// True when it was removed.
bool removeWritten(const std::string &path);

// Forgets what settings() read, so the next call reads the file again. For tests.
void resetForTesting();

}  // namespace qkwork

#endif  // QKCORE_SRC_SEC_KEYCHAIN_QK_WORK_KEYCHAIN_SETTINGS_H_
