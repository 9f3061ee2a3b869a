// quickstart.cpp: the example of the README. Keeps a setting in an encrypted
// registry and a row in an encrypted database, both in FOLDER, with the key
// and the passphrase read from KEYFILE.
//
//   quickstart FOLDER KEYFILE
#include <qkcore/DB/sqlite/SQLiteConnection.h>
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/platform/CoreFoundation.h>
#include <qkcore/registry/QKRegistry.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>

static std::string gKey;  // the secret, read from a file, never from the command line

// The registry asks for its key on every load and save.
static void *registryKey(uint32_t *length, void *) {
  *length = static_cast<uint32_t>(gKey.size());
  return gKey.empty() ? nullptr : &gKey[0];
}

int main(int argc, char **argv) {
  if (argc != 3) {
    std::cerr << "usage: quickstart FOLDER KEYFILE\n";
    return 2;
  }
  std::string folder = argv[1];
  std::ifstream keyFile(argv[2], std::ios::binary);
  gKey.assign(std::istreambuf_iterator<char>(keyFile), std::istreambuf_iterator<char>());
  if (gKey.size() < 8) {
    std::cerr << "quickstart: the key file must hold at least 8 bytes\n";
    return 1;
  }

  // Settings: an encrypted property list, rewritten atomically on every save.
  std::string path = folder + "/settings.plist";
  CFStringRef cfPath = CFStringCreateWithCString(nullptr, path.c_str(), kCFStringEncodingUTF8);
  QKRegistry *reg = qkRegistryCreateWithAbsolutePath(cfPath, registryKey);
  CFRelease(cfPath);
  if (reg == nullptr) return 1;
  SInt32 runs = qkRegistryCopyIntValue(reg, CFSTR("app/runs")) + 1;
  qkRegistrySetIntValue(reg, CFSTR("app/runs"), runs);
  qkRegistrySetCStrValue(reg, CFSTR("app/window/title"), "Quick start");
  if (qkRegistryClose(reg) != 0) return 1;  // saves, then frees the handle
  std::cout << "app/runs = " << runs << "\n";

  // Data: an SQLite database whose pages are encrypted under the passphrase.
  try {
    brisolt_db::SQLiteConnection db(folder + "/notes.db", gKey);  // copies both
    db.executeNonQuery("CREATE TABLE IF NOT EXISTS notes(text TEXT)");
    db.executeNonQuery("INSERT INTO notes VALUES(%Q)", "written by the quick start");
    std::cout << "notes: " << db.executeInt32("SELECT count(*) FROM notes") << "\n";
  } catch (const std::exception &e) {
    std::cerr << "quickstart: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
