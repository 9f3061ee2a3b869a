// cmd_keychain.cpp: `qkcore keychain`, the keychain files of the library and its work keychain.
//
//   qkcore keychain [--keychain FILE | --work] [--password-file F] [--secret-file F]
//                   create | add [--replace] SERVICE ACCOUNT | find SERVICE ACCOUNT |
//                   delete SERVICE ACCOUNT | list
//
// A keychain file's password comes from --password-file F, or from standard input; the work
// keychain's password is derived, so --work takes none. The secret of `add` comes from
// --secret-file F or standard input (not both from standard input). One trailing line break of
// a password or secret read is not part of it. `find` writes the secret alone to standard
// output; `list` prints "SERVICE<tab>ACCOUNT" lines and never a secret. Items made by this tool
// are trusted to this tool only. `--work create` sets a machine up: random derivation inputs
// when it has none, then the work keychain. Every action turns core dumps off first.
#include <qkcore/platform/Security.h>
#include <qkcore/sec_keychain/QKSecKeychain.h>
#include <qkcore/sec_keychain/QKSecKeychainFactory.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "command.h"

namespace {

using namespace qktool;

const char kUsage[] =
    "keychain [--keychain FILE | --work] [--password-file F] [--secret-file F] [--replace] "
    "create|add|find|delete|list [SERVICE ACCOUNT]";

// Declared ahead because runKeychain needs its own command for usage errors, while the
// registration further down needs runKeychain.
const Command &keychainCommand();

std::string statusText(OSStatus st) {
  switch (st) {
    case errSecItemNotFound:
      return "no such item";
    case errSecDuplicateItem:
      return "the item exists already";
    case errSecAuthFailed:
      return "wrong password, or the keychain file is damaged";
    case errSecNoSuchKeychain:
      return "no keychain file there";
    case errSecInvalidKeychain:
      return "not a keychain file this version reads";
    case errSecDuplicateKeychain:
      return "a file exists there already";
    case errSecInteractionNotAllowed:
      return "this program is not trusted with the item, or the keychain is locked";
    case errSecIO:
      return "the file cannot be read or written";
    case errSecWrPerm:
      return "the keychain file, its folder or its lock file belongs to another user or others "
             "can change it";
    case errSecLockBusy:
      return "another process holds the keychain's lock file";
    case errSecKeychainTooLarge:
      return "the items do not fit in a keychain file";
    default:
      return "failed";
  }
}

// Adds the number to the text, so a status that statusText knows only as "failed" can still be
// told apart. A missing item gives "keychain: find: no such item (status N)".
int failStatus(const std::string &what, OSStatus st) {
  return fail("keychain: " + what + ": " + statusText(st) + " (status " + std::to_string(st) + ")");
}

// Bytes with every control, backslash and non-ASCII byte as \xNN: for listing names.
std::string printable(const UInt8 *p, CFIndex n) {
  std::string out;
  char buf[8];
  for (CFIndex i = 0; i < n; ++i) {
    // The backslash is escaped too, so a name that literally contains \x09 cannot be mistaken for
    // an escaped tab. A real tab becomes \x09, which leaves the tab that list prints between its
    // two names as the only one on the line.
    if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '\\') {
      out += (char)p[i];
    } else {
      snprintf(buf, sizeof buf, "\\x%02x", p[i]);
      out += buf;
    }
  }
  return out;
}

// Overwrites the characters in place and keeps the length, so call it only after the last use of
// the contents; on an empty string it does nothing.
void wipe(std::string &s) { std::fill(s.begin(), s.end(), '\0'); }

const char kSecretRefusal[] =
    "passwords and secrets come from files or standard input, never from the command line";

const std::vector<OptionDef> kOptions = {
    {"keychain", true, nullptr},      {"path", true, nullptr},
    {"work", false, nullptr},         {"password-file", true, nullptr},
    {"secret-file", true, nullptr},   {"password", true, kSecretRefusal},
    {"secret", true, kSecretRefusal}, {"replace", false, nullptr},
};

// An item made from service, account and secret in kc with access (NULL: trusted to this
// tool only), as add makes it.
OSStatus createItem(SecKeychainRef kc, const std::string &s, const std::string &a,
                    const void *secret, UInt32 length, SecAccessRef access) {
  SecKeychainAttribute attrs[] = {
      {kSecServiceItemAttr, (UInt32)s.size(), (void *)s.data()},
      {kSecAccountItemAttr, (UInt32)a.size(), (void *)a.data()},
      {kSecLabelItemAttr, (UInt32)s.size(), (void *)s.data()},
  };
  SecKeychainAttributeList list = {3, attrs};
  return SecKeychainItemCreateFromContent(kSecGenericPasswordItemClass, &list, length, secret, kc,
                                          access, nullptr);
}

// add --replace: an existing item gets the new secret and keeps its access list (the programs
// trusted with it). The store has no change in place, so the item is deleted and made again;
// should the new one fail, the old secret is put back with its access.
int replaceItem(SecKeychainRef kc, const std::string &s, const std::string &a,
                const std::string &secret) {
  UInt32 oldLength = 0;
  void *oldData = nullptr;
  SecKeychainItemRef item = nullptr;
  OSStatus st = SecKeychainFindGenericPassword(kc, (UInt32)s.size(), s.data(), (UInt32)a.size(),
                                               a.data(), &oldLength, &oldData, &item);
  if (st == errSecItemNotFound) {  // nothing to replace: a plain add
    st = SecKeychainAddGenericPassword(kc, (UInt32)s.size(), s.data(), (UInt32)a.size(), a.data(),
                                       (UInt32)secret.size(), secret.data(), nullptr);
    return st == errSecSuccess ? kExitOk : failStatus("add --replace", st);
  }
  if (st != errSecSuccess) return failStatus("add --replace", st);
  SecAccessRef access = nullptr;
  st = SecKeychainItemCopyAccess(item, &access);
  if (st == errSecSuccess) st = SecKeychainItemDelete(item);
  CFRelease(item);
  int rc = kExitOk;
  if (st != errSecSuccess) {
    rc = failStatus("add --replace", st);
  } else if ((st = createItem(kc, s, a, secret.data(), (UInt32)secret.size(), access)) !=
             errSecSuccess) {
    const OSStatus back = createItem(kc, s, a, oldData, oldLength, access);
    rc = failStatus(back == errSecSuccess ? "add --replace (the old secret is kept)"
                                          : "add --replace (and the old secret could not be put "
                                            "back)",
                    st);
  }
  if (access != nullptr) CFRelease(access);
  if (oldData != nullptr) {
    memset(oldData, 0, oldLength);
    SecKeychainItemFreeContent(nullptr, oldData);
  }
  return rc;
}

int runKeychain(const std::vector<std::string> &args) {
  // Every action may hold a secret or a keychain key (the work keychain's is derived without
  // any file being read): no core file may carry them, and no other process may attach.
  protectSecrets();
  const Command &cmd = keychainCommand();
  ParsedOptions opts;
  int status = kExitOk;
  if (parseOptions(cmd, kOptions, args, opts, &status) == kParseDone) return status;
  if (opts.has("keychain") && opts.has("path"))
    return usageError(cmd, "--keychain and --path name the same file: give one");
  std::string file = opts.get("keychain", opts.get("path"));
  std::string passwordFile = opts.get("password-file"), secretFile = opts.get("secret-file");
  for (const char *name : {"password-file", "secret-file"}) {
    if (opts.has(name) && opts.get(name).empty())
      return usageError(cmd, std::string("--") + name + " needs a file");
  }
  const bool work = opts.has("work");
  const std::vector<std::string> &words = opts.operands;
  if (work == !file.empty()) return usageError(cmd, "say --keychain FILE or --work");
  if (words.empty()) return usageError(cmd, "say create, add, find, delete or list");
  const std::string verb = words[0];
  const bool named = verb == "add" || verb == "find" || verb == "delete";
  if (!named && verb != "create" && verb != "list")
    return usageError(cmd, "unknown action '" + verb + "'");
  if (words.size() != (named ? 3u : 1u))
    return usageError(cmd, named ? verb + " needs SERVICE and ACCOUNT" : verb + " takes no names");
  if (work && !passwordFile.empty())
    return usageError(cmd, "the work keychain's password is derived: no --password-file");
  if (verb == "add" && !work && secretFile.empty() && passwordFile.empty())
    return usageError(cmd, "the password and the secret cannot both come from standard input");
  if (verb != "add" && !secretFile.empty()) return usageError(cmd, "--secret-file is for add");
  if (verb != "add" && opts.has("replace")) return usageError(cmd, "--replace is for add");
  if (!work && passwordFile.empty()) passwordFile = "-";
  if (verb == "add" && secretFile.empty()) secretFile = "-";
  if (passwordFile == "-" && secretFile == "-")
    return usageError(cmd, "the password and the secret cannot both come from standard input");

  if (work && verb == "create") {
    std::string lines, why;
    const bool made = QKSecKeychainFactory::createWorkKeychain(&lines, &why);
    fputs(lines.c_str(), stdout);
    return made ? kExitOk : fail("keychain: create: " + why);
  }

  std::string err, password, secret;
  if (!work && !readSecretFile(passwordFile, password, err)) return fail(err);
  if (verb == "add" && !readSecretFile(secretFile, secret, err)) {
    wipe(password);
    return fail(err);
  }

  // The keychain, unlocked.
  SecKeychainRef kc = nullptr;
  QKSecKeychainFactory *factory = nullptr;
  OSStatus st = errSecSuccess;
  if (work) {
    factory = QKSecKeychainFactory::getInstance();
    QKSecKeychain *wk = factory->getWorkKeychain();
    if (wk == nullptr) {
      QKSecKeychainFactory::release(factory);
      return fail("keychain: the work keychain cannot be opened or made");
    }
    kc = (SecKeychainRef)CFRetain(wk->keychainRef());
  } else if (verb == "create") {
    st = SecKeychainCreate(file.c_str(), (UInt32)password.size(), password.data(), FALSE, nullptr,
                           &kc);
  } else {
    st = SecKeychainOpen(file.c_str(), &kc);
    if (st == errSecSuccess)
      st = SecKeychainUnlock(kc, (UInt32)password.size(), password.data(), TRUE);
  }
  wipe(password);
  int rc = kExitOk;
  if (st != errSecSuccess) {
    rc = failStatus(verb == "create" ? "create" : "open", st);
  } else if (verb == "add" && opts.has("replace")) {
    rc = replaceItem(kc, words[1], words[2], secret);
  } else if (verb == "add") {
    const std::string &s = words[1], &a = words[2];
    st = SecKeychainAddGenericPassword(kc, (UInt32)s.size(), s.data(), (UInt32)a.size(), a.data(),
                                       (UInt32)secret.size(), secret.data(), nullptr);
    if (st == errSecDuplicateItem)
      rc = fail("keychain: add: the item exists already (status " + std::to_string(st) +
                "); add --replace gives it the new secret");
    else if (st != errSecSuccess)
      rc = failStatus("add", st);
  } else if (verb == "find" || verb == "delete") {
    const std::string &s = words[1], &a = words[2];
    const bool wantSecret = verb == "find";
    UInt32 n = 0;
    void *data = nullptr;
    SecKeychainItemRef item = nullptr;
    st = SecKeychainFindGenericPassword(kc, (UInt32)s.size(), s.data(), (UInt32)a.size(), a.data(),
                                        wantSecret ? &n : nullptr, wantSecret ? &data : nullptr,
                                        wantSecret ? nullptr : &item);
    if (st == errSecSuccess && wantSecret) {
      if (fwrite(data, 1, n, stdout) != n || fflush(stdout) != 0)
        rc = fail("keychain: find: cannot write the secret");
      SecKeychainItemFreeContent(nullptr, data);
    } else if (st == errSecSuccess) {
      st = SecKeychainItemDelete(item);
      CFRelease(item);
    }
    if (st != errSecSuccess) rc = failStatus(verb, st);
  } else if (verb == "list") {
    CFArrayRef items = nullptr;
    st = QKPlatformSecKeychainCopyItemAttributes(kc, &items);
    if (st != errSecSuccess) {
      rc = failStatus("list", st);
    } else {
      for (CFIndex i = 0; i < CFArrayGetCount(items); ++i) {
        CFDictionaryRef d = (CFDictionaryRef)CFArrayGetValueAtIndex(items, i);
        CFDataRef s = (CFDataRef)CFDictionaryGetValue(d, CFSTR("svce"));
        CFDataRef a = (CFDataRef)CFDictionaryGetValue(d, CFSTR("acct"));
        printf("%s\t%s\n", printable(CFDataGetBytePtr(s), CFDataGetLength(s)).c_str(),
               printable(CFDataGetBytePtr(a), CFDataGetLength(a)).c_str());
      }
      CFRelease(items);
    }
  }
  wipe(secret);
  if (kc != nullptr) CFRelease(kc);
  if (factory != nullptr) QKSecKeychainFactory::release(factory);
  return rc;
}

const char kHelp[] =
    "Creates a keychain file, and adds, finds, deletes or lists its generic-password items;\n"
    "or the same on the work keychain, whose password the library derives.\n"
    "\n"
    "Actions:\n"
    "  create                   make a new keychain file; with --work: the work keychain, and\n"
    "                           first random derivation inputs in the local preferences\n"
    "                           folder's work-keychain.plist (mode 0600) when there are none\n"
    "  add SERVICE ACCOUNT      store the secret of --secret-file (or standard input); an\n"
    "                           item that exists is refused, unless --replace\n"
    "  find SERVICE ACCOUNT     write the secret alone to standard output\n"
    "  delete SERVICE ACCOUNT   remove the item\n"
    "  list                     one \"SERVICE<tab>ACCOUNT\" line per item, never a secret\n"
    "\n"
    "Options:\n"
    "  --keychain FILE      the keychain file (--path FILE alike)\n"
    "  --work               the work keychain instead; its password is derived\n"
    "  --password-file F    the keychain file's password (default: standard input)\n"
    "  --secret-file F      the secret of add (default: standard input)\n"
    "  --replace            add over an existing item: it gets the new secret and keeps\n"
    "                       the programs trusted with it\n"
    "  --help               this text\n"
    "The password and the secret cannot both come from standard input. Items made by this\n"
    "tool are trusted to this tool only. After \"--\" a SERVICE may start with \"-\".\n"
    "Core dumps are off for every action. A keychain whose file or folder another user owns\n"
    "or can change is refused; --work create refuses when the work keychain exists already.\n"
    "\n" QK_TOOL_SECRET_FILE_HELP
    "\n"
    "Examples:\n"
    "  qkcore keychain --keychain my.keychain --password-file pw create\n"
    "  qkcore keychain --keychain my.keychain --password-file pw add mail me < secret\n"
    "  qkcore keychain --keychain my.keychain --password-file pw find mail me\n"
    "  sudo qkcore keychain --work create\n";

QK_TOOL_COMMAND("keychain", kUsage,
                "keychain files and the work keychain: create, add, find, delete, list",
                runKeychain, kHelp);

const Command &keychainCommand() {
  // Finds the registered entry by name, so usage errors work with the same texts as the
  // registration. The fallback is static because a reference to it is returned.
  for (const Command &c : commands()) {
    if (strcmp(c.name, "keychain") == 0) return c;
  }
  static const Command none = {"keychain", kUsage, "", runKeychain};
  return none;
}

}  // namespace
