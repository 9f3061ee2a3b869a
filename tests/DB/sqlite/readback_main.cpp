// readback_main.cpp: reads a database in a process of its own, so the keyed
// tests can show that what one process wrote another one reads.
//
//   db_sqlite_readback FILE PASSPHRASE-FILE SQL
//
// Prints every row of SQL as its columns joined by '|', one row per line.
// Exit status 0, or 1 with the exception text on stderr.
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "qkcore/DB/sqlite/SQLiteConnection.h"
#include "qkcore/cf_helpers/fun_helpers.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: db_sqlite_readback FILE PASSPHRASE-FILE SQL\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::string passphrase((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    brisolt_db::SQLiteConnection db(copyStr(argv[1]), copyStr(passphrase.c_str()));
    brisolt_db::SQLiteRecordSet &rs =
        static_cast<brisolt_db::SQLiteRecordSet &>(db.executeQuery("%s", argv[3]));
    while (rs.next()) {
      for (int32_t c = 0; c < rs.columnCount(); ++c)
        printf("%s%s", c ? "|" : "", rs.getString(c).c_str());
      printf("\n");
    }
    rs.close();
    db.close();
  } catch (const std::exception &e) {
    fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
